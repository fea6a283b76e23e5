// gorv http as a user runs it: the built gorv against a real gorv-server on loopback, a local
// web and WebSocket service (peers.py), curl, raw sockets and Python WebSocket clients as the
// public side, and tmux for the terminal.
#include "testkit/background.hpp"
#include "testkit/server_process.hpp"
#include "testkit/testkit.hpp"
#include "testkit/tls_certs.hpp"
#include "testkit/tmux.hpp"
#include "testkit/tunnel_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

// GCC 12 misreads Asio's coroutine frame allocation here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::ServerProcess;
using testkit::ServerProcessOptions;
using testkit::TempDir;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const char* const kPython = "/usr/bin/python3";

std::string peersScript() { return testkit::source_dir() + "/tests/e2e/peers.py"; }

using testkit::wait_until;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The environment of a user without a token, server or configuration file of their own.
std::map<std::string, std::optional<std::string>> cleanEnv(const TempDir& home) {
  return {{"HOME", home.path()},
          {"XDG_CONFIG_HOME", home.file("xdg")},
          {"GORV_TOKEN", std::nullopt},
          {"GORV_SERVER", std::nullopt},
          {"NO_COLOR", std::nullopt},
          {"HTTP_PROXY", std::nullopt},
          {"http_proxy", std::nullopt},
          {"HTTPS_PROXY", std::nullopt},
          {"https_proxy", std::nullopt}};
}

// The local services of peers.py.
class LocalService {
 public:
  explicit LocalService(const TempDir& dir) : http_port(testkit::free_port()), ws_port(testkit::free_port()) {
    proc_ = std::make_unique<testkit::BackgroundProcess>(
        std::vector<std::string>{kPython, peersScript(), "serve", std::to_string(http_port), std::to_string(ws_port)},
        dir.file("peers.log"));
    if (!testkit::wait_for_text(dir.file("peers.log"), "ready", 20)) {
      throw std::runtime_error("local service did not start: " + proc_->log());
    }
  }
  const std::uint16_t http_port;
  const std::uint16_t ws_port;

 private:
  std::unique_ptr<testkit::BackgroundProcess> proc_;
};

// gorv http in the background: standard output to one file (plain mode), standard error to
// another.
class GorvHTTP {
 public:
  GorvHTTP(const TempDir& dir, const std::vector<std::string>& args,
           std::map<std::string, std::optional<std::string>> env = {})
      : out_(dir.file("gorv-" + std::to_string(++serial_) + ".out")), err_(out_ + ".err") {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + err_ + "'", testkit::program("gorv"),
                                     "http"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto full = cleanEnv(dir);
    for (auto& [k, v] : env) full[k] = v;
    proc_ = std::make_unique<testkit::BackgroundProcess>(argv, out_, full);
  }
  std::string out() const { return testkit::read_file(out_); }
  std::string err() const { return std::filesystem::exists(err_) ? testkit::read_file(err_) : std::string(); }
  bool waitOut(const std::string& text, std::size_t times = 1, std::chrono::milliseconds limit = 30s) const {
    return wait_until([&] { return count(out(), text) >= times; }, limit);
  }
  // The public URL of the latest banner.
  std::string publicURL() const {
    const std::string o = out();
    const std::string key = "Public Ingress:   ";
    const auto at = o.rfind(key);
    if (at == std::string::npos) return {};
    return o.substr(at + key.size(), o.find('\n', at) - at - key.size());
  }
  // Ctrl+C; the exit status (-1 when it did not end within the limit).
  int interrupt(double limit_s = 15) {
    proc_->signal(SIGINT);
    return proc_->wait_exit(limit_s);
  }
  int waitExit(double limit_s) { return proc_->wait_exit(limit_s); }

 private:
  static inline int serial_ = 0;
  std::string out_, err_;
  std::unique_ptr<testkit::BackgroundProcess> proc_;
};

// The tunnel name of a public URL "http://NAME.localhost:PORT".
std::string tunnelName(const std::string& url) {
  const auto start = url.find("://") + 3;
  return url.substr(start, url.find('.', start) - start);
}

testkit::ProcessResult curlTunnel(const ServerProcess& srv, const std::string& name, const std::string& path,
                                  std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "120"};
  for (const auto& a : srv.curl_resolve(name)) args.push_back(a);
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://" + srv.tunnel_host(name) + path);
  return testkit::run(args, {.timeout_s = 150});
}

// A tunnel online against srv for the local port, with the given extra flags.
struct Tunnel {
  Tunnel(const TempDir& dir, const ServerProcess& srv, std::uint16_t localPort, std::vector<std::string> flags = {})
      : gorv(dir, [&] {
          std::vector<std::string> a = {std::to_string(localPort), "--server", srv.base_url(), "--token",
                                        "test-token"};
          a.insert(a.end(), flags.begin(), flags.end());
          return a;
        }()) {
    if (!gorv.waitOut("Public Ingress:")) {
      throw std::runtime_error("tunnel did not come online:\n" + gorv.out() + gorv.err());
    }
    name = tunnelName(gorv.publicURL());
  }
  GorvHTTP gorv;
  std::string name;
};

TEST(GorvHTTP, PlainModeStartLineBannerRowsAndHostRewrite) {
  TempDir dir;
  ServerProcess srv;
  LocalService local(dir);
  // The shorthand given last wins over --subdomain.
  Tunnel t(dir, srv, local.http_port, {"--subdomain", "first", "--host-header", "rewritten.test", "-s", "demo"});
  ASSERT_EQ(t.name, "demo");
  EXPECT_EQ(t.gorv.publicURL(), "http://" + srv.tunnel_host("demo"));

  auto r = curlTunnel(srv, "demo", "/hello");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello from the local service\n");
  // The local service sees the Host header that the tunnel asked for.
  r = curlTunnel(srv, "demo", "/host");
  EXPECT_EQ(r.out, "rewritten.test");
  ASSERT_TRUE(t.gorv.waitOut("/hello")) << t.gorv.out();

  EXPECT_EQ(t.gorv.interrupt(), 0);
  const std::string out = t.gorv.out();
  const std::string base = srv.base_url();
  EXPECT_EQ(out.rfind("gorv v0.2.0  connecting to " + base + "\n", 0), 0u) << out;
  std::istringstream lines(out);
  std::vector<std::string> l;
  for (std::string s; std::getline(lines, s);) l.push_back(s);
  ASSERT_GE(l.size(), 10u) << out;
  EXPECT_EQ(l[1].substr(8), "  connecting to ws://127.0.0.1:" + std::to_string(srv.port()) + "/_connect");
  EXPECT_EQ(l[2], "Session Status:   Online");
  EXPECT_EQ(l[3], "Public Ingress:   http://" + srv.tunnel_host("demo"));
  EXPECT_EQ(l[4], "Local Target:     http://localhost:" + std::to_string(local.http_port));
  EXPECT_EQ(l[5], "");
  EXPECT_EQ(l[6], std::string(72, '-'));
  EXPECT_EQ(l[7], "Live Ingress Stream (Recent 10)");
  EXPECT_EQ(l[8], "");
  // One row per connection: "GET     /hello ... 200 OK ..."
  EXPECT_EQ(count(out, "\nGET     /hello "), 1u) << out;
  EXPECT_EQ(count(out, "\nGET     /host "), 1u) << out;
  EXPECT_EQ(count(out, " 200 OK "), 2u) << out;
  EXPECT_EQ(out.find('\033'), std::string::npos) << "no escape sequences in plain mode";
  EXPECT_EQ(t.gorv.err(), "") << "nothing at the default log level";
}

TEST(GorvHTTP, LargeDownloadArrivesIntact) {
  TempDir dir;
  ServerProcess srv;
  LocalService local(dir);
  Tunnel t(dir, srv, local.http_port);
  const std::string file = dir.file("big.bin");
  const auto r = curlTunnel(srv, t.name, "/big?mib=256", {"-o", file, "-w", "%{http_code} %{size_download}"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200 268435456");
  const auto want = curlTunnel(srv, t.name, "/big.sha256?mib=256");
  const auto got = testkit::run({"/usr/bin/sha256sum", file});
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(got.out.substr(0, 64), want.out);
  std::filesystem::remove(file);
  EXPECT_EQ(t.gorv.interrupt(), 0);
}

// One public connection: connect, wait until every other one is connected too, send a request,
// read the answer to its end.
asio::awaitable<void> publicFetch(std::uint16_t port, std::string request, int total, int* connected,
                                  std::string* answer) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [cerr] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (cerr) co_return;
  ++*connected;
  asio::steady_timer wait(ex);
  for (int i = 0; i < 2000 && *connected < total; ++i) {
    wait.expires_after(10ms);
    co_await wait.async_wait(kTuple);
  }
  auto [werr, wn] = co_await asio::async_write(s, asio::buffer(request), kTuple);
  if (werr) co_return;
  char buf[16384];
  for (;;) {
    auto [rerr, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    answer->append(buf, n);
    if (rerr) co_return;
  }
}

TEST(GorvHTTP, TwoHundredConcurrentPublicConnectionsAreEachAnsweredIntact) {
  TempDir dir;
  ServerProcess srv;
  LocalService local(dir);
  Tunnel t(dir, srv, local.http_port);

  constexpr int kConns = 200;
  asio::io_context io;
  int connected = 0;
  std::vector<std::string> answers(kConns);
  for (int i = 0; i < kConns; ++i) {
    const std::string req = "GET /blob/" + std::to_string(i) + " HTTP/1.1\r\nHost: " + srv.tunnel_host(t.name) +
                            "\r\nConnection: close\r\n\r\n";
    asio::co_spawn(io, publicFetch(srv.port(), req, kConns, &connected, &answers[i]), asio::detached);
  }
  io.run_for(120s);
  EXPECT_EQ(connected, kConns);
  int intact = 0;
  for (int i = 0; i < kConns; ++i) {
    std::string body;
    for (int k = 0; k < 2000; ++k) body += "blob " + std::to_string(i) + "\n";
    const auto& a = answers[i];
    const auto head_end = a.find("\r\n\r\n");
    const bool ok = a.rfind("HTTP/1.1 200 ", 0) == 0 && head_end != std::string::npos && a.substr(head_end + 4) == body;
    if (ok) ++intact;
    EXPECT_TRUE(ok) << "connection " << i << ": " << a.substr(0, 200);
  }
  EXPECT_EQ(intact, kConns);
  ASSERT_TRUE(t.gorv.waitOut(" 200 OK ", 10)) << t.gorv.out();
  EXPECT_EQ(t.gorv.interrupt(), 0);
}

TEST(GorvHTTP, WebSocketEchoThroughTheTunnel) {
  TempDir dir;
  ServerProcess srv;
  LocalService local(dir);
  Tunnel t(dir, srv, local.ws_port);
  const auto r = testkit::run(
      {kPython, peersScript(), "ws-echo", "ws://" + srv.tunnel_host(t.name) + "/echo", std::to_string(srv.port())},
      {.timeout_s = 60});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "echo ok\n") << r.err;
  // The upgrade shows as a row once the WebSocket is closed.
  EXPECT_TRUE(t.gorv.waitOut(" 101 Switching Protocols")) << t.gorv.out();
  EXPECT_EQ(t.gorv.interrupt(), 0);
}

TEST(GorvHTTP, ReconnectsAfterTheServerRestartsAndGetsItsSubdomainBack) {
  TempDir dir;
  LocalService local(dir);
  auto srv = std::make_unique<ServerProcess>();
  const std::uint16_t port = srv->port();
  GorvHTTP gorv(dir, {std::to_string(local.http_port), "--server", srv->base_url(), "--token", "test-token"});
  ASSERT_TRUE(gorv.waitOut("Public Ingress:")) << gorv.out() << gorv.err();
  const std::string url = gorv.publicURL();
  const std::string name = tunnelName(url);

  // The server dies without a word; gorv notices, says so, and keeps trying.
  srv->process().signal(SIGKILL);
  ASSERT_NE(srv->process().wait_exit(10), -1);
  srv.reset();
  ASSERT_TRUE(gorv.waitOut("  disconnected (connection to server lost), reconnecting in ")) << gorv.out();
  ASSERT_TRUE(gorv.waitOut("  connecting to ws://", 2)) << gorv.out();

  ServerProcessOptions again;
  again.port = port;
  srv = std::make_unique<ServerProcess>(again);
  ASSERT_TRUE(gorv.waitOut("Public Ingress:", 2, 60s)) << gorv.out();
  EXPECT_EQ(gorv.publicURL(), url) << "the subdomain held before is asked for again";
  const auto r = curlTunnel(*srv, name, "/hello");
  EXPECT_EQ(r.out, "hello from the local service\n") << r.err;

  EXPECT_EQ(gorv.interrupt(), 0);
  const std::string err = gorv.err();
  EXPECT_NE(err.find("level=WARN msg=disconnected err=\"connection to server lost\" retry_in="), std::string::npos)
      << err;
  EXPECT_EQ(err.find("gorv:"), std::string::npos) << err;
}

TEST(GorvHTTP, FatalRefusalsEndWithStatusOneAndTheUsersWording) {
  TempDir dir;
  ServerProcessOptions so;
  so.tokens = {"test-token", "other-token"};
  ServerProcess srv(so);
  LocalService local(dir);
  // A tunnel of another token holds the subdomain (the same token would take it over).
  testkit::TunnelOptions holder_opts;
  holder_opts.url = srv.connect_url();
  holder_opts.token = "other-token";
  holder_opts.reg.Subdomain = "taken";
  testkit::TunnelClient holder(holder_opts);
  ASSERT_TRUE(holder.online()) << holder.error().message();

  const std::string target = std::to_string(local.http_port);
  struct Case {
    std::vector<std::string> args;
    std::string wantErrTail;
    std::string wantOut;
  };
  const std::vector<Case> cases = {
      {{target, "--server", srv.base_url(), "--token", "test-token", "-s", "taken"},
       "gorv: subdomain \"taken\" is taken (subdomain_taken)\n",
       "  offline: subdomain_taken: subdomain \"taken\" is taken\n"},
      {{target, "--server", srv.base_url(), "--token", "wrong"},
       "gorv: the server rejected the token; check --token, $GORV_TOKEN or run 'gorv login <token>'\n",
       "  offline: transport: unauthorized\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testkit::program("gorv"), "http"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testkit::run(argv, {.env = cleanEnv(dir), .timeout_s = 30});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, c.wantErrTail);
    EXPECT_NE(r.out.find(c.wantOut), std::string::npos) << r.out;
  }
}

// Where the token and the server come from: flag, then environment, then configuration file.
// The disabled token "off" is refused at once (forbidden), the unknown "wrong" at the upgrade,
// and a dead server never answers: each outcome shows which value was used.
TEST(GorvHTTP, TokenAndServerPrecedence) {
  TempDir dir;
  ServerProcessOptions so;
  so.tokens = {"test-token", "!off"};
  ServerProcess srv(so);
  const std::string live = srv.base_url();
  const std::string dead = "http://127.0.0.1:" + std::to_string(testkit::free_port());
  const std::string forbidden = "gorv: this token has been disabled (forbidden)\n";
  const std::string rejected =
      "gorv: the server rejected the token; check --token, $GORV_TOKEN or run 'gorv login <token>'\n";
  const std::string config = dir.file("config.yaml");

  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::map<std::string, std::optional<std::string>> env;
    std::string file;  // configuration file text
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty token flag falls through to the environment", {"--token", "", "--server", live},
       {{"GORV_TOKEN", "off"}}, "token: wrong\n", forbidden},
      {"token flag beats the environment", {"--token", "off", "--server", live}, {{"GORV_TOKEN", "wrong"}}, "",
       forbidden},
      {"environment token beats the file", {"--server", live}, {{"GORV_TOKEN", "wrong"}}, "token: off\n", rejected},
      {"file token when nothing else", {"--server", live}, {}, "token: off\n", forbidden},
      {"environment server beats the file", {"--token", "off"}, {{"GORV_SERVER", live}},
       "server: " + dead + "\n", forbidden},
      {"server flag beats the environment", {"--token", "off", "--server", live}, {{"GORV_SERVER", dead}}, "",
       forbidden},
      {"file server when nothing else", {}, {}, "server: " + live + "\ntoken: off\n", forbidden},
  };
  for (const auto& c : cases) {
    testkit::write_file(config, c.file);
    std::vector<std::string> argv = {testkit::program("gorv"), "http", "3000", "--config", config};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    auto env = cleanEnv(dir);
    for (const auto& [k, v] : c.env) env[k] = v;
    const auto r = testkit::run(argv, {.env = env, .timeout_s = 30});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, c.want) << c.name;
  }
}

TEST(GorvHTTP, InsecureSkipsTheCertificateCheckOfATLSServer) {
  TempDir dir;
  const auto certs = testkit::make_test_certs(dir.path(), {"DNS:localhost", "DNS:*.localhost", "IP:127.0.0.1"});
  ServerProcessOptions so;
  so.args = {"--tls-cert", certs.server_cert, "--tls-key", certs.server_key};
  ServerProcess srv(so);
  LocalService local(dir);
  const std::string server = "localhost:" + std::to_string(srv.port());  // a bare address means TLS
  const std::string target = std::to_string(local.http_port);

  // The test CA is not trusted: every attempt fails the certificate check and is retried.
  GorvHTTP strict(dir, {target, "--server", server, "--token", "test-token"});
  ASSERT_TRUE(strict.waitOut(", reconnecting in ")) << strict.out() << strict.err();
  EXPECT_EQ(strict.interrupt(), 0);
  EXPECT_NE(strict.out().find("  connecting to wss://" + server + "/_connect\n"), std::string::npos) << strict.out();
  EXPECT_NE(strict.err().find("certificate"), std::string::npos) << strict.err();

  GorvHTTP insecure(dir, {target, "--server", server, "--token", "test-token", "--insecure", "-s", "tls"});
  ASSERT_TRUE(insecure.waitOut("Public Ingress:")) << insecure.out() << insecure.err();
  EXPECT_EQ(insecure.publicURL(), "https://" + srv.tunnel_host("tls"));
  std::vector<std::string> args = {"/usr/bin/curl", "-sS", "-k", "--noproxy", "*", "--max-time", "30"};
  for (const auto& a : srv.curl_resolve("tls")) args.push_back(a);
  args.push_back(insecure.publicURL() + "/hello");
  const auto r = testkit::run(args);
  EXPECT_EQ(r.out, "hello from the local service\n") << r.err;
  EXPECT_EQ(insecure.interrupt(), 0);
}

// Ctrl+C while gorv waits to try again; the server address carries a password, which is shown
// and logged as xxxxx only.
TEST(GorvHTTP, InterruptDuringTheWaitBetweenAttemptsAndARedactedPassword) {
  TempDir dir;
  const std::uint16_t port = testkit::free_port();  // nothing listens here
  const std::string server = "http://user:s3cret@127.0.0.1:" + std::to_string(port);
  GorvHTTP gorv(dir, {"3000", "--server", server, "--token", "tok", "--log-level", "debug"});
  ASSERT_TRUE(gorv.waitOut(", reconnecting in ")) << gorv.out() << gorv.err();
  EXPECT_EQ(gorv.interrupt(5), 0);

  const std::string out = gorv.out();
  const std::string err = gorv.err();
  const std::string shown = "user:xxxxx@127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(out.rfind("gorv v0.2.0  connecting to http://" + shown + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("  connecting to ws://" + shown + "/_connect\n"), std::string::npos) << out;
  EXPECT_NE(err.find("level=WARN msg=disconnected err="), std::string::npos) << err;
  EXPECT_NE(err.find(shown), std::string::npos) << err;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  EXPECT_EQ(err.find("gorv:"), std::string::npos) << err;
}

// --- a real terminal ------------------------------------------------------------------------

TEST(GorvHTTP, DashboardInARealTerminalAndCtrlCGivesTheScreenBack) {
  ASSERT_TRUE(testkit::Tmux::available()) << "tmux is needed (scripts/setup installs it)";
  TempDir dir;
  ServerProcessOptions so;
  so.args = {"--latest-version", "v9.9.9"};
  ServerProcess srv(so);
  LocalService local(dir);
  testkit::Tmux tmux("e2e");
  const std::string status = dir.file("status");
  // The shell runs gorv and keeps its exit status; the token and server come from the
  // environment.
  const std::string command = "env -u NO_COLOR GORV_TOKEN=test-token GORV_SERVER=" + srv.base_url() +
                              " XDG_CONFIG_HOME=" + dir.file("xdg") + " TERM=xterm-256color PS1='PROMPT$ ' " +
                              "bash --norc --noprofile";
  ASSERT_TRUE(tmux.start(120, 30, command));
  ASSERT_TRUE(wait_until([&] { return tmux.capture().find("PROMPT$") != std::string::npos; }));
  tmux.type(testkit::program("gorv") + " http " + std::to_string(local.http_port) + " -s dash; echo $? > " + status);

  const std::string url = "http://" + srv.tunnel_host("dash");
  ASSERT_TRUE(wait_until([&] { return tmux.capture().find("Public Ingress:   " + url) != std::string::npos; }))
      << tmux.capture();
  const auto r = curlTunnel(srv, "dash", "/hello");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(wait_until([&] { return tmux.capture().find("GET     /hello") != std::string::npos; })) << tmux.capture();

  const std::string screen = tmux.capture();
  const std::string coloured = tmux.capture(true);
  const std::string artifacts = testkit::build_dir() + "/test-artifacts";
  std::filesystem::create_directories(artifacts);
  testkit::write_file(artifacts + "/gorv-http-dashboard.txt", coloured);
  EXPECT_EQ(tmux.format("#{alternate_on} #{cursor_flag}"), "1 0") << "alternate screen, cursor hidden";
  EXPECT_NE(screen.find("(update available: v9.9.9 - run 'gorv update')"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Session Status:   online"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Local Target:     http://localhost:" + std::to_string(local.http_port)), std::string::npos)
      << screen;
  EXPECT_NE(screen.find(" 200 OK "), std::string::npos) << screen;
  EXPECT_NE(coloured.find("\033[1m\033[32monline"), std::string::npos) << coloured;

  tmux.run({"send-keys", "-t", "s", "C-c"});
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(status) && testkit::read_file(status) == "0\n"; }))
      << (std::filesystem::exists(status) ? testkit::read_file(status) : "no status");
  EXPECT_EQ(tmux.format("#{alternate_on} #{cursor_flag}"), "0 1") << "normal screen, cursor shown";
  const std::string after = tmux.capture();
  EXPECT_EQ(after.find("Session Status"), std::string::npos) << after;
  EXPECT_NE(after.find(" -s dash; echo"), std::string::npos) << "the command line typed before is back:\n" << after;
}

}  // namespace
}  // namespace gorv
