#include "mux/socket_conn.hpp"

#include <boost/asio/as_tuple.hpp>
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

asio::awaitable<base::Result<std::size_t>> SocketConn::read_some(asio::mutable_buffer buf) {
  // Try the system call at once; only when there is nothing to read (or the budget of
  // operations without a suspension is used up) wait through the event loop.
  if (sync_reads_ < kSyncBudget) {
    boost::system::error_code ec;
    std::size_t n = sock_.read_some(buf, ec);
    if (!would_block(ec)) {
      ++sync_reads_;
      co_return base::Result<std::size_t>{n, base::from_code(ec)};
    }
  }
  sync_reads_ = 0;
  auto [ec, n] = co_await sock_.async_read_some(buf, kNoThrow);
  co_return base::Result<std::size_t>{n, base::from_code(ec)};
}

asio::awaitable<base::Result<std::size_t>> SocketConn::write(asio::const_buffer buf) {
  auto [ec, n] = co_await asio::async_write(sock_, buf, kNoThrow);
  co_return base::Result<std::size_t>{n, base::from_code(ec)};
}

asio::awaitable<base::Error> SocketConn::write_frame(asio::const_buffer header, asio::const_buffer payload) {
  std::array<asio::const_buffer, 2> bufs{header, payload};
  std::size_t done = 0;
  if (sync_writes_ < kSyncBudget) {
    boost::system::error_code ec;
    done = sock_.write_some(bufs, ec);
    if (!ec && done == header.size() + payload.size()) {
      ++sync_writes_;
      co_return base::Error();
    }
    if (ec && !would_block(ec)) co_return base::from_code(ec);
  }
  sync_writes_ = 0;
  // The rest, through the event loop.
  if (done < header.size()) {
    bufs[0] = header + done;
  } else {
    bufs[0] = asio::const_buffer();
    bufs[1] = payload + (done - header.size());
  }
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
