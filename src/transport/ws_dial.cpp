/*
 * Runs the client side of the WebSocket opening handshake over the HTTP client and turns the
 * upgraded connection into a WebSocketConn. dial_websocket makes a random key, appends the upgrade
 * headers after the caller's headers and sends the request. It then accepts only a 101 answer that
 * passes check_answer: Connection and Upgrade tokens, an accept value derived from the same key,
 * and no subprotocol or extension. Any refused answer has a bounded part of its body drained
 * before the response is closed. The small parsers lower, split and has_token read comma-separated
 * header values.
 */
#include "transport/ws_dial.hpp"

#include "base/text.hpp"
#include "transport/base64.hpp"
#include "transport/errors.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <chrono>

namespace gorv::transport {

namespace {

// The drain stops at 1024 bytes or after 3 seconds in total, whichever comes first.
constexpr std::size_t kRefusedBodyLimit = 1024;
constexpr base::Duration kRefusedBodyTime = std::chrono::seconds(3);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Always yields at least one piece, and the pieces are views into s, which must outlive them. For
// example, "" gives one empty piece and "a,,b," gives "a", "", "b", "".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

// Whether any value of the header holds the token (comma-separated, trimmed, any case).
bool has_token(const Response& res, std::string_view name, std::string_view token) {
  for (const auto& value : res.header_values(name)) {
    for (auto part : split(value, ',')) {
      // Both sides are lowered and the piece is trimmed, so "keep-alive, UPGRADE " matches the
      // token Upgrade.
      if (lower(base::trim_space(part)) == lower(token)) return true;
    }
  }
  return false;
}

// The extensions the server named, each with its parameters, as
// [{name:permessage-deflate params:[client_max_window_bits]}]; empty when there are none.
std::string named_extensions(const Response& res) {
  // For example, "permessage-deflate; client_max_window_bits, x" gives [{name:permessage-deflate
  // params:[client_max_window_bits]} {name:x params:[]}]. Empty names are skipped, so a header of
  // only commas yields "" and passes the check.
  std::string out;
  for (const auto& value : res.header_values("Sec-WebSocket-Extensions")) {
    for (auto ext : split(value, ',')) {
      auto parts = split(ext, ';');
      const auto name = base::trim_space(parts[0]);
      if (name.empty()) continue;
      if (!out.empty()) out += " ";
      out += "{name:" + std::string(name) + " params:[";
      bool first = true;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto p = base::trim_space(parts[i]);
        if (p.empty()) continue;
        if (!first) out += " ";
        out += std::string(p);
        first = false;
      }
      out += "]}";
    }
  }
  return out.empty() ? out : "[" + out + "]";
}

base::Error check_answer(const Response& res, const std::string& key) {
  if (!has_token(res, "Connection", "Upgrade")) {
    return base::errorf("WebSocket protocol violation: Connection header {} does not contain Upgrade",
                        base::quote(res.header("Connection")));
  }
  if (!has_token(res, "Upgrade", "websocket")) {
    return base::errorf("WebSocket protocol violation: Upgrade header {} does not contain websocket",
                        base::quote(res.header("Upgrade")));
  }
  const std::string accept = res.header("Sec-WebSocket-Accept");
  // The comparison is exact and case-sensitive against the hash of the key this dial sent.
  if (accept != websocket_accept(key)) {
    return base::errorf("WebSocket protocol violation: invalid Sec-WebSocket-Accept {}, key {}", base::quote(accept),
                        base::quote(key));
  }
  // Empty values are tolerated, and any named subprotocol is refused.
  for (const auto& proto : res.header_values("Sec-WebSocket-Protocol")) {
    if (!proto.empty()) {
      return base::errorf("WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: {}",
                          base::quote(proto));
    }
  }
  // Every extension is refused, and the frame decoder also fails any frame with reserved bits set.
  if (auto ext = named_extensions(res); !ext.empty()) {
    return base::errorf("WebSocket protcol violation: unsupported extensions from server: {}", ext);
  }
  return {};
}

// A refused answer: a little of its body is read (the server may be waiting for us to take it)
// before the connection closes.
boost::asio::awaitable<void> drain_refused(Response& res) {
  std::array<char, kRefusedBodyLimit> buf;
  std::size_t total = 0;
  // The deadline is fixed once, so the 3 seconds bound the whole drain, not each read.
  const auto deadline = std::chrono::steady_clock::now() + kRefusedBodyTime;
  while (total < buf.size()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) break;
    auto [n, err] = co_await res.read_body(boost::asio::buffer(buf.data() + total, buf.size() - total),
                                           std::chrono::duration_cast<base::Duration>(left));
    // Bytes read before an error still count toward the total.
    total += n;
    if (err) break;
  }
  // The response is closed whether the drain filled the buffer, timed out or failed.
  res.close();
}

}  // namespace

std::string websocket_accept(std::string_view key) {
  // The accept value is the base64 of the SHA-1 of the key followed by the protocol's fixed GUID,
  // so the 20-byte digest becomes 28 characters.
  const std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

boost::asio::awaitable<base::Result<std::unique_ptr<WebSocketConn>>> dial_websocket(
    std::shared_ptr<base::Context> ctx, std::string url, std::vector<std::pair<std::string, std::string>> headers,
    HttpClientPtr client, WebSocketLimits limits) {
  using Res = base::Result<std::unique_ptr<WebSocketConn>>;
  if (!client) client = std::make_shared<HttpClient>();

  // Sixteen random bytes encode to a 24-character key.
  std::array<unsigned char, 16> nonce;
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    char why[256] = "random source failed";
    // When OpenSSL has a queued error, its text replaces the default message, truncated to fit the
    // 256-byte buffer.
    if (const unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, why, sizeof why);
    co_return Res{nullptr, base::errorf("failed to WebSocket dial: failed to generate Sec-WebSocket-Key: {}",
                                        base::make_error(why))};
  }
  const std::string key = base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));

  Request req;
  req.url = std::move(url);
  req.upgrade = true;
  req.headers = std::move(headers);
  req.headers.emplace_back("Connection", "Upgrade");
  req.headers.emplace_back("Upgrade", "websocket");
  req.headers.emplace_back("Sec-WebSocket-Version", "13");
  req.headers.emplace_back("Sec-WebSocket-Key", key);

  auto [res, err] = co_await client->send(ctx, std::move(req));
  if (err) co_return Res{nullptr, base::errorf("failed to WebSocket dial: failed to send handshake request: {}", err)};

  // Any status other than 101 drains and closes the response first. Then 401 maps to
  // ErrUnauthorized, and every other status to a StatusError carrying that status.
  if (res->status() != 101) {
    co_await drain_refused(*res);
    if (res->status() == 401) co_return Res{nullptr, ErrUnauthorized};
    co_return Res{nullptr, base::make_typed<StatusError>(res->status())};
  }
  // The check uses the same key that went into the request, so the expected accept value matches.
  if (auto bad = check_answer(*res, key)) {
    co_await drain_refused(*res);
    co_return Res{nullptr, base::errorf("failed to WebSocket dial: {}", bad)};
  }
  std::string leftover;
  // Bytes already buffered past the response head are handed over in leftover along with the
  // connection.
  auto conn = res->release(leftover);
  co_return Res{std::make_unique<WebSocketConn>(std::move(conn), std::move(leftover), ws::Role::kClient, ctx, limits),
                {}};
}

}  // namespace gorv::transport
