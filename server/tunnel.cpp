// The connect endpoint: the tunnel client's WebSocket, its multiplexed session, registration
// on the control stream, and the tunnel's life until its session ends.
#include "server/http_head.hpp"
#include "server/public_conn.hpp"
#include "server/responses.hpp"
#include "server/server.hpp"
#include "protocol/io.hpp"
#include "transport/conn.hpp"
#include "transport/ws_conn.hpp"
#include "transport/ws_dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

// GCC 12 misreads Asio's coroutine frame allocation (aligned_alloc paired with its own
// operator delete) in large coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gorv::server {

namespace {

// Makes each awaited operation return its error and result as a tuple instead of throwing, which
// is why results are unpacked with structured bindings.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The token of an "Authorization: Bearer TOKEN" field, or empty.
std::string_view bearer_token(const http::RequestHead& req) {
  // A request with no Authorization field or with several of them yields no token, and is then
  // refused as having no bearer token.
  if (req.count("authorization") != 1) return {};
  std::string_view v = req.find("authorization")->value;
  const auto sp = v.find(' ');
  // The scheme name is compared case-insensitively; a value with no space, such as a bare
  // "Bearer", gives no token.
  if (sp == std::string_view::npos || !http::iequals(v.substr(0, sp), "bearer")) return {};
  // Every space after the scheme is skipped: "Bearer   abc" gives "abc".
  v.remove_prefix(sp);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

asio::awaitable<void> write_and_close(transport::NetConn& net, const std::string& response) {
  // On a failed write the connection is closed at once; after a successful one it is handed to
  // linger_close instead.
  auto [ec, n] = co_await net.write(asio::buffer(response));
  if (ec) {
    net.close();
    co_return;
  }
  co_await linger_close(net);
}

}  // namespace

asio::awaitable<void> Server::serve_connect(std::unique_ptr<transport::NetConn> net, std::string head,
                                            std::size_t head_len) {
  const std::string remote = net->remote_address();
  // Only the first head_len bytes are the request head; bytes after them already belong to the
  // WebSocket stream.
  auto [req, perr] = http::parse_request_head(std::string_view(head).substr(0, head_len));
  if (perr) co_return;  // parsed once already

  const std::string_view token = bearer_token(req);
  const TokenStore::Match who = tokens_.check(token);
  // The token is checked before the upgrade itself, so a client without a valid token gets 401
  // even when its upgrade is malformed. A disabled token passes here; its status goes on to
  // registry_.decide.
  if (token.empty() || who.status == TokenStore::Status::kUnknown) {
    refuse_connect(remote, "unauthorized", token.empty() ? "no bearer token" : "unknown token");
    co_await write_and_close(*net, page(401, "A valid client token is required.", "WWW-Authenticate: Bearer\r\n"));
    co_return;
  }
  const std::string_view key = req.find("sec-websocket-key") ? req.find("sec-websocket-key")->value : "";
  if (req.method != "GET" || !req.has_token("upgrade", "websocket") || !req.has_token("connection", "upgrade") ||
      key.empty()) {
    refuse_connect(remote, "bad_request", "not a WebSocket upgrade");
    co_await write_and_close(*net, page(400, "This endpoint takes a WebSocket upgrade."));
    co_return;
  }
  if (!req.find("sec-websocket-version") || req.find("sec-websocket-version")->value != "13") {
    refuse_connect(remote, "bad_request", "unsupported WebSocket version");
    co_await write_and_close(*net, page(426, "WebSocket version 13 is required.", "Sec-WebSocket-Version: 13\r\n"));
    co_return;
  }
  // No subprotocol and no extension is ever agreed: messages travel uncompressed.
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + transport::websocket_accept(key) + "\r\n\r\n";
  auto [ec, n] = co_await net->write(asio::buffer(answer));
  // If the 101 answer cannot be written, the connection is dropped with no refusal logged.
  if (ec) co_return;
  // Bytes the client sent after its head go to the WebSocket layer so no frame data is lost; the
  // head buffer is freed before the long-lived tunnel runs.
  std::string leftover = head.substr(head_len);
  std::string().swap(head);
  co_await run_tunnel(std::move(net), std::move(leftover), who, remote);
}

asio::awaitable<void> Server::run_tunnel(std::unique_ptr<transport::NetConn> net, std::string leftover,
                                         TokenStore::Match who, std::string remote) {
  auto ex = co_await asio::this_coro::executor;
  // tunnel_tasks_ counts running tunnel coroutines; the Count guard decrements it on every exit
  // path, each co_return included.
  ++tunnel_tasks_;
  struct Count {
    std::size_t& n;
    ~Count() { --n; }
  } count{tunnel_tasks_};

  mux::Config mcfg;
  // Mux log lines lose one trailing newline and go to the server log at debug level.
  mcfg.log = [log = log_](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    log->debug(line);
  };
  auto ws = std::make_unique<transport::WebSocketConn>(std::move(net), std::move(leftover), transport::ws::Role::kServer,
                                                       nullptr);
  mux::SessionPtr session = mux::Session::start(ex, std::move(ws), std::move(mcfg), mux::Role::kServer);
  // Until it registers, the session is closed at once on shutdown; afterwards it is a tunnel.
  pending_.insert(session.get());
  struct Pending {
    std::set<mux::Session*>& set;
    mux::Session* s;
    void done() { set.erase(s); }
    ~Pending() { done(); }
  } pending{pending_, session.get()};
  // Catches a shutdown that began before this session was added to pending_.
  if (stopping_) session->close();

  // The client opens its control stream and registers at once; one that does not is dropped.
  asio::steady_timer dog(ex, cfg_.register_timeout);
  // The timer holds only a weak pointer, so it never keeps the session alive; a cancelled wait
  // reports an error code and leaves the session open.
  dog.async_wait([w = std::weak_ptr<mux::Session>(session)](const boost::system::error_code& ec) {
    if (auto s = w.lock(); s && !ec) s->close();
  });

  // Closes the session and waits until it is fully closed; every refusal path ends through it.
  auto finish = [&]() -> asio::awaitable<void> {
    session->close();
    co_await session->wait_closed();
  };

  // The first stream the client opens becomes the control stream; a session closed meanwhile, by
  // the timer for example, makes accept fail.
  auto [ctl, aerr] = co_await session->accept();
  if (aerr) {
    dog.cancel();
    refuse_connect(remote, "bad_request", fmt::format("no control stream: {}", aerr.message()));
    co_await finish();
    co_return;
  }
  // Only the control stream is the client's to open; later ones are reset.
  session->go_away(false);

  protocol::Message reg;
  base::Error rerr;
  {
    protocol::Reader reader(*ctl);
    // The reader lives in its own block, so it is gone before ctl is written to.
    auto [m, err] = co_await reader.Read();
    reg = std::move(m);
    rerr = err;
  }
  // register_timeout thus bounds both accepting the control stream and reading the register
  // message.
  dog.cancel();

  Decision d;
  if (rerr) {
    d.code = code::kBadRequest;
    d.message = fmt::format("read register message: {}", rerr.message());
  } else if (stopping_) {
    d.code = code::kServerError;
    d.message = "the server is shutting down";
  } else {
    // Only a register message read on a running server reaches the registry, which also receives
    // the token status, so a disabled token can be refused there.
    d = registry_.decide(reg, who.status, who.owner, policy_);
  }
  if (!d.granted()) {
    refuse_connect(remote, d.code, d.message);
    protocol::Message reply;
    reply.Type = "error";
    reply.Code = d.code;
    reply.Message = d.message;
    // The error reply is attempted only on a live session, and its write result is ignored because
    // the session is closed right after.
    if (!session->is_closed()) {
      (void)co_await protocol::Write(*ctl, reply);
      co_await ctl->close();
    }
    co_await finish();
    co_return;
  }

  // From here the session counts as a registered tunnel and is no longer in pending_.
  pending.done();
  auto t = std::make_shared<Tunnel>();
  t->subdomain = d.subdomain;
  t->owner = who.owner;
  t->host_header = reg.HostHeader;
  t->url = public_url(d.subdomain);
  t->remote = remote;
  t->client_version = reg.ClientVersion;
  t->session = session;
  registry_.add(t);
  // The new tunnel is added to the registry before the session of the one it replaces is closed.
  if (d.replaces) d.replaces->session->close();

  protocol::Message ack;
  ack.Type = "ack";
  ack.Subdomain = t->subdomain;
  ack.URL = t->url;
  ack.LatestVersion = cfg_.latest_version;
  // When the ack cannot be written, the tunnel is taken back out of the registry before the
  // session closes.
  if (base::Error werr = co_await protocol::Write(*ctl, ack)) {
    registry_.remove(t);
    refuse_connect(remote, "write_failed", werr.message());
    co_await finish();
    co_return;
  }
  log_->info("tunnel registered", {{"subdomain", t->subdomain},
                                   {"url", t->url},
                                   {"remote", remote},
                                   {"client_version", t->client_version},
                                   {"replaced", d.replaces ? "true" : "false"}});

  // The control stream carries nothing more; it ends with the session.
  char scratch[512];
  base::Error why;
  // Any bytes the client sends on the control stream are read and thrown away; the loop ends only
  // on a read error.
  for (;;) {
    auto [n, err] = co_await ctl->read_some(asio::buffer(scratch));
    if (err) {
      why = err;
      break;
    }
  }
  // remove returning false means t is no longer in the registry, which is read as another
  // connection having replaced it.
  const bool replaced = !registry_.remove(t);
  session->close();
  co_await session->wait_closed();
  std::string reason;
  if (replaced) {
    reason = "replaced by a new connection";
  } else if (stopping_) {
    reason = "server shutting down";
  } else if (base::Error sr = session->shutdown_reason(); sr && !base::is(sr, mux::ErrSessionShutdown)) {
    reason = sr.message();
  } else {
    // A clean end of the control stream is reported in words rather than as the bare "EOF"
    // message.
    reason = base::is(why, base::ErrEOF) ? "control stream closed" : why.message();
  }
  log_->info("tunnel closed", {{"subdomain", t->subdomain},
                               {"remote", remote},
                               {"reason", reason},
                               {"duration", base::Duration(std::chrono::steady_clock::now() - t->since)}});
  // Dropping the session reference lets the session be freed even while other holders of t remain.
  t->session.reset();
}

}  // namespace gorv::server
