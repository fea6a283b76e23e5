// A multiplexed session: many streams over one byte connection.
//
// Single-threaded: a session and its streams belong to the executor given to start() (one
// io_context thread); every operation is called from coroutines on that executor, and the last
// handles are dropped there too (or after its event loop has stopped). Close the session
// before its event loop stops for good: its tasks and any waiting callers end only then.
#pragma once

#include "base/error.hpp"
#include "mux/config.hpp"
#include "mux/conn.hpp"
#include "mux/errors.hpp"
#include "mux/stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace gorv::mux {

class Session;
using SessionPtr = std::shared_ptr<Session>;

class Session {
 public:
  // Starts the receive, send, timer and (if enabled) keep-alive tasks on ex; sends nothing.
  static SessionPtr start(asio::any_io_executor ex, std::unique_ptr<ByteConn> conn, Config cfg, Role role);

  // Dropping the last handle closes the session (streams keep their state until then).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream from this side; returns once its SYN is written, without waiting for the
  // ACK. ErrSessionShutdown, ErrRemoteGoAway, ErrStreamsExhausted, or the send error.
  asio::awaitable<base::Result<StreamPtr>> open();
  // The next stream the peer opened, after its ACK is written. After the session's end: the
  // shutdown reason.
  asio::awaitable<base::Result<StreamPtr>> accept();
  // Takes no more streams from the peer: later ones and any not accepted yet are reset. With
  // notify the peer is told by a GOAWAY (code 0), so its open() fails; streams already
  // accepted go on.
  void go_away(bool notify);
  // Starts the session's end; any number of times; never blocks.
  void close();
  // Completes once the session has ended (any cause) and its tasks have stopped.
  asio::awaitable<void> wait_closed();
  bool is_closed() const;
  // The first recorded reason of the end; no error while the session runs.
  base::Error shutdown_reason() const;
  std::size_t num_streams() const;

 private:
  explicit Session(std::shared_ptr<detail::SessionImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::SessionImpl> impl_;
};

}  // namespace gorv::mux
