/*
 * Runs the listener side of the server. accept_loop spawns one serve coroutine per accepted
 * socket. serve reads the first request head under a shared deadline, then routes by Host: to a
 * tunnel's multiplexed stream, to the connect endpoint, to /healthz, or to a /bin/ file. run
 * starts the loops, then waits for cancellation and shuts down in steps. watch_reload swaps in a
 * new token set on SIGHUP. The coroutines share registry_, conns_, pending_, tunnel_tasks_ and
 * stopping_ without locking, since all of them run on the one io_context thread.
 */
#include "server/server.hpp"

#include "server/files.hpp"
#include "server/http_head.hpp"
#include "server/names.hpp"
#include "server/public_conn.hpp"
#include "server/responses.hpp"
#include "transport/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

// GCC 12 misreads Asio's coroutine frame allocation (aligned_alloc paired with its own
// operator delete) in large coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gorv::server {

namespace {

// Awaits with this token yield an (error_code, result) tuple instead of throwing, so each failure
// is checked where it happens.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A failed accept (out of descriptors, say) is retried after this pause, not at once.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Only HTTP/1.1 is spoken; a client that offers ALPN gets it.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  // The client's ALPN list is a series of entries, each a length byte followed by that many bytes.
  // The loop walks the entries and stops at one whose length runs past inlen. NOACK means no
  // protocol is chosen, and the handshake goes on without one.
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof kHttp11 && std::equal(in + i + 1, in + i + 1 + len, kHttp11)) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The path of a request target: origin-form or absolute-form, without query or fragment.
std::string_view target_path(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    const auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      target.remove_prefix(scheme_end + 3);
      const auto slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target.substr(0, target.find_first_of("?#"));
}

base::Error listen_on(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port, std::string_view flag) {
  boost::system::error_code ec;
  // make_address accepts only numeric addresses, so "localhost" is mapped by hand. Any other name
  // fails here with a flag-specific message.
  const auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return base::errorf("{}: {} is not an IP address", flag, base::quote(host));
  const tcp::endpoint ep(addr, port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  // Each step runs only if the previous one succeeded, so the one message after this reports
  // whichever of open, set_option, bind or listen failed.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::errorf("listen on {}: {}", base::quote(fmt::format("{}:{}", host, port)), base::from_code(ec));
  return {};
}

}  // namespace

Server::Server(asio::io_context& io, Config cfg, TokenStore tokens, base::LoggerPtr log)
    : io_(io),
      cfg_(std::move(cfg)),
      tokens_(std::move(tokens)),
      log_(log ? std::move(log) : std::make_shared<const base::Logger>()),
      acceptor_(io),
      plain_acceptor_(io),
      conns_(std::make_shared<ConnShared>()) {
  policy_.max_tunnels = cfg_.max_tunnels;
  policy_.min_client_version = cfg_.min_client_version;
}

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::create(asio::io_context& io, Config cfg, TokenStore tokens,
                                                     base::LoggerPtr log) {
  using R = base::Result<std::unique_ptr<Server>>;
  // Uses new because the constructor is private and make_unique cannot reach it.
  std::unique_ptr<Server> s(new Server(io, std::move(cfg), std::move(tokens), std::move(log)));
  const Config& c = s->cfg_;

  if (c.tls()) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    // The options rule out SSLv2, SSLv3, TLS 1.0 and TLS 1.1.
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                     ec);
    ctx->use_certificate_chain_file(c.tls_cert, ec);
    if (ec) return R{nullptr, base::errorf("load --tls-cert {}: {}", base::quote(c.tls_cert), base::from_code(ec))};
    ctx->use_private_key_file(c.tls_key, asio::ssl::context::pem, ec);
    if (ec) return R{nullptr, base::errorf("load --tls-key {}: {}", base::quote(c.tls_key), base::from_code(ec))};
    // Catches a key from a different pair here, at startup, instead of at every handshake.
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
      return R{nullptr, base::make_error("--tls-key does not match --tls-cert")};
    }
    SSL_CTX_set_alpn_select_cb(ctx->native_handle(), select_alpn, nullptr);
    s->tls_ = std::move(ctx);
  }

  if (auto err = listen_on(s->acceptor_, c.listen_host, c.listen_port, "--listen")) return R{nullptr, err};
  // Read back from the socket, so a configured port of 0 reports the port the system chose.
  s->port_ = s->acceptor_.local_endpoint().port();
  if (c.plain_listener()) {
    if (auto err = listen_on(s->plain_acceptor_, c.plain_host, c.plain_port, "--plain-listen")) return R{nullptr, err};
    s->plain_port_ = s->plain_acceptor_.local_endpoint().port();
  }
  return R{std::move(s), {}};
}

std::string Server::public_url(const std::string& subdomain) const {
  const std::string scheme = !cfg_.public_scheme.empty() ? cfg_.public_scheme : (tls_ ? "https" : "http");
  const std::uint16_t port = cfg_.public_port != 0 ? cfg_.public_port : port_;
  const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  std::string url = scheme + "://" + subdomain + "." + cfg_.domain;
  if (!default_port) url += ":" + std::to_string(port);
  return url;
}

void Server::set_tokens(TokenStore tokens) {
  tokens_ = std::move(tokens);
  // A token taken away or disabled takes its tunnels with it.
  for (const TunnelPtr& t : registry_.all()) {
    // Only closes the session here; a tunnel with no session is skipped.
    if (!tokens_.owner_enabled(t->owner) && t->session) t->session->close();
  }
}

void Server::refuse_connect(const std::string& remote, std::string_view code, std::string_view reason) const {
  log_->warn("connect refused", {{"remote", remote}, {"code", code}, {"reason", reason}});
}

asio::awaitable<void> Server::run(std::shared_ptr<base::Context> ctx) {
  auto ex = co_await asio::this_coro::executor;
  log_->info("listening", {{"addr", fmt::format("{}:{}", cfg_.listen_host, port_)},
                           {"domain", cfg_.domain},
                           {"tls", tls_ ? "on" : "off"},
                           {"example_url", public_url("NAME")}});
  if (plain_acceptor_.is_open()) {
    log_->info("listening", {{"addr", fmt::format("{}:{}", cfg_.plain_host, plain_port_)}, {"tls", "off"}});
    asio::co_spawn(ex, accept_loop(plain_acceptor_, false), asio::detached);
  }
  asio::co_spawn(ex, accept_loop(acceptor_, tls_ != nullptr), asio::detached);
  asio::co_spawn(ex, watch_reload(), asio::detached);

  // The timer expires at time_point::max, so only the cancel below ever wakes it. The cancel is
  // posted to the executor, so the timer is only touched from the loop's own coroutines.
  asio::steady_timer stop(ex, Clock::time_point::max());
  auto hook = ctx->on_cancel([&stop, ex] { asio::post(ex, [&stop] { stop.cancel(); }); });
  co_await stop.async_wait(kTuple);

  // Set first: from here on, serve answers tunnel hosts with 404, and watch_reload ends when it
  // next wakes.
  stopping_ = true;
  log_->info("shutting down", {{"tunnels", static_cast<std::int64_t>(registry_.size())},
                               {"connections", static_cast<std::int64_t>(conns_->open.size())}});
  boost::system::error_code ec;
  acceptor_.close(ec);
  plain_acceptor_.close(ec);
  if (hup_) hup_->cancel(ec);
  // Registered tunnel clients get a GOAWAY. Sessions still in pending_ have not registered, so
  // they are closed outright.
  for (const TunnelPtr& t : registry_.all()) t->session->go_away(true);
  for (mux::Session* s : pending_) s->close();

  asio::steady_timer tick(ex);
  const auto grace_end = Clock::now() + cfg_.shutdown_grace;
  // Polls every 20 ms until the public connections have ended or shutdown_grace has passed,
  // whichever comes first.
  while (!conns_->open.empty() && Clock::now() < grace_end) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(kTuple);
  }
  // Walks a copy of the set, so the loop does not depend on open staying unchanged while
  // connections are aborted.
  for (PublicConn* c : std::vector<PublicConn*>(conns_->open.begin(), conns_->open.end())) c->abort();
  for (const TunnelPtr& t : registry_.all()) t->session->close();
  // The tunnels' own tasks log their end; their closing handshakes are bounded.
  const auto close_end = Clock::now() + std::chrono::seconds(7);
  // Waits at most 7 seconds for the tunnel tasks to count down to zero, then returns regardless.
  while (tunnel_tasks_ > 0 && Clock::now() < close_end) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(kTuple);
  }
  log_->info("stopped");
}

asio::awaitable<void> Server::watch_reload() {
  // Handled even without a tokens file, so that SIGHUP never ends the server.
  hup_ = std::make_unique<asio::signal_set>(io_, SIGHUP);
  while (!stopping_) {
    auto [ec, sig] = co_await hup_->async_wait(kTuple);
    // An error here comes from run cancelling hup_ during shutdown, so the watcher ends.
    if (ec || stopping_) co_return;
    if (cfg_.tokens_file.empty()) {
      log_->warn("tokens not reloaded", {{"err", "no --tokens file"}});
      continue;
    }
    // Tokens from the environment list are merged over the file's. Any error keeps the old token
    // set, because set_tokens is then skipped.
    auto [store, err] = TokenStore::load(cfg_.tokens_file);
    if (!err && !cfg_.tokens_env.empty()) {
      auto [env, eerr] = TokenStore::from_list(cfg_.tokens_env);
      err = eerr;
      store.merge(env);
    }
    if (err) {
      log_->error("tokens not reloaded", {{"err", err}});
      continue;
    }
    set_tokens(std::move(store));
    log_->info("tokens reloaded", {{"tokens", static_cast<std::int64_t>(tokens_.size())}});
  }
}

asio::awaitable<void> Server::accept_loop(tcp::acceptor& acceptor, bool tls) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  while (acceptor.is_open()) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      // An aborted accept or a closed acceptor means shutdown, so the loop ends quietly. Any other
      // error is logged and retried after kAcceptPause, so the loop does not spin.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      log_->warn("accept failed", {{"err", base::from_code(ec)}});
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code oec;
    // Disables Nagle so small writes go out at once; a failure is ignored.
    sock.set_option(tcp::no_delay(true), oec);
    asio::co_spawn(ex, serve(std::move(sock), tls), asio::detached);
  }
}

asio::awaitable<void> Server::serve(tcp::socket sock, bool tls) {
  auto conn = std::make_shared<PublicConn>(conns_, std::make_unique<transport::NetConn>(std::move(sock)));
  const std::string remote = conn->net().remote_address();

  // One budget for the TLS handshake and the first request head.
  asio::steady_timer dog(io_, cfg_.head_timeout);
  // Holds only a weak_ptr, so the timer never keeps a finished connection alive. Cancelling, or
  // destroying the timer when serve returns early, runs the handler with an error, and it then
  // does nothing.
  dog.async_wait([w = std::weak_ptr<PublicConn>(conn)](const boost::system::error_code& ec) {
    if (auto c = w.lock(); c && !ec) c->abort();
  });
  if (tls) {
    conn->net().start_tls(tls_);
    if (auto ec = co_await conn->net().handshake(asio::ssl::stream_base::server)) {
      log_->debug("tls handshake failed", {{"remote", remote}, {"err", base::from_code(ec)}});
      co_return;
    }
  }
  std::string head;
  auto [head_len, rerr] = co_await conn->read_head(head);
  dog.cancel();
  if (rerr) {
    log_->debug("bad request", {{"remote", remote}, {"err", rerr}});
    // EOF, or a socket already closed by the deadline, leaves no one to answer.
    if (base::is(rerr, base::ErrEOF) || !conn->net().is_open()) co_return;
    if (base::is(rerr, ErrHeadTooLarge)) {
      // Only an oversized head gets a reply (431). Input that is not HTTP is dropped without one.
      co_await conn->respond_and_close(page(431, "The request head is too large."));
    } else {
      conn->abort();
    }
    co_return;
  }
  if (head_len == 0) co_return;  // gone before a whole head arrived

  // Only the first head_len bytes are parsed; anything read past the head stays in head and
  // travels on with it.
  auto [req, perr] = http::parse_request_head(std::string_view(head).substr(0, head_len));
  if (perr) {
    co_await conn->respond_and_close(page(400, fmt::format("Malformed request: {}.", perr.message())));
    co_return;
  }
  auto [raw_host, herr] = http::request_host(req);
  if (herr) {
    co_await conn->respond_and_close(page(400, fmt::format("Malformed request: {}.", herr.message())));
    co_return;
  }
  const std::string host = normalize_host(raw_host);
  const Route route = classify_host(host, cfg_.domain);

  if (route.kind == Route::kUnknown) {
    co_await conn->respond_and_close(page(404, fmt::format("There is no tunnel at {}.", host)));
    co_return;
  }
  if (route.kind == Route::kTunnel) {
    TunnelPtr t = registry_.find(route.name);
    // During shutdown, a tunnel that is still registered gets no new streams.
    if (!t || stopping_) {
      co_await conn->respond_and_close(page(404, fmt::format("There is no tunnel at {}.", host)));
      co_return;
    }
    // Opens one new stream for this connection; a failure answers 502.
    auto [stream, oerr] = co_await t->session->open();
    if (oerr) {
      log_->debug("open stream failed", {{"subdomain", t->subdomain}, {"err", oerr}});
      co_await conn->respond_and_close(page(502, "The tunnel did not answer: the service behind it may be down."));
      co_return;
    }
    // The whole buffer goes first: the head plus any body bytes already read.
    conn->start_proxy(std::move(stream), std::move(head), t->host_header);
    co_return;
  }

  // The server's own endpoints.
  const std::string_view path = target_path(req.target);
  if (path == "/_connect") {
    auto net = conn->take_net();
    conn.reset();  // a tunnel client is not a connection the grace period waits for
    // serve_connect gets the full buffer and head_len, so it can separate the head from the bytes
    // that follow it.
    co_await serve_connect(std::move(net), std::move(head), head_len);
    co_return;
  }
  if (path == "/healthz") {
    // HEAD is answered with the same headers as GET but no body.
    const bool head_only = req.method == "HEAD";
    if (req.method != "GET" && !head_only) {
      co_await conn->respond_and_close(page(405, "Use GET.", "Allow: GET, HEAD\r\n"));
    } else {
      co_await conn->respond_and_close(make_response(200, "text/plain; charset=utf-8", "ok\n", {}, head_only));
    }
    co_return;
  }
  if (path.starts_with("/bin/")) {
    // substr(5) strips "/bin/"; the rest is still encoded and is decoded in serve_file by
    // bin_file_name.
    co_await serve_file(std::move(conn), std::string(req.method), std::string(path.substr(5)));
    co_return;
  }
  co_await conn->respond_and_close(page(404, "Nothing here."));
}

asio::awaitable<void> Server::serve_file(std::shared_ptr<PublicConn> conn, std::string method, std::string encoded) {
  const bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) {
    co_await conn->respond_and_close(page(405, "Use GET.", "Allow: GET, HEAD\r\n"));
    co_return;
  }
  const std::string name = bin_file_name(encoded);
  auto [file, err] = open_bin_file(cfg_.bin_dir, name);
  if (err) {
    // A file that does not exist (ENOENT or ENOTDIR) is an ordinary 404 and is not logged. Other
    // errors are logged and still answered with 404.
    if (!base::has_errno(err, ENOENT) && !base::has_errno(err, ENOTDIR)) {
      log_->warn("bin file not served", {{"name", name}, {"err", err}});
    }
    co_await conn->respond_and_close(page(404, "No such file."));
    co_return;
  }
  Fd fd{file.fd};
  std::string head = make_response(200, "application/octet-stream", {}, {}, true);
  // make_response wrote Content-Length 0 for the empty body: put the file's size in its place.
  const std::string_view zero = "Content-Length: 0\r\n";
  // For a file of 1048576 bytes, the header becomes "Content-Length: 1048576\r\n".
  head.replace(head.find(zero), zero.size(), "Content-Length: " + std::to_string(file.size) + "\r\n");
  auto [ec, n] = co_await conn->net().write(asio::buffer(head));
  // A write error ends the reply at once. A HEAD reply is finished once the head is sent, and it
  // closes gracefully.
  if (ec || head_only) {
    if (!ec) co_await linger_close(conn->net());
    co_return;
  }
  // Local file reads are short; the socket writes are what waits.
  auto buf = std::make_unique_for_overwrite<char[]>(BufferPool::kSize);
  std::uint64_t left = file.size;
  while (left > 0) {
    // Reads at most 32 KiB at a time. A 70000-byte file is sent as 32768, 32768 and 4464 bytes.
    const ssize_t r = ::read(fd.fd, buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, BufferPool::kSize)));
    if (r <= 0) break;  // the file shrank or failed: the short body tells the client
    auto [wec, wn] = co_await conn->net().write(asio::buffer(buf.get(), static_cast<std::size_t>(r)));
    if (wec) break;
    left -= static_cast<std::uint64_t>(r);
  }
  // A short body does not match Content-Length, so the connection is cut rather than closed
  // gracefully.
  if (left > 0) {
    conn->abort();
    co_return;
  }
  co_await linger_close(conn->net());
}

}  // namespace gorv::server
