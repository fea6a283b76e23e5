/*
 * Wraps one TCP socket that can later be moved under a TLS stream. At any time the socket sits in
 * exactly one of plain_ and tls_, and each I/O call uses the engaged one. The peer address is read
 * once, at construction. start_tls must come before handshake.
 */
#include "transport/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace gorv::transport {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  // IPv6 addresses are bracketed so the port separator stays unambiguous, e.g. [::1]:443.
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}
}  // namespace

NetConn::NetConn(tcp::socket sock) : plain_(std::move(sock)) {
  boost::system::error_code ec;
  const auto ep = plain_->remote_endpoint(ec);
  // When the endpoint cannot be read, remote_ stays empty.
  if (!ec) remote_ = endpoint_text(ep);
}

void NetConn::start_tls(std::shared_ptr<asio::ssl::context> ctx) {
  tls_ctx_ = std::move(ctx);
  // The socket moves into the TLS stream and plain_ is emptied, so socket() and all I/O go through
  // tls_ from here on.
  tls_.emplace(std::move(*plain_), *tls_ctx_);
  plain_.reset();
}

asio::awaitable<boost::system::error_code> NetConn::handshake(asio::ssl::stream_base::handshake_type type) {
  auto [ec] = co_await tls_->async_handshake(type, kTuple);
  co_return ec;
}

asio::awaitable<IoResult> NetConn::read_some(asio::mutable_buffer buf) {
  if (tls_) co_return co_await tls_->async_read_some(buf, kTuple);
  co_return co_await plain_->async_read_some(buf, kTuple);
}

asio::awaitable<IoResult> NetConn::write(asio::const_buffer buf) {
  if (tls_) co_return co_await asio::async_write(*tls_, buf, kTuple);
  co_return co_await asio::async_write(*plain_, buf, kTuple);
}

asio::awaitable<IoResult> NetConn::write(std::span<const asio::const_buffer> bufs) {
  if (tls_) co_return co_await asio::async_write(*tls_, bufs, kTuple);
  co_return co_await asio::async_write(*plain_, bufs, kTuple);
}

void NetConn::close() {
  boost::system::error_code ec;
  tcp::socket& s = socket();
  // An already closed socket returns at once, so repeat calls do nothing; shutdown and close
  // errors are ignored.
  if (!s.is_open()) return;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

tcp::socket& NetConn::socket() { return tls_ ? tls_->next_layer() : *plain_; }
const tcp::socket& NetConn::socket() const { return tls_ ? tls_->next_layer() : *plain_; }

}  // namespace gorv::transport
