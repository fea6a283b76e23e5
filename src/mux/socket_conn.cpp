#include "mux/socket_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>

namespace gorv::mux {

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string tcp_peer(const asio::ip::tcp::socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}
}  // namespace

SocketConn::SocketConn(asio::ip::tcp::socket sock) : remote_(tcp_peer(sock)), sock_(std::move(sock)) {
  init();
}

SocketConn::SocketConn(asio::local::stream_protocol::socket sock) : sock_(std::move(sock)) { init(); }

void SocketConn::init() {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
}

namespace {
bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}
}  // namespace

// Every operation first tries the system call at once (the socket is non-blocking) and waits
// for readiness only when it would block, which spares a trip through the event loop (and a
// second, speculative system call) per frame. After kSyncBudget reads in a row that did not
// suspend, one yields so that the thread's other tasks get their turn.
asio::awaitable<base::Result<std::size_t>> SocketConn::read_some(asio::mutable_buffer buf) {
  if (++read_streak_ >= kSyncBudget) {
    read_streak_ = 0;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = sock_.read_some(buf, ec);
    if (!would_block(ec)) co_return base::Result<std::size_t>{n, base::from_code(ec)};
    read_streak_ = 0;
    auto [wec] = co_await sock_.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (wec) co_return base::Result<std::size_t>{0, base::from_code(wec)};
  }
}

asio::awaitable<base::Result<std::size_t>> SocketConn::write(asio::const_buffer buf) {
  base::Error err = co_await write_frame(buf, asio::const_buffer());
  co_return base::Result<std::size_t>{err ? 0 : buf.size(), err};
}

asio::awaitable<base::Error> SocketConn::write_frame(asio::const_buffer header, asio::const_buffer payload) {
  // No yielding here: a session's writes are bounded by the send windows and the send queue,
  // and the writer holds the connection while it writes.
  std::array<asio::const_buffer, 2> bufs{header, payload};
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = sock_.write_some(bufs, ec);
    if (ec && !would_block(ec)) co_return base::from_code(ec);
    // Move past what went out.
    std::size_t skip = std::min(n, bufs[0].size());
    bufs[0] += skip;
    bufs[1] += n - skip;
    if (bufs[0].size() + bufs[1].size() == 0) co_return base::Error();
    auto [wec] = co_await sock_.async_wait(asio::socket_base::wait_write, kNoThrow);
    if (wec) co_return base::from_code(wec);
  }
}

asio::awaitable<void> SocketConn::close() {
  boost::system::error_code ec;
  if (sock_.is_open()) {
    sock_.shutdown(asio::socket_base::shutdown_both, ec);
    sock_.close(ec);
  }
  co_return;
}

}  // namespace gorv::mux
