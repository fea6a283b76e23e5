// Stream forwarding: every stream the server opens is joined to a new TCP connection to the
// local service, bytes pass unchanged both ways, and when it is over the first line of each
// direction and the whole duration go to the request log.
//
// Idle connections are cheap: a copy task waits for input without holding a buffer and takes
// one from a small pool only while data moves, so thousands of open keep-alive connections
// hold no copy buffers at all.
#pragma once

#include "base/error.hpp"
#include "base/log.hpp"
#include "client/output.hpp"
#include "mux/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace gorv::client {

namespace asio = boost::asio;

// Keeps the first line of one direction (without its newline), at most kMaxLine bytes.
class lineSniffer {
 public:
  static constexpr std::size_t kMaxLine = 4096;

  // Takes in a chunk; always reports all of it as written.
  std::size_t Write(std::string_view chunk);
  // The first line, with every carriage return at its end removed.
  std::string Line() const;
  bool done() const { return done_; }

 private:
  std::string buf;
  bool done_ = false;
};

// A byte connection as pipe sees it.
class PipeConn {
 public:
  virtual ~PipeConn() = default;
  // Completes once a read would find data, the end or an error; takes nothing and holds no
  // buffer while it waits. The end or an error is returned.
  virtual asio::awaitable<base::Error> wait_readable() = 0;
  // Reads what is there without waiting: some bytes, or 0 with no error when nothing is
  // there right now, or an error (base::ErrEOF at the end).
  virtual asio::awaitable<base::Result<std::size_t>> read_ready(asio::mutable_buffer buf) = 0;
  // Writes all of buf or fails.
  virtual asio::awaitable<base::Error> write_all(asio::const_buffer buf) = 0;
  // Ends the connection; a pending wait, read or write then returns.
  virtual asio::awaitable<void> close() = 0;
};

// A multiplexed stream. Closing it half-closes it (FIN); its reads end with the peer's FIN or
// the session's end.
class StreamConn final : public PipeConn {
 public:
  explicit StreamConn(mux::StreamPtr s) : stream_(std::move(s)) {}
  asio::awaitable<base::Error> wait_readable() override;
  asio::awaitable<base::Result<std::size_t>> read_ready(asio::mutable_buffer buf) override;
  asio::awaitable<base::Error> write_all(asio::const_buffer buf) override;
  asio::awaitable<void> close() override;

 private:
  mux::StreamPtr stream_;
  bool ready_ = false;  // a wait said data (or the end) is there
};

// A TCP connection.
class TcpConn final : public PipeConn {
 public:
  explicit TcpConn(asio::ip::tcp::socket s);
  asio::awaitable<base::Error> wait_readable() override;
  asio::awaitable<base::Result<std::size_t>> read_ready(asio::mutable_buffer buf) override;
  asio::awaitable<base::Error> write_all(asio::const_buffer buf) override;
  asio::awaitable<void> close() override;

 private:
  asio::ip::tcp::socket sock_;
};

// Copies a to b and b to a at the same time, handing every chunk read from a to sinkA and from
// b to sinkB (either may be null) before writing it on. When either direction ends (end of
// data, or any error) both connections are closed, a first; returns once both copies stopped.
asio::awaitable<void> pipe(PipeConn& a, PipeConn& b, lineSniffer* sinkA, lineSniffer* sinkB);

// Opens a TCP connection to addr ("localhost:3000", "[::1]:3000") within timeout, name
// resolution included, trying every address of the host in turn.
asio::awaitable<base::Result<asio::ip::tcp::socket>> dialLocal(std::string addr, base::Duration timeout);

inline constexpr base::Duration kLocalDialTimeout = std::chrono::seconds(5);
// Bytes moved per read and write by a copy.
inline constexpr std::size_t kCopyChunk = 256 * 1024;

// Forwards one stream to the local service and reports it; out and log may be null. Returns
// when the connection is over.
asio::awaitable<void> serveStream(mux::StreamPtr stream, std::string local, output* out, base::LoggerPtr log);

}  // namespace gorv::client
