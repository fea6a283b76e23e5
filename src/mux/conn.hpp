// The byte connection that a multiplexed session runs over: a socket pair in tests, a TCP
// socket in the benchmarks, the WebSocket to the tunnel server in the program.
#pragma once

#include "base/error.hpp"
#include "base/io.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <string>

namespace gorv::mux {

namespace asio = boost::asio;

class ByteConn : public base::AsyncReader, public base::AsyncWriter {
 public:
  // read_some (from AsyncReader): at least one byte, base::ErrEOF at the clean end, or an
  // error. Only the session's receive task reads.
  //
  // write (from AsyncWriter): delivers the whole buffer as one unit (on the WebSocket, one
  // binary message). Only the session's send task writes.

  // Writes a frame header and then its payload as two units with nothing between them. The
  // default makes two write calls; a connection may gather both into one system call.
  virtual asio::awaitable<base::Error> write_frame(asio::const_buffer header, asio::const_buffer payload) {
    auto [n, err] = co_await write(header);
    if (err || payload.size() == 0) co_return err;
    auto [m, err2] = co_await write(payload);
    co_return err2;
  }

  // Closes the connection, gracefully where the transport has a closing handshake. May be
  // called more than once and while a read or write is under way; those then end with an
  // error or ErrEOF.
  virtual asio::awaitable<void> close() = 0;

  // The peer's address ("127.0.0.1:8080"), or empty when the connection has none.
  virtual std::string remote_address() const { return {}; }
};

}  // namespace gorv::mux
