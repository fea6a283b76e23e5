// The HTTP/1.1 client of the server connection and the self-update: TLS with certificate
// verification, proxies from the environment, time limits, redirects.
//
// A request passes through: proxy choice (NO_PROXY), name resolution, TCP connect (connect
// limit), CONNECT through the proxy for TLS targets and upgrades, the TLS handshake (handshake
// limit), the request, the response header; redirects start over at the proxy choice. The
// overall limit runs from the start until the response is closed or its connection released,
// so it also bounds reading the body. Nothing is pooled: every request has its own connection.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "transport/conn.hpp"
#include "transport/proxy.hpp"
#include "transport/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gorv::transport {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

class Response;
using ResponsePtr = std::unique_ptr<Response>;

namespace detail {
class Guard;
}

struct Request {
  std::string method = "GET";
  std::string url;  // http, https, ws or wss (ws and wss travel as http and https)
  std::vector<std::pair<std::string, std::string>> headers;
  // An upgrade keeps its connection for the caller after a 101 answer, and goes through a proxy
  // by CONNECT also for plain http (a forwarding proxy would drop the upgrade headers).
  bool upgrade = false;
};

struct HttpClient {
  bool verify_tls = true;
  // Use the proxy that the environment names (or `proxy`, when set).
  bool use_env_proxy = true;
  std::optional<ProxyConfig> proxy;
  base::Duration connect_timeout = 30s;
  base::Duration tls_handshake_timeout = 10s;
  // From the start of a request until its response is closed or released.
  base::Duration overall_timeout = 15s;
  // TCP keep-alive probe interval; zero turns keep-alive off.
  base::Duration keepalive = 30s;
  int max_redirects = 10;
  // An extra trusted CA certificate file, on top of the system's roots.
  std::string ca_file;
  // Largest response header accepted.
  std::size_t max_header_bytes = 64 * 1024;

  // Sends a request and reads the answer's header, following redirects. ctx may be null; its
  // cancellation ends the request (and a body being read) at once.
  boost::asio::awaitable<base::Result<ResponsePtr>> send(std::shared_ptr<base::Context> ctx, Request req) const;

 private:
  boost::asio::awaitable<base::Result<ResponsePtr>> exchange(detail::Guard& guard, const Request& req, const Url& url,
                                                             std::shared_ptr<boost::asio::ssl::context>& tls_ctx) const;
};

using HttpClientPtr = std::shared_ptr<const HttpClient>;

class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // Values of a header, in order of appearance (names compared without regard to case).
  std::vector<std::string> header_values(std::string_view name) const;
  // The first value of a header, or empty.
  std::string header(std::string_view name) const;
  // Every header field, in order.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return fields_; }
  // The URL that gave this answer (after redirects).
  const Url& url() const { return url_; }

  // The next bytes of the body; ErrEOF at its end. Bounded by the overall limit and, when given,
  // also by `limit` for this call.
  boost::asio::awaitable<base::Result<std::size_t>> read_body(boost::asio::mutable_buffer buf,
                                                             std::optional<base::Duration> limit = std::nullopt);

  // After a 101: hands over the connection and the bytes that arrived after the header, and ends
  // the overall limit and the request's tie to ctx.
  std::unique_ptr<NetConn> release(std::string& leftover);

  // Closes the connection at once.
  void close();

 private:
  friend struct HttpClient;
  Response() = default;
  static ResponsePtr make();

  int status_ = 0;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> fields_;
  Url url_;
  std::shared_ptr<detail::Guard> guard_;
  std::unique_ptr<NetConn> conn_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  boost::beast::flat_buffer buf_;
};

}  // namespace gorv::transport
