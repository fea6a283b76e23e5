// One client connection to a server: a TCP socket, or TLS over it. The HTTP client makes it;
// after a WebSocket upgrade the WebSocket layer takes it over.
#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>

namespace gorv::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using IoResult = std::tuple<boost::system::error_code, std::size_t>;

class NetConn {
 public:
  explicit NetConn(tcp::socket sock);
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Puts TLS over the TCP connection (before any byte of the TLS session has passed).
  void start_tls(std::shared_ptr<asio::ssl::context> ctx);
  asio::awaitable<boost::system::error_code> handshake(
      asio::ssl::stream_base::handshake_type type = asio::ssl::stream_base::client);

  // At least one byte, or an error (asio::error::eof at the clean end).
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf);
  // All of buf, or an error.
  asio::awaitable<IoResult> write(asio::const_buffer buf);
  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> bufs);

  // Closes the TCP connection at once, without any closing exchange; operations under way end
  // with an error. Safe to call more than once.
  void close();
  bool is_open() const { return socket().is_open(); }

  tcp::socket& socket();
  const tcp::socket& socket() const;
  SSL* ssl() { return tls_ ? tls_->native_handle() : nullptr; }
  bool is_tls() const { return tls_.has_value(); }
  // "ip:port" of the peer (the proxy's, when one is in between), empty when unknown.
  const std::string& remote_address() const { return remote_; }

 private:
  std::optional<tcp::socket> plain_;
  std::shared_ptr<asio::ssl::context> tls_ctx_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::string remote_;
};

}  // namespace gorv::transport
