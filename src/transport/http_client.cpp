/*
 * Runs one HTTP/1.1 request per connection, up to the answer's header: resolve and connect
 * (through a proxy when one is configured, with a CONNECT tunnel for TLS or upgrades), optionally
 * TLS, then write the request and parse the header with Beast. send repeats exchange to follow
 * redirects. One shared Guard applies the overall limit, per-step limits and context cancellation
 * by closing the watched socket or cancelling the resolver. The Response keeps the connection, the
 * parser and any bytes read past the header, so read_body can stream the body or release can hand
 * the raw connection on.
 */
#include "transport/http_client.hpp"

#include "transport/base64.hpp"
#include "transport/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>

// GCC 12 misreads Asio's coroutine frame allocation (aligned_alloc paired with its own
// operator delete) in large coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gorv::transport {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// The completion token returns (error_code, ...) tuples instead of throwing, so every I/O error is
// inspected by hand.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bytes asked for on each socket read that fills a parse buffer.
constexpr std::size_t kReadChunk = 16 * 1024;

class TimeoutError final : public base::ErrorNode {
 public:
  explicit TimeoutError(std::string msg) : msg_(std::move(msg)) {}
  std::string message() const override { return msg_; }
  bool timeout() const override { return true; }

 private:
  std::string msg_;
};

// ASCII case-insensitive compare for header names, e.g. "location" matches "Location"; different
// lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A TLS peer that closes without a TLS close shows up as stream_truncated; here it counts as end
// of stream, just as a plain EOF does.
bool is_eof(const error_code& ec) { return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated; }

// http and https for ws and wss.
std::string wire_scheme(const std::string& scheme) {
  if (scheme == "ws") return "http";
  if (scheme == "wss") return "https";
  return scheme;
}

base::Result<ResponsePtr> request_error(const std::string& method, const Url& url, const base::Error& cause) {
  // Prefixes the cause with the method and the quoted, redacted URL.
  return {nullptr, base::errorf("{} {}: {}", method, base::quote(redact_url(url.str())), cause)};
}

std::string lower_host(const Url& u) {
  std::string h = u.hostname();
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

bool same_origin(const Url& a, const Url& b) {
  return wire_scheme(a.scheme) == wire_scheme(b.scheme) && lower_host(a) == lower_host(b) &&
         a.port_number() == b.port_number();
}

std::string basic_auth(const Url& proxy) {
  // The proxy URL's userinfo is joined as user:password and then base64-encoded.
  return "Basic " + base64_encode(proxy.username() + ":" + proxy.password());
}

void set_keepalive(tcp::socket& sock, base::Duration interval) {
  error_code ec;
  // A zero or negative interval leaves keep-alive off.
  if (interval <= base::Duration::zero()) return;
  sock.set_option(tcp::socket::keep_alive(true), ec);
  // Rounded down to whole seconds but at least 1, e.g. 500ms gives 1 and 90s gives 90; the one
  // value sets both the idle time before probing and the gap between probes; setsockopt failures
  // are ignored.
  const int secs = std::max<int>(1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(interval).count()));
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

namespace detail {

// Time limits and cancellation of one request: when one trips, the resolver is cancelled and the
// socket closed, so the operation under way ends; the first cause to trip names the error.
class Guard : public std::enable_shared_from_this<Guard> {
 public:
  // why_ stays kNone until the first trip; later trips are ignored, so the first cause names the
  // error.
  enum class Trip { kNone, kOverall, kPhase, kCanceled };

  explicit Guard(const asio::any_io_executor& ex) : overall_(ex), phase_(ex) {}

  void start(const std::shared_ptr<base::Context>& ctx, base::Duration overall) {
    overall_limit_ = overall;
    overall_.expires_after(overall);
    // The callbacks hold only a weak pointer, so a pending wait does not keep the Guard alive; the
    // generation captured here lets disarm void a wait that had already expired before cancel
    // reached it.
    overall_.async_wait([w = weak_from_this(), gen = overall_gen_](error_code ec) {
      auto g = w.lock();
      if (!ec && g && g->overall_gen_ == gen) g->trip(Trip::kOverall);
    });
    if (ctx) {
      hook_ = ctx->on_cancel([w = weak_from_this(), ex = overall_.get_executor()] {
        // dispatch moves the trip onto the timers' executor, where the timer callbacks also call
        // trip.
        asio::dispatch(ex, [w] {
          if (auto g = w.lock()) g->trip(Trip::kCanceled);
        });
      });
    }
  }

  // A limit for the next step, on top of the overall one.
  void phase(std::string name, base::Duration limit) {
    phase_name_ = std::move(name);
    phase_limit_ = limit;
    // The generation is bumped first so that a wait from the previous phase, even one already
    // completed but not yet run, does nothing.
    ++phase_gen_;
    // expires_after also cancels the previous phase's pending wait, which then completes with an
    // error and is ignored.
    phase_.expires_after(limit);
    phase_.async_wait([w = weak_from_this(), gen = phase_gen_](error_code ec) {
      auto g = w.lock();
      if (!ec && g && g->phase_gen_ == gen) g->trip(Trip::kPhase);
    });
  }
  void end_phase() {
    ++phase_gen_;
    phase_.cancel();
  }

  // Ends the overall limit and the tie to the context (the connection lives on without them).
  void disarm() {
    ++overall_gen_;
    end_phase();
    overall_.cancel();
    hook_.release();
    // With the socket forgotten, nothing left in the guard can close a connection that now belongs
    // to someone else.
    socket_ = nullptr;
  }

  void watch(tcp::socket* s) { socket_ = s; }
  void watch(tcp::resolver* r) { resolver_ = r; }

  bool tripped() const { return why_ != Trip::kNone; }

  base::Error error() const {
    switch (why_) {
      case Trip::kCanceled:
        return base::ErrCanceled;
      case Trip::kOverall:
        return base::make_typed<TimeoutError>("timed out after " + base::format_duration(overall_limit_));
      case Trip::kPhase:
        // For example, a phase named "connect to h:443" gives "connect to h:443: timed out after "
        // followed by the formatted limit.
        return base::make_typed<TimeoutError>(phase_name_ + ": timed out after " + base::format_duration(phase_limit_));
      case Trip::kNone:
        break;
    }
    return {};
  }

 private:
  void trip(Trip why) {
    if (why_ != Trip::kNone) return;
    why_ = why;
    // Cancelling or closing makes the awaited operation end with an error; callers check tripped()
    // first and report the guard's cause in its place.
    if (resolver_ != nullptr) resolver_->cancel();
    if (socket_ != nullptr) {
      error_code ec;
      socket_->close(ec);
    }
  }

  asio::steady_timer overall_;
  asio::steady_timer phase_;
  base::Duration overall_limit_{};
  base::Duration phase_limit_{};
  std::string phase_name_;
  unsigned overall_gen_ = 0;
  unsigned phase_gen_ = 0;
  Trip why_ = Trip::kNone;
  base::Context::Hook hook_;
  // Non-owning pointers to what trip interrupts; null means there is nothing to interrupt.
  tcp::socket* socket_ = nullptr;
  tcp::resolver* resolver_ = nullptr;
};

}  // namespace detail

using detail::Guard;

namespace {

asio::awaitable<base::Result<std::unique_ptr<NetConn>>> dial_tcp(const HttpClient& c, Guard& g, const Url& addr) {
  using R = base::Result<std::unique_ptr<NetConn>>;
  auto ex = co_await asio::this_coro::executor;
  const std::string host = addr.hostname();
  const std::string hostport = addr.host_port();
  // Checked before each blocking step, so a request that has already expired or been cancelled
  // does no lookup.
  if (g.tripped()) co_return R{nullptr, g.error()};
  tcp::resolver resolver(ex);
  g.watch(&resolver);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(addr.port_number()), kTuple);
  // Unwatched right after the lookup, because the resolver is a local of this frame.
  g.watch(static_cast<tcp::resolver*>(nullptr));
  // The guard is checked before rec, because a trip surfaces as an aborted operation and must be
  // reported by its cause.
  if (g.tripped()) co_return R{nullptr, g.error()};
  if (rec) co_return R{nullptr, base::errorf("lookup {}: {}", host, base::from_code(rec))};

  tcp::socket sock(ex);
  g.watch(&sock);
  // One connect limit covers all the resolved addresses together.
  g.phase("connect to " + hostport, c.connect_timeout);
  // Starts as host_not_found, so an empty result list still fails.
  error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    if (g.tripped()) break;
    error_code ignored;
    // Closing before each attempt lets async_connect reopen the socket for the next address's
    // protocol, v4 or v6.
    sock.close(ignored);
    std::tie(last) = co_await sock.async_connect(entry.endpoint(), kTuple);
    // Stops at the first address that connects; when all fail, last holds the final address's
    // error.
    if (!last) break;
  }
  g.end_phase();
  g.watch(static_cast<tcp::socket*>(nullptr));
  if (g.tripped()) co_return R{nullptr, g.error()};
  if (last) co_return R{nullptr, base::errorf("connect to {}: {}", hostport, base::from_code(last))};
  set_keepalive(sock, c.keepalive);
  // Small frames (a multiplexer header, then its payload) must not wait for the peer's ACK.
  error_code nec;
  sock.set_option(tcp::no_delay(true), nec);
  co_return R{std::make_unique<NetConn>(std::move(sock)), {}};
}

// Reads until the parser has a whole header; the bytes after it stay in buf.
template <class Parser>
asio::awaitable<base::Error> read_header(Guard& g, NetConn& conn, beast::flat_buffer& buf, Parser& p) {
  for (;;) {
    // Bytes left from an earlier read are parsed first; put consumes only what it used, so the
    // rest, e.g. the start of a body, stays in buf.
    if (buf.size() > 0) {
      error_code ec;
      const std::size_t n = p.put(buf.data(), ec);
      buf.consume(n);
      if (p.is_header_done()) co_return base::Error();
      // need_more only means the header is not complete yet; any other error, an overlong header
      // included, counts as malformed.
      if (ec && ec != http::error::need_more) co_return base::errorf("malformed HTTP response: {}", ec.message());
    }
    auto [ec, n] = co_await conn.read_some(buf.prepare(kReadChunk));
    // Committed before the checks, so any bytes delivered along with an error are kept.
    buf.commit(n);
    if (g.tripped()) co_return g.error();
    if (is_eof(ec)) {
      // A close before any byte means the server never answered; a close after some bytes means
      // the header was cut short, e.g. after "HTTP/1.1 2".
      if (buf.size() == 0 && !p.got_some()) {
        co_return base::errorf("server closed the connection before answering: {}", base::ErrEOF);
      }
      co_return base::errorf("malformed HTTP response: {}", base::ErrUnexpectedEOF);
    }
    if (ec) co_return base::errorf("read response: {}", base::from_code(ec));
  }
}

asio::awaitable<base::Error> write_all(Guard& g, NetConn& conn, const std::string& data) {
  auto [ec, n] = co_await conn.write(asio::buffer(data));
  // The guard is checked first, because a trip closes the socket and ec would then say only that
  // the write was aborted.
  if (g.tripped()) co_return g.error();
  if (ec) co_return base::errorf("write request: {}", base::from_code(ec));
  co_return base::Error();
}

asio::awaitable<base::Error> proxy_connect(const HttpClient& c, Guard& g, NetConn& conn, const Url& proxy,
                                           const Url& target) {
  const std::string authority = target.host_port();
  // Authority form, e.g. "CONNECT example.com:443 HTTP/1.1".
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.has_userinfo) req += "Proxy-Authorization: " + basic_auth(proxy) + "\r\n";
  req += "\r\n";
  if (auto err = co_await write_all(g, conn, req)) co_return base::errorf("proxy {}: {}", proxy.authority(), err);
  http::response_parser<http::empty_body> p;
  p.header_limit(static_cast<std::uint32_t>(c.max_header_bytes));
  p.skip(true);  // a 2xx answer to CONNECT has no body
  beast::flat_buffer buf;
  if (auto err = co_await read_header(g, conn, buf, p)) co_return base::errorf("proxy {}: {}", proxy.authority(), err);
  const auto& res = p.get();
  // Any 2xx opens the tunnel; any other status, e.g. 407, is reported with its reason phrase.
  if (res.result_int() / 100 != 2) {
    co_return base::errorf("proxy {} refused CONNECT to {}: {} {}", proxy.authority(), authority, res.result_int(),
                           std::string(res.reason()));
  }
  // buf is local and this side has not spoken through the tunnel yet, so such bytes would
  // otherwise be lost.
  if (buf.size() > 0) co_return base::errorf("proxy {}: unexpected data after the CONNECT answer", proxy.authority());
  co_return base::Error();
}

base::Error check_header_value(std::string_view name, std::string_view value) {
  for (char ch : name) {
    // Names may not hold controls, space, colon or DEL; values may not hold CR, LF or NUL, so a
    // value can never end its line and start a new header.
    if (ch <= ' ' || ch == ':' || ch == 0x7f) return base::errorf("invalid header field name {}", base::quote(name));
  }
  for (char ch : value) {
    if (ch == '\r' || ch == '\n' || ch == '\0') return base::errorf("invalid header field value for {}", base::quote(name));
  }
  return {};
}

}  // namespace

// One request on a connection of its own, up to the answer's header.
asio::awaitable<base::Result<ResponsePtr>> HttpClient::exchange(Guard& guard, const Request& req, const Url& url,
                                                                std::shared_ptr<asio::ssl::context>& tls_ctx) const {
  using R = base::Result<ResponsePtr>;
  // ws and wss URLs are dialled as http and https.
  const std::string scheme = wire_scheme(url.scheme);
  if (scheme != "http" && scheme != "https") {
    co_return R{nullptr, base::errorf("unsupported protocol scheme {}", base::quote(url.scheme))};
  }
  if (url.host.empty()) co_return R{nullptr, base::make_error("no host in request URL")};
  const bool tls = scheme == "https";

  std::optional<Url> via;
  if (use_env_proxy) {
    // A proxy setting on the client is used in place of the environment's.
    auto [chosen, err] = proxy_for(proxy ? *proxy : ProxyConfig::from_env(), url);
    if (err) co_return R{nullptr, err};
    via = std::move(chosen);
  }
  // Through a proxy, TLS and upgrade requests need a CONNECT tunnel to the target; all other
  // requests are sent to the proxy itself.
  const bool tunnel = via && (tls || req.upgrade);

  auto [conn, derr] = co_await dial_tcp(*this, guard, via ? *via : url);
  // When a proxy is used, dial errors are prefixed with its authority.
  if (derr) co_return R{nullptr, via ? base::errorf("proxy {}: {}", via->authority(), derr) : derr};
  // From here a trip closes the connection's socket.
  guard.watch(&conn->socket());
  if (tunnel) {
    if (auto err = co_await proxy_connect(*this, guard, *conn, *via, url)) co_return R{nullptr, err};
  }
  if (tls) {
    // The TLS context is made at most once per send and reused across redirects through the
    // caller's tls_ctx.
    if (!tls_ctx) {
      auto [tc, terr] = make_tls_context(verify_tls, ca_file);
      if (terr) co_return R{nullptr, terr};
      tls_ctx = std::move(tc);
    }
    conn->start_tls(tls_ctx);
    // Watched again because start_tls moved the socket into the TLS stream.
    guard.watch(&conn->socket());
    if (auto err = prepare_tls(conn->ssl(), url.hostname(), verify_tls)) co_return R{nullptr, err};
    guard.phase("tls handshake with " + url.host_port(), tls_handshake_timeout);
    const error_code hec = co_await conn->handshake();
    guard.end_phase();
    // The guard is checked before hec, so a timed-out or cancelled handshake is reported by its
    // cause.
    if (guard.tripped()) co_return R{nullptr, guard.error()};
    if (hec) co_return R{nullptr, tls_handshake_error(conn->ssl(), hec)};
  }

  // Origin form, or absolute form to a forwarding proxy.
  const bool absolute = via && !tunnel;
  std::string text = req.method + " " +
                     (absolute ? scheme + "://" + url.authority() + url.request_target() : url.request_target()) +
                     " HTTP/1.1\r\nHost: " + url.authority() + "\r\n";
  for (const auto& [name, value] : req.headers) text += name + ": " + value + "\r\n";
  // A tunnel already sent the proxy credentials with CONNECT, so they are added here only for a
  // forwarding proxy.
  if (absolute && via->has_userinfo) text += "Proxy-Authorization: " + basic_auth(*via) + "\r\n";
  text += "\r\n";
  if (auto err = co_await write_all(guard, *conn, text)) co_return R{nullptr, err};

  ResponsePtr res = Response::make();
  res->parser_ = std::make_unique<http::response_parser<http::buffer_body>>();
  res->parser_->header_limit(static_cast<std::uint32_t>(max_header_bytes));
  res->parser_->body_limit(boost::none);  // callers bound what they read
  // An answer to HEAD has no body whatever its header says, so the parser is told to skip it.
  if (req.method == "HEAD") res->parser_->skip(true);
  // Bytes read past the header stay in the Response's buffer, for read_body or release.
  if (auto err = co_await read_header(guard, *conn, res->buf_, *res->parser_)) co_return R{nullptr, err};

  const auto& head = res->parser_->get();
  res->status_ = head.result_int();
  res->reason_ = std::string(head.reason());
  // Fields are copied in order with duplicates kept, so header_values can return each one.
  for (const auto& f : head) res->fields_.emplace_back(std::string(f.name_string()), std::string(f.value()));
  res->url_ = url;
  // The Response now owns the connection, and the guard still watches its socket.
  res->conn_ = std::move(conn);
  co_return R{std::move(res), {}};
}

asio::awaitable<base::Result<ResponsePtr>> HttpClient::send(std::shared_ptr<base::Context> ctx, Request req) const {
  using R = base::Result<ResponsePtr>;
  // Shared so the returned Response can keep it, and so its timer and cancel callbacks can find it
  // through weak pointers.
  auto guard = std::make_shared<Guard>(co_await asio::this_coro::executor);
  // The overall limit spans every redirect and, through the Response, the reading of the body.
  guard->start(ctx, overall_timeout);

  auto [url, perr] = parse_url(req.url);
  if (perr) co_return R{nullptr, perr};
  for (const auto& [name, value] : req.headers) {
    // Checked once up front; redirects only ever remove headers.
    if (auto err = check_header_value(name, value)) co_return request_error(req.method, url, err);
  }

  std::shared_ptr<asio::ssl::context> tls_ctx;
  for (int redirects = 0;;) {
    auto [res, err] = co_await exchange(*guard, req, url, tls_ctx);
    if (err) co_return request_error(req.method, url, err);
    const int status = res->status();
    const std::string location = res->header("Location");
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A redirect status without a Location is handed back to the caller as is.
    if (!redirect || location.empty()) {
      res->guard_ = guard;
      co_return R{std::move(res), {}};
    }
    // Each redirect's connection is closed before the next request.
    res->close();
    // With max_redirects 10, the eleventh redirect answer fails; with 0, the first one does.
    if (redirects >= max_redirects) {
      co_return request_error(req.method, url, base::errorf("stopped after {} redirects", max_redirects));
    }
    ++redirects;
    auto [next, rerr] = resolve_url(url, location);
    if (rerr) co_return request_error(req.method, url, base::errorf("bad redirect location: {}", rerr));
    // 303 always becomes GET; 301 and 302 do so only for POST; 307 and 308 keep the method.
    if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) req.method = "GET";
    // The credentials go only where they were meant to go.
    if (!same_origin(url, next)) {
      // For example, a redirect from https to http, or to another host or port, drops
      // Authorization.
      std::erase_if(req.headers, [](const auto& h) { return iequals(h.first, "Authorization"); });
    }
    url = std::move(next);
  }
}

ResponsePtr Response::make() { return ResponsePtr(new Response()); }

// Destroying a Response that still holds its connection closes it.
Response::~Response() { close(); }

std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return v;
  }
  // An absent field and an empty one both give "".
  return {};
}

asio::awaitable<base::Result<std::size_t>> Response::read_body(asio::mutable_buffer out,
                                                               std::optional<base::Duration> limit) {
  using R = base::Result<std::size_t>;
  // After release or close there is no parser or connection left to read from.
  if (!conn_ || !parser_) co_return R{0, base::make_error("response body closed")};
  // An empty buffer reads nothing and returns 0 with no error.
  if (out.size() == 0) co_return R{0, {}};
  // The limit covers only this call; EndPhase clears it on every return path.
  if (limit) guard_->phase("read body", *limit);
  struct EndPhase {
    Guard* g;
    bool on;
    ~EndPhase() {
      if (on) g->end_phase();
    }
  } end_phase{guard_.get(), limit.has_value()};

  for (;;) {
    if (parser_->is_done()) co_return R{0, base::ErrEOF};
    auto& body = parser_->get().body();
    // The body writes straight into out: the parser shrinks body.size as it fills the space, so
    // out.size() - body.size is the count produced.
    body.data = out.data();
    body.size = out.size();
    if (buf_.size() > 0) {
      error_code ec;
      const std::size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      const std::size_t got = out.size() - body.size;
      // Returns as soon as any body byte is produced, even when out is not full.
      if (got > 0) co_return R{got, {}};
      // need_buffer means out is full and need_more means more input is needed; neither is a
      // fault.
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
        co_return R{0, base::errorf("read body: malformed HTTP response: {}", ec.message())};
      }
      if (parser_->is_done()) co_return R{0, base::ErrEOF};
      // Input was consumed without producing output, as with a chunk header, and bytes remain, so
      // parsing goes on before any new read.
      if (n > 0 && buf_.size() > 0) continue;  // e.g. a chunk header was taken: parse on
    }
    auto [ec, n] = co_await conn_->read_some(buf_.prepare(kReadChunk));
    buf_.commit(n);
    // The guard is checked first, so a timeout or cancel is reported as such, not as the aborted
    // read.
    if (guard_->tripped()) co_return R{0, base::errorf("read body: {}", guard_->error())};
    if (is_eof(ec) && n == 0) {
      error_code eec;
      // put_eof ends a body that is delimited by the close; it fails when a sized or chunked body
      // was cut short.
      parser_->put_eof(eec);
      if (eec) co_return R{0, base::errorf("read body: {}", base::ErrUnexpectedEOF)};
      const std::size_t got = out.size() - body.size;
      if (got > 0) co_return R{got, {}};
      co_return R{0, base::ErrEOF};
    }
    // An error that arrives with bytes does not stop the loop; those bytes are parsed first.
    if (ec && n == 0) co_return R{0, base::errorf("read body: {}", base::from_code(ec))};
  }
}

std::unique_ptr<NetConn> Response::release(std::string& leftover) {
  // Disarming stops the overall limit and cancellation from closing a connection that now belongs
  // to the caller.
  if (guard_) guard_->disarm();
  // Bytes already read past the header are handed out, so the new owner of the connection does not
  // lose them.
  leftover = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  parser_.reset();
  // conn_ is left empty, so the destructor's close no longer touches the connection.
  return std::move(conn_);
}

void Response::close() {
  if (guard_) guard_->disarm();
  if (conn_) conn_->close();
  parser_.reset();
}

}  // namespace gorv::transport
