#include "transport/ws_accept.hpp"

#include "base/text.hpp"
#include "transport/ws_dial.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cctype>

namespace gorv::transport {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto part = base::trim_space(value.substr(0, comma));
    if (part.size() == token.size() &&
        std::equal(part.begin(), part.end(), token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

boost::asio::awaitable<base::Result<AcceptedWebSocket>> accept_websocket(std::unique_ptr<NetConn> conn,
                                                                         const std::shared_ptr<base::Context>& ctx,
                                                                         WebSocketLimits limits) {
  using R = base::Result<AcceptedWebSocket>;
  http::request_parser<http::empty_body> p;
  p.header_limit(64 * 1024);
  beast::flat_buffer buf;
  for (;;) {
    if (buf.size() > 0) {
      boost::system::error_code ec;
      buf.consume(p.put(buf.data(), ec));
      if (p.is_header_done()) break;
      if (ec && ec != http::error::need_more) co_return R{{}, base::errorf("websocket accept: bad request: {}", ec.message())};
    }
    auto [ec, n] = co_await conn->read_some(buf.prepare(16 * 1024));
    buf.commit(n);
    if (ec) co_return R{{}, base::errorf("websocket accept: read request: {}", base::from_code(ec))};
  }
  const auto& req = p.get();
  const std::string key(req[http::field::sec_websocket_key]);
  if (req.method() != http::verb::get || !has_token(req[http::field::upgrade], "websocket") ||
      !has_token(req[http::field::connection], "upgrade") || req[http::field::sec_websocket_version] != "13" ||
      key.empty()) {
    static const std::string kBad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await conn->write(boost::asio::buffer(kBad));
    conn->close();
    co_return R{{}, base::make_error("websocket accept: not a WebSocket upgrade request")};
  }
  AcceptedWebSocket out;
  out.target = std::string(req.target());
  for (const auto& f : req) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n\r\n";
  auto [wec, wn] = co_await conn->write(boost::asio::buffer(answer));
  if (wec) co_return R{{}, base::errorf("websocket accept: write answer: {}", base::from_code(wec))};
  std::string leftover = beast::buffers_to_string(buf.data());
  out.conn = std::make_unique<WebSocketConn>(std::move(conn), std::move(leftover), ws::Role::kServer, ctx, limits);
  co_return R{std::move(out), {}};
}

}  // namespace gorv::transport
