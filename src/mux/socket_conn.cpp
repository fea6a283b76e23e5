#include "mux/socket_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace gorv::mux {

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string tcp_peer(const asio::ip::tcp::socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

SocketConn::SocketConn(asio::ip::tcp::socket sock) : remote_(tcp_peer(sock)), sock_(std::move(sock)) {}

SocketConn::SocketConn(asio::local::stream_protocol::socket sock) : sock_(std::move(sock)) {}

asio::awaitable<base::Result<std::size_t>> SocketConn::read_some(asio::mutable_buffer buf) {
  auto [ec, n] = co_await sock_.async_read_some(buf, kNoThrow);
  co_return base::Result<std::size_t>{n, base::from_code(ec)};
}

asio::awaitable<base::Result<std::size_t>> SocketConn::write(asio::const_buffer buf) {
  auto [ec, n] = co_await asio::async_write(sock_, buf, kNoThrow);
  co_return base::Result<std::size_t>{n, base::from_code(ec)};
}

asio::awaitable<base::Error> SocketConn::write_frame(asio::const_buffer header, asio::const_buffer payload) {
  std::array<asio::const_buffer, 2> bufs{header, payload};
  auto [ec, n] = co_await asio::async_write(sock_, bufs, kNoThrow);
  co_return base::from_code(ec);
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
