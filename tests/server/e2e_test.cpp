// gorv-server as a real process on loopback: curl and raw sockets as public clients, scripted
// tunnel clients built from the project's transport and multiplexer, Python WebSocket peers.
#include "mux/errors.hpp"
#include "protocol/message.hpp"
#include "transport/errors.hpp"

#include "testkit/server_process.hpp"
#include "testkit/testkit.hpp"
#include "testkit/tls_certs.hpp"
#include "testkit/tunnel_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

// GCC 12 misreads Asio's coroutine frame allocation (aligned_alloc paired with its own
// operator delete) in large coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gorv {
namespace {

using testkit::ServerProcess;
using testkit::ServerProcessOptions;
using testkit::TunnelClient;
using testkit::TunnelOptions;
using Clock = std::chrono::steady_clock;

// --- public clients -------------------------------------------------------------------------

testkit::ProcessResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "20", "--noproxy", "*"});
  return testkit::run(args, {.timeout_s = 30});
}

// curl -i for http://NAME.localhost:PORT/path, resolved to the server.
testkit::ProcessResult curl_tunnel(const ServerProcess& srv, const std::string& name, const std::string& path = "/") {
  std::vector<std::string> args = srv.curl_resolve(name);
  args.insert(args.begin(), "-i");
  args.push_back("http://" + srv.tunnel_host(name) + path);
  return curl(args);
}

class Conn {
 public:
  explicit Conn(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool connected() const { return connected_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until n bytes arrived, the peer closed or timeout_s passed.
  std::string read(std::size_t n, double timeout_s = 10) {
    std::string out;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
    eof_ = false;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[65536];
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) {
        eof_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  std::string read_all(double timeout_s = 10) { return read(SIZE_MAX, timeout_s); }
  // Whether the last read ended because the peer closed (or reset) the connection.
  bool eof() const { return eof_; }

 private:
  int fd_;
  bool connected_ = false;
  bool eof_ = false;
};

std::string get_request(const std::string& host, const std::string& path = "/") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

TunnelOptions tunnel(const ServerProcess& srv, const std::string& token, const std::string& subdomain = "") {
  TunnelOptions o;
  o.url = srv.connect_url();
  o.token = token;
  o.reg.Subdomain = subdomain;
  o.reg.ClientVersion = "v0.2.0";
  return o;
}

// Polls cond every 20 ms for up to timeout_s.
template <class F>
bool eventually(F cond, double timeout_s = 5) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// --- the server's own endpoints -------------------------------------------------------------

TEST(ServerE2E, HealthUnknownTunnelAndUnauthorizedConnect) {
  ServerProcess srv({.tokens = {"good-token-123"}});

  auto health = curl({"-i", srv.base_url() + "/healthz"});
  EXPECT_EQ(health.status, 0) << health.err;
  EXPECT_NE(health.out.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_TRUE(health.out.ends_with("\r\n\r\nok\n")) << health.out;

  auto unknown = curl_tunnel(srv, "nobody", "/x");
  EXPECT_NE(unknown.out.find("HTTP/1.1 404 Not Found"), std::string::npos) << unknown.out;
  EXPECT_NE(unknown.out.find("There is no tunnel at nobody.localhost."), std::string::npos) << unknown.out;

  for (const std::vector<std::string>& auth : {std::vector<std::string>{},
                                               std::vector<std::string>{"-H", "Authorization: Bearer wrong-token-456"},
                                               std::vector<std::string>{"-H", "Authorization: Basic Z29vZC10b2tlbi0xMjM="}}) {
    std::vector<std::string> args = {"-i", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                     "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
    args.insert(args.end(), auth.begin(), auth.end());
    args.push_back("http://localhost:" + std::to_string(srv.port()) + "/_connect");
    auto r = curl(args);
    EXPECT_NE(r.out.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("WWW-Authenticate: Bearer"), std::string::npos) << r.out;
  }
  // A right token gets past the check: without an upgrade that is a 400, not a 401.
  auto plain = curl({"-i", "-H", "Authorization: Bearer good-token-123", srv.base_url() + "/_connect"});
  EXPECT_NE(plain.out.find("HTTP/1.1 400 Bad Request"), std::string::npos) << plain.out;

  const std::string log = srv.log();
  EXPECT_NE(log.find("msg=\"connect refused\" remote=127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("code=unauthorized reason=\"unknown token\""), std::string::npos) << log;
  EXPECT_NE(log.find("code=unauthorized reason=\"no bearer token\""), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong-token-456"), std::string::npos);
  EXPECT_EQ(log.find("good-token-123"), std::string::npos);
}

TEST(ServerE2E, BinDownloadsStayInsideTheFolder) {
  testkit::TempDir files;
  ::mkdir(files.file("bin").c_str(), 0755);
  std::string exe(300000, '\0');
  std::mt19937 rng(1);
  for (char& c : exe) c = static_cast<char>(rng());
  testkit::write_file(files.file("bin/gorv-linux-amd64"), exe);
  testkit::write_file(files.file("bin/.hidden"), "hidden");
  testkit::write_file(files.file("secret.txt"), "outside the folder");
  ASSERT_EQ(::symlink(files.file("secret.txt").c_str(), files.file("bin/escape").c_str()), 0);
  ServerProcess srv({.args = {"--bin-dir", files.file("bin")}});

  auto r = curl({"-D", files.file("headers"), "-o", files.file("got"), srv.base_url() + "/bin/gorv-linux-amd64"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::read_file(files.file("got")), exe);
  EXPECT_NE(testkit::read_file(files.file("headers")).find("Content-Length: 300000\r\n"), std::string::npos);

  auto head = curl({"-I", srv.base_url() + "/bin/gorv-linux-amd64"});
  EXPECT_NE(head.out.find("Content-Length: 300000\r\n"), std::string::npos) << head.out;

  for (const char* path : {"/bin/../secret.txt", "/bin/%2e%2e/secret.txt", "/bin/..%2fsecret.txt", "/bin/escape",
                           "/bin/.hidden", "/bin/", "/bin/missing", "/bin/%2Fetc%2Fpasswd"}) {
    auto e = curl({"-i", "--path-as-is", srv.base_url() + path});
    EXPECT_NE(e.out.find("HTTP/1.1 404 Not Found"), std::string::npos) << path << "\n" << e.out;
    EXPECT_EQ(e.out.find("outside the folder"), std::string::npos) << path;
  }
  auto post = curl({"-i", "-X", "POST", srv.base_url() + "/bin/gorv-linux-amd64"});
  EXPECT_NE(post.out.find("HTTP/1.1 405"), std::string::npos) << post.out;
}

TEST(ServerE2E, HelpAndStartupErrors) {
  const std::string exe = testkit::program("gorv-server");
  testkit::TempDir dir;
  testkit::write_file(dir.file("off"), "!only-disabled\n");
  auto help = testkit::run({exe, "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"Usage of gorv-server:", "  -tokens string", "  -shutdown-grace string", "Tokens:", "SIGHUP"}) {
    EXPECT_NE(help.err.find(text), std::string::npos) << text;
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"--nope"}, 2, "flag provided but not defined: -nope"},
      {{"--listen", "127.0.0.1:1"}, 2, "gorv-server: no tokens configured"},
      {{"--tokens", dir.file("missing")}, 1, "gorv-server: read tokens file"},
      {{"--tokens", dir.file("off")}, 1, "gorv-server: no enabled token configured"},
      {{"--tokens", dir.file("off"), "--tls-cert", dir.file("off")}, 2, "gorv-server: --tls-cert and --tls-key go together"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testkit::run(argv, {.env = {{"GORV_SERVER_TOKENS", std::nullopt}}});
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A port that is taken.
  ServerProcess srv;
  testkit::write_file(dir.file("tokens"), "t\n");
  auto busy = testkit::run({exe, "--tokens", dir.file("tokens"), "--listen", "127.0.0.1:" + std::to_string(srv.port())});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("Address already in use"), std::string::npos) << busy.err;
  busy = testkit::run({exe, "--tokens", dir.file("tokens"), "--listen", "127.0.0.1:0", "--plain-listen",
                       "127.0.0.1:" + std::to_string(srv.port())});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("Address already in use"), std::string::npos) << busy.err;
}

TEST(ServerE2E, TlsListenerCarriesTunnelsAndPublicTraffic) {
  testkit::TempDir dir;
  const auto certs = testkit::make_test_certs(dir.path(), {"DNS:localhost", "DNS:secure.localhost", "IP:127.0.0.1"});
  ::mkdir(dir.file("site").c_str(), 0755);
  testkit::write_file(dir.file("site/hello.txt"), "hello over TLS\n");
  const std::uint16_t local_port = testkit::free_port();
  testkit::BackgroundProcess local({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                    dir.file("site"), std::to_string(local_port)},
                                   dir.file("local.log"));
  ASSERT_TRUE(testkit::wait_for_port(local_port, 15)) << local.log();

  ServerProcess srv({.args = {"--tls-cert", certs.server_cert, "--tls-key", certs.server_key}});
  const std::string port = std::to_string(srv.port());
  auto health = curl({"--cacert", certs.ca_cert, "https://127.0.0.1:" + port + "/healthz"});
  EXPECT_EQ(health.out, "ok\n") << health.err;

  TunnelOptions o = tunnel(srv, "test-token", "secure");
  o.url = "wss://127.0.0.1:" + port + "/_connect";
  o.ca_file = certs.ca_cert;
  o.streams = TunnelOptions::Streams::kForward;
  o.forward_to = "127.0.0.1:" + std::to_string(local_port);
  TunnelClient fwd(o);
  ASSERT_TRUE(fwd.online()) << fwd.error().message();
  EXPECT_EQ(fwd.reply().URL, "https://secure.localhost:" + port);

  auto page = curl({"--cacert", certs.ca_cert, "--resolve", srv.tunnel_host("secure") + ":127.0.0.1",
                    "https://" + srv.tunnel_host("secure") + "/hello.txt"});
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, "hello over TLS\n");

  // Plain HTTP on the TLS listener is dropped; the server carries on.
  Conn plain(srv.port());
  ASSERT_TRUE(plain.send(get_request("localhost")));
  plain.read_all(5);
  EXPECT_TRUE(plain.eof());
  EXPECT_EQ(curl({"--cacert", certs.ca_cert, "https://127.0.0.1:" + port + "/healthz"}).out, "ok\n");
}

TEST(ServerE2E, PlainListenerBesideTlsServesTheSameRoutesAndClosesOnSigterm) {
  testkit::TempDir dir;
  const auto certs = testkit::make_test_certs(dir.path(), {"DNS:localhost", "IP:127.0.0.1"});
  const std::uint16_t plain_port = testkit::free_port();
  ServerProcess srv({.args = {"--tls-cert", certs.server_cert, "--tls-key", certs.server_key, "--plain-listen",
                              "127.0.0.1:" + std::to_string(plain_port), "--shutdown-grace", "3s"}});
  ASSERT_TRUE(testkit::wait_for_port(plain_port, 5)) << srv.log();
  const std::string tls_port = std::to_string(srv.port());
  const std::string plain = std::to_string(plain_port);
  EXPECT_EQ(curl({"http://127.0.0.1:" + plain + "/healthz"}).out, "ok\n");

  // Registered over wss on the TLS listener, reached by plain HTTP on the other one.
  TunnelOptions o = tunnel(srv, "test-token", "mixed");
  o.url = "wss://127.0.0.1:" + tls_port + "/_connect";
  o.ca_file = certs.ca_cert;
  TunnelClient echo(o);
  ASSERT_TRUE(echo.online()) << echo.error().message();
  EXPECT_EQ(echo.reply().URL, "https://mixed.localhost:" + tls_port);
  Conn c(plain_port);
  const std::string req = get_request("mixed.localhost:" + plain);
  ASSERT_TRUE(c.send(req));
  EXPECT_EQ(c.read(req.size()), req);  // the echo tunnel sends the plain request back

  // The connect endpoint is there too; public URLs still name the TLS listener.
  TunnelOptions o2 = tunnel(srv, "test-token", "other");
  o2.url = "ws://127.0.0.1:" + plain + "/_connect";
  TunnelClient over_plain(o2);
  ASSERT_TRUE(over_plain.online()) << over_plain.error().message();
  EXPECT_EQ(over_plain.reply().URL, "https://other.localhost:" + tls_port);

  srv.process().signal(SIGTERM);
  // Both listeners close at once, well inside the grace period.
  EXPECT_TRUE(eventually([&] { return !Conn(srv.port()).connected() && !Conn(plain_port).connected(); }, 1.5))
      << srv.log();
  ASSERT_TRUE(c.send("more bytes"));  // within the grace period
  EXPECT_EQ(c.read(10), "more bytes");
  EXPECT_EQ(srv.process().wait_exit(10), 0) << srv.log();
  EXPECT_NE(srv.log().find("msg=\"shutting down\" tunnels=2 connections=1"), std::string::npos) << srv.log();
}

TEST(ServerE2E, SighupReloadsTokensAndClosesTheirTunnels) {
  ServerProcess srv({.tokens = {"tok-a", "tok-b"}, .args = {"--public-scheme", "https", "--public-port", "443"}});
  TunnelClient a(tunnel(srv, "tok-a", "alpha"));
  TunnelClient b(tunnel(srv, "tok-b", "beta"));
  ASSERT_TRUE(a.online());
  ASSERT_TRUE(b.online());
  EXPECT_EQ(a.reply().URL, "https://alpha.localhost");  // as public clients reach it

  testkit::write_file(srv.dir().file("tokens"), "!tok-a\ntok-c\n");
  srv.process().signal(SIGHUP);
  ASSERT_TRUE(testkit::wait_for_text(srv.dir().file("server.log"), "msg=\"tokens reloaded\" tokens=2", 5)) << srv.log();
  EXPECT_TRUE(a.wait_closed(5));  // disabled
  EXPECT_TRUE(b.wait_closed(5));  // removed

  TunnelClient a2(tunnel(srv, "tok-a"));
  EXPECT_EQ(a2.reply().Code, "forbidden");
  TunnelClient b2(tunnel(srv, "tok-b"));
  EXPECT_TRUE(base::is(b2.error(), transport::ErrUnauthorized)) << b2.error().message();
  TunnelClient c(tunnel(srv, "tok-c"));
  EXPECT_TRUE(c.online());
}

// --- registration ----------------------------------------------------------------------------

TEST(ServerE2E, RegisterAckAndEveryRefusal) {
  ServerProcess srv({.tokens = {"tok-a", "tok-b", "!tok-off"},
                     .args = {"--max-tunnels", "2", "--min-client-version", "v0.2.0", "--latest-version", "v0.3.0"}});

  TunnelClient first(tunnel(srv, "tok-a"));
  ASSERT_TRUE(first.online()) << first.error().message() << " " << first.reply().Code;
  const auto& ack = first.reply();
  EXPECT_EQ(ack.Subdomain.size(), 10u);
  EXPECT_EQ(ack.URL, "http://" + ack.Subdomain + ".localhost:" + std::to_string(srv.port()));
  EXPECT_EQ(ack.LatestVersion, "v0.3.0");

  TunnelClient named(tunnel(srv, "tok-a", "named-app"));
  ASSERT_TRUE(named.online()) << named.reply().Message;
  EXPECT_EQ(named.reply().Subdomain, "named-app");
  EXPECT_EQ(named.reply().URL, "http://named-app.localhost:" + std::to_string(srv.port()));

  struct Case {
    const char* what;
    TunnelOptions opts;
    const char* code;
  };
  std::vector<Case> cases;
  cases.push_back({"disabled token", tunnel(srv, "tok-off"), "forbidden"});
  cases.push_back({"protocol version", tunnel(srv, "tok-b"), "unsupported_version"});
  cases.back().opts.reg.ProtocolVersion = 2;
  cases.push_back({"old client", tunnel(srv, "tok-b"), "client_deprecated"});
  cases.back().opts.reg.ClientVersion = "v0.1.4";
  cases.push_back({"bad subdomain", tunnel(srv, "tok-b", "Not_Valid"), "invalid_subdomain"});
  cases.push_back({"someone else's subdomain", tunnel(srv, "tok-b", "named-app"), "subdomain_taken"});
  cases.push_back({"third tunnel of a token", tunnel(srv, "tok-a"), "tunnel_limit"});
  for (auto& c : cases) {
    TunnelClient cl(c.opts);
    ASSERT_FALSE(cl.error()) << c.what << ": " << cl.error().message();
    EXPECT_EQ(cl.reply().Type, "error") << c.what;
    EXPECT_EQ(cl.reply().Code, c.code) << c.what;
    EXPECT_FALSE(cl.reply().Message.empty()) << c.what;
    // A refused client's session is closed by the server.
    EXPECT_TRUE(cl.wait_closed(5)) << c.what;
  }

  TunnelClient wrong(tunnel(srv, "tok-unknown"));
  EXPECT_TRUE(base::is(wrong.error(), transport::ErrUnauthorized)) << wrong.error().message();

  const std::string log = srv.log();
  EXPECT_NE(log.find("msg=\"tunnel registered\" subdomain=named-app url=http://named-app.localhost:"), std::string::npos)
      << log;
  for (const char* code : {"forbidden", "unsupported_version", "client_deprecated", "invalid_subdomain",
                           "subdomain_taken", "tunnel_limit"}) {
    EXPECT_NE(log.find(std::string("msg=\"connect refused\" remote=127.0.0.1:")), std::string::npos);
    EXPECT_NE(log.find(std::string(" code=") + code + " "), std::string::npos) << code;
  }
}

TEST(ServerE2E, ReconnectTakesOverAndClosedTunnelsGoAtOnce) {
  ServerProcess srv({.tokens = {"tok-a", "tok-b"}});
  auto stale = std::make_unique<TunnelClient>(tunnel(srv, "tok-a", "keep"));
  ASSERT_TRUE(stale->online());

  TunnelOptions again = tunnel(srv, "tok-a", "keep");
  again.streams = TunnelOptions::Streams::kCapture;
  TunnelClient fresh(again);
  ASSERT_TRUE(fresh.online()) << fresh.reply().Code << " " << fresh.reply().Message;
  EXPECT_EQ(fresh.reply().Subdomain, "keep");
  EXPECT_TRUE(stale->wait_closed(5));  // the stale session is closed by the server

  TunnelClient other(tunnel(srv, "tok-b", "keep"));
  EXPECT_EQ(other.reply().Code, "subdomain_taken");

  // Public traffic reaches the new tunnel.
  Conn c(srv.port());
  const std::string req = get_request(srv.tunnel_host("keep"));
  ASSERT_TRUE(c.send(req));
  EXPECT_TRUE(fresh.wait_captured(req.size(), 5));
  EXPECT_EQ(fresh.captured(), req);
  EXPECT_TRUE(eventually([&] { return srv.log().find("reason=\"replaced by a new connection\"") != std::string::npos; }));

  // The tunnel goes the moment its client does.
  fresh.close();
  ASSERT_TRUE(fresh.wait_closed(5));
  EXPECT_TRUE(eventually([&] {
    return curl_tunnel(srv, "keep").out.find("HTTP/1.1 404") != std::string::npos;
  }, 3));
  EXPECT_TRUE(c.read_all(5).find("502") != std::string::npos || c.eof());
}

// --- public traffic --------------------------------------------------------------------------

// One public connection through an echoing tunnel: data goes out in pieces while the echo
// is read, so flow control is exercised both ways. (Coroutine parameters, not lambda
// captures: they live in the coroutine's own frame.)
boost::asio::awaitable<void> write_pieces(boost::asio::ip::tcp::socket& s, const std::string& data) {
  namespace asio = boost::asio;
  for (std::size_t pos = 0; pos < data.size(); pos += 7001) {
    auto [ec, n] = co_await asio::async_write(
        s, asio::buffer(data.data() + pos, std::min<std::size_t>(7001, data.size() - pos)),
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

boost::asio::awaitable<void> echo_roundtrip(std::uint16_t port, std::string data, int i, int& good,
                                            std::vector<std::string>& failures) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    failures.push_back("connect " + std::to_string(i));
    co_return;
  }
  asio::co_spawn(ex, write_pieces(s, data), asio::detached);
  std::string got(data.size(), '\0');
  auto [rec, n] = co_await asio::async_read(s, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
  if (rec || got != data) {
    failures.push_back("connection " + std::to_string(i) + ": " + rec.message());
  } else {
    ++good;
  }
  // The whole echo arrives only after the writer's last piece, so s and data outlive it; on a
  // failure the writer's pending write ends with s and touches nothing after.
}

TEST(ServerE2E, ManyConcurrentConnectionsThroughOneTunnelKeepTheirBytes) {
  ServerProcess srv;
  TunnelClient echo(tunnel(srv, "test-token", "echo"));
  ASSERT_TRUE(echo.online());

  constexpr int kConns = 48;
  boost::asio::io_context io;
  int good = 0;
  std::vector<std::string> failures;
  std::mt19937 rng(42);
  for (int i = 0; i < kConns; ++i) {
    // Each connection: a request head, then a body of its own size and bytes; the tunnel echoes
    // everything, head included.
    const std::size_t body = 1 + rng() % (i % 8 == 0 ? 2'000'000 : 60'000);
    std::string data = "POST /" + std::to_string(i) + " HTTP/1.1\r\nHost: " + srv.tunnel_host("echo") +
                       "\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
    for (std::size_t k = 0; k < body; ++k) data += static_cast<char>(rng());
    boost::asio::co_spawn(io, echo_roundtrip(srv.port(), std::move(data), i, good, failures), boost::asio::detached);
  }
  io.run_for(std::chrono::seconds(90));
  EXPECT_EQ(good, kConns);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(echo.streams_seen(), static_cast<std::size_t>(kConns));
}

TEST(ServerE2E, HostRewriteOnAKeepAliveConnection) {
  ServerProcess srv;
  TunnelOptions o = tunnel(srv, "test-token", "rewrite");
  o.reg.HostHeader = "internal.test:3000";
  o.streams = TunnelOptions::Streams::kCapture;
  TunnelClient cap(o);
  ASSERT_TRUE(cap.online());

  // The Host routes in any letter case and with a port; every request of the connection is
  // rewritten, bodies and pipelining stay as they were.
  const std::string pub = "REWRITE.LocalHost:" + std::to_string(srv.port());
  const std::string chunked = "PUT /upload HTTP/1.1\r\nHost: " + pub + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              "4\r\nHost\r\n19;x=y\r\n: not-a-header\r\n\r\nGET / H\r\n0\r\n\r\n";
  const std::string plain = "POST /form HTTP/1.1\r\nhost: " + pub + "\r\nContent-Length: 5\r\n\r\nab\r\nc";
  const std::string last = "GET /last HTTP/1.1\r\nX-Before: 1\r\nHOST: " + pub + "\r\nX-After: 2\r\n\r\n";
  const std::string want =
      "PUT /upload HTTP/1.1\r\nHost: internal.test:3000\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nHost\r\n19;x=y\r\n: not-a-header\r\n\r\nGET / H\r\n0\r\n\r\n"
      "POST /form HTTP/1.1\r\nHost: internal.test:3000\r\nContent-Length: 5\r\n\r\nab\r\nc"
      "GET /last HTTP/1.1\r\nX-Before: 1\r\nHost: internal.test:3000\r\nX-After: 2\r\n\r\n";

  Conn c(srv.port());
  const std::string all = chunked + plain + last;
  // In uneven pieces, with pauses, so heads and chunks arrive split.
  for (std::size_t pos = 0; pos < all.size(); pos += 13) {
    ASSERT_TRUE(c.send(std::string_view(all).substr(pos, 13)));
    if (pos % 39 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(cap.wait_captured(want.size(), 5)) << cap.captured();
  EXPECT_EQ(cap.captured(), want);
  EXPECT_EQ(cap.streams_seen(), 1u);  // one stream for the whole connection
}

TEST(ServerE2E, WebSocketUpgradeThroughTheTunnel) {
  testkit::TempDir dir;
  testkit::write_file(dir.file("echo_server.py"), R"(
import asyncio, sys, websockets
async def echo(ws, path=None):
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), max_size=None):
        print("ready", flush=True)
        await asyncio.Future()
asyncio.run(main())
)");
  testkit::write_file(dir.file("client.py"), R"(
import asyncio, os, sys, websockets
async def main(uri, port):
    async with websockets.connect(uri, host="127.0.0.1", port=port, max_size=None) as ws:
        await ws.send("hello through the tunnel")
        assert await ws.recv() == "hello through the tunnel"
        blob = os.urandom(700000)
        await ws.send(blob)
        assert await ws.recv() == blob
        for i in range(50):
            await ws.send(str(i))
        for i in range(50):
            assert await ws.recv() == str(i)
    print("ok")
asyncio.run(main(sys.argv[1], int(sys.argv[2])))
)");
  const std::uint16_t local_port = testkit::free_port();
  testkit::BackgroundProcess local({"/usr/bin/python3", dir.file("echo_server.py"), std::to_string(local_port)},
                                   dir.file("local.log"));
  ASSERT_TRUE(testkit::wait_for_port(local_port, 15)) << local.log();

  ServerProcess srv;
  TunnelOptions o = tunnel(srv, "test-token", "wsapp");
  o.streams = TunnelOptions::Streams::kForward;
  o.forward_to = "127.0.0.1:" + std::to_string(local_port);
  TunnelClient fwd(o);
  ASSERT_TRUE(fwd.online());

  auto r = testkit::run({"/usr/bin/python3", dir.file("client.py"), "ws://" + srv.tunnel_host("wsapp") + "/chat",
                         std::to_string(srv.port())},
                        {.timeout_s = 60});
  EXPECT_EQ(r.status, 0) << r.out << r.err << srv.log();
  EXPECT_EQ(r.out, "ok\n");
}

TEST(ServerE2E, TunnelThatDoesNotAnswerGives502) {
  ServerProcess srv;
  // Forwarding to a port where nothing listens: the client closes each stream unanswered.
  TunnelOptions o = tunnel(srv, "test-token", "down");
  o.streams = TunnelOptions::Streams::kForward;
  o.forward_to = "127.0.0.1:" + std::to_string(testkit::free_port());
  TunnelClient fwd(o);
  ASSERT_TRUE(fwd.online());
  auto r = curl_tunnel(srv, "down");
  EXPECT_NE(r.out.find("HTTP/1.1 502 Bad Gateway"), std::string::npos) << r.out << r.err;
}

// --- shutdown ---------------------------------------------------------------------------------

TEST(ServerE2E, SigtermSendsGoAwayLetsConnectionsFinishAndExitsZero) {
  ServerProcess srv({.args = {"--shutdown-grace", "2s"}});
  TunnelClient echo(tunnel(srv, "test-token", "live"));
  ASSERT_TRUE(echo.online());
  Conn c(srv.port());
  const std::string req = get_request(srv.tunnel_host("live"));
  ASSERT_TRUE(c.send(req));
  ASSERT_EQ(c.read(req.size()), req);

  const auto t0 = Clock::now();
  srv.process().signal(SIGTERM);
  // GOAWAY: the client may open no more streams; its session is still up.
  EXPECT_TRUE(eventually([&] { return base::is(echo.try_open(), mux::ErrRemoteGoAway); }, 3)) << srv.log();
  EXPECT_FALSE(echo.closed());
  // The listener is closed, the open connection still works during the grace period.
  EXPECT_TRUE(eventually([&] { return !Conn(srv.port()).connected(); }, 2));
  ASSERT_TRUE(c.send("more bytes"));
  EXPECT_EQ(c.read(10), "more bytes");

  EXPECT_EQ(srv.process().wait_exit(10), 0) << srv.log();
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1900));  // the grace period was given
  EXPECT_TRUE(echo.wait_closed(5));
  c.read_all(2);
  EXPECT_TRUE(c.eof());
  const std::string log = srv.log();
  EXPECT_NE(log.find("msg=\"shutting down\" tunnels=1 connections=1"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"tunnel closed\" subdomain=live"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=stopped"), std::string::npos) << log;
}

// --- bad input ----------------------------------------------------------------------------------

TEST(ServerE2E, BadPublicInputIsRefusedAndOthersCarryOn) {
  ServerProcess srv({.args = {"--head-timeout", "1s"}});
  TunnelClient echo(tunnel(srv, "test-token", "steady"));
  ASSERT_TRUE(echo.online());
  // A connection that keeps working through all of this.
  Conn steady(srv.port());
  const std::string req = get_request(srv.tunnel_host("steady"));
  ASSERT_TRUE(steady.send(req));
  ASSERT_EQ(steady.read(req.size()), req);

  struct Case {
    const char* what;
    std::string bytes;
    const char* answer;  // the status line expected, or "" for a plain close
  };
  std::string huge = "GET / HTTP/1.1\r\nHost: steady.localhost\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"garbage", std::string("\x00\x01\x02 garbage \r\n\r\n", 16) + std::string(100, '\xff'), "HTTP/1.1 400 Bad Request"},
      {"TLS on a plain listener", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), ""},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"1 MB header", huge, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"silence", "", ""},  // closed after --head-timeout
      {"half a head", "GET / HTTP/1.1\r\nHost: steady.loc", ""},
  };
  for (const auto& c : cases) {
    Conn bad(srv.port());
    ASSERT_TRUE(bad.connected());
    bad.send(c.bytes);  // the server may close before all of it is taken
    const std::string got = bad.read_all(8);
    EXPECT_TRUE(bad.eof()) << c.what << ": not closed";
    EXPECT_TRUE(got.starts_with(c.answer)) << c.what << ": " << got.substr(0, 200);
  }
  ASSERT_TRUE(steady.send("still here"));
  EXPECT_EQ(steady.read(10), "still here");
  auto health = curl({srv.base_url() + "/healthz"});
  EXPECT_EQ(health.out, "ok\n");
}

TEST(ServerE2E, MisbehavingTunnelClientsHurtOnlyThemselves) {
  ServerProcess srv({.args = {"--register-timeout", "1s"}});
  TunnelClient good(tunnel(srv, "test-token", "good"));
  ASSERT_TRUE(good.online());

  // A register line past the 64 KiB limit is refused.
  TunnelOptions big = tunnel(srv, "test-token");
  big.raw_register = std::string(70000, 'x') + "\n";
  TunnelClient huge(big);
  ASSERT_FALSE(huge.error()) << huge.error().message();
  EXPECT_EQ(huge.reply().Code, "bad_request");
  EXPECT_NE(huge.reply().Message.find("protocol: message too large"), std::string::npos) << huge.reply().Message;
  EXPECT_TRUE(huge.wait_closed(5));

  // A client that never registers is dropped after --register-timeout.
  TunnelOptions mute = tunnel(srv, "test-token");
  mute.raw_register = "{";  // no newline ever follows
  mute.timeout_s = 5;
  const auto t0 = Clock::now();
  TunnelClient silent(mute);
  EXPECT_TRUE(silent.wait_closed(5));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));

  // Streams the server did not ask for are reset; the tunnel itself goes on.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(base::is(good.open_and_write(std::string(1000, 'y')), mux::ErrConnectionReset)) << i;
  }
  // A tunnel that accepts nothing holds up only its own public connections.
  TunnelOptions stuck_opts = tunnel(srv, "test-token", "stuck");
  stuck_opts.streams = TunnelOptions::Streams::kIgnore;
  TunnelClient stuck(stuck_opts);
  ASSERT_TRUE(stuck.online());
  Conn waiting(srv.port());
  ASSERT_TRUE(waiting.send(get_request(srv.tunnel_host("stuck"))));

  Conn c(srv.port());
  const std::string req = get_request(srv.tunnel_host("good"));
  ASSERT_TRUE(c.send(req));
  EXPECT_EQ(c.read(req.size(), 5), req);
  EXPECT_FALSE(good.closed());
  EXPECT_EQ(waiting.read(1, 0.5), "");
  EXPECT_FALSE(waiting.eof());
}

}  // namespace
}  // namespace gorv
