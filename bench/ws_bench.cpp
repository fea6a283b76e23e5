// WebSocket benchmark: one multiplexed stream from the client to a server over the WebSocket on
// loopback TCP (without and with TLS), against raw TCP on loopback in the same run.
//
// The client writes (so its frames are masked, the direction where masking costs); client and
// server each run their own event loop on their own thread. Figures are the best of a few runs.
#include "base/context.hpp"
#include "mux/session.hpp"
#include "mux/socket_conn.hpp"
#include "transport/conn.hpp"
#include "transport/dial.hpp"
#include "transport/ws_accept.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// GCC 12 misreads Asio's coroutine frame allocation (its own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace gorv;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kTotal = std::size_t{512} << 20;  // 512 MiB per transfer
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kRuns = 5;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_ws: %s\n", what.c_str());
  std::exit(1);
}

double gbps(std::size_t bytes, double secs) { return static_cast<double>(bytes) * 8 / secs / 1e9; }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the whole process (both event loops), user and system.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Wall-clock and CPU seconds of a transfer, each the best of the runs.
struct Cost {
  double wall = 1e9;
  double cpu = 1e9;
  template <class F>
  void measure(F&& transfer) {
    const double c0 = cpu_seconds();
    wall = std::min(wall, transfer());
    cpu = std::min(cpu, cpu_seconds() - c0);
  }
};

// --- raw TCP -------------------------------------------------------------------------------

double raw_transfer() {
  asio::io_context ioc, ios;
  tcp::acceptor acc(ios, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  Clock::time_point start, end;
  asio::co_spawn(ios, [&]() -> awaitable<void> {
    auto [ec, sock] = co_await acc.async_accept(kNoThrow);
    if (ec) fail("raw accept");
    std::vector<char> buf(kChunk);
    for (std::size_t got = 0; got < kTotal;) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), kNoThrow);
      if (rec) fail("raw read");
      got += n;
    }
    end = Clock::now();
  }, asio::detached);
  asio::co_spawn(ioc, [&]() -> awaitable<void> {
    tcp::socket sock(ioc);
    auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kNoThrow);
    if (ec) fail("raw connect");
    std::vector<char> buf(kChunk, 'r');
    start = Clock::now();
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
      auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf), kNoThrow);
      if (wec) fail("raw write");
    }
  }, asio::detached);
  std::thread ts([&] { ios.run(); });
  ioc.run();
  ts.join();
  return seconds(end - start);
}

// --- one mux stream over the WebSocket -------------------------------------------------------

struct Tls {
  std::string cert, key;
};

// One mux stream over plain TCP (no WebSocket), over the WebSocket, or over the WebSocket with
// TLS.
enum class Link { kTcp, kWs, kWss };

double mux_transfer(Link link, const Tls* tls) {
  asio::io_context ioc, ios;
  tcp::acceptor acc(ios, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  std::shared_ptr<asio::ssl::context> server_tls;
  if (link == Link::kWss) {
    server_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    server_tls->use_certificate_chain_file(tls->cert);
    server_tls->use_private_key_file(tls->key, asio::ssl::context::pem);
  }
  Clock::time_point start, end;
  mux::SessionPtr server;
  asio::co_spawn(ios, [&]() -> awaitable<void> {
    auto [ec, sock] = co_await acc.async_accept(kNoThrow);
    if (ec) fail("accept");
    mux::Config cfg;
    cfg.enable_keepalive = false;
    if (link == Link::kTcp) {
      server = mux::Session::start(ios.get_executor(), std::make_unique<mux::SocketConn>(std::move(sock)), cfg,
                                   mux::Role::kServer);
    } else {
      auto conn = std::make_unique<transport::NetConn>(std::move(sock));
      if (server_tls) {
        conn->start_tls(server_tls);
        if (co_await conn->handshake(asio::ssl::stream_base::server)) fail("server TLS handshake");
      }
      auto [ws, werr] = co_await transport::accept_websocket(std::move(conn), nullptr);
      if (werr) fail("accept_websocket: " + werr.message());
      server = mux::Session::start(ios.get_executor(), std::move(ws.conn), cfg, mux::Role::kServer);
    }
    auto [s, aerr] = co_await server->accept();
    if (aerr) fail("mux accept: " + aerr.message());
    std::vector<char> buf(kChunk);
    std::size_t got = 0;
    for (;;) {
      auto [n, rerr] = co_await s->read_some(asio::buffer(buf));
      got += n;
      if (rerr) break;
    }
    end = Clock::now();
    if (got != kTotal) fail("short transfer");
    server->close();
  }, asio::detached);

  mux::SessionPtr client;
  asio::co_spawn(ioc, [&]() -> awaitable<void> {
    if (link == Link::kTcp) {
      tcp::socket sock(ioc);
      auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kNoThrow);
      if (cec) fail("connect");
      mux::Config cfg;
      cfg.enable_keepalive = false;
      client = mux::Session::start(ioc.get_executor(), std::make_unique<mux::SocketConn>(std::move(sock)), cfg,
                                   mux::Role::kClient);
    } else {
      auto http = std::make_shared<transport::HttpClient>();
      http->use_env_proxy = false;
      http->verify_tls = false;  // throughput does not depend on it
      const std::string url =
          std::string(link == Link::kWss ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + "/_connect";
      auto [sess, err] = co_await transport::Dial(base::Context::make(), url, "bench", http, nullptr);
      if (err) fail("Dial: " + err.message());
      client = sess;
    }
    auto [s, oerr] = co_await client->open();
    if (oerr) fail("mux open: " + oerr.message());
    std::vector<char> buf(kChunk, 'w');
    start = Clock::now();
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
      auto [n, werr] = co_await s->write(asio::buffer(buf));
      if (werr) fail("mux write: " + werr.message());
    }
    co_await s->close();
    co_await client->wait_closed();  // the server closes once it has read everything
  }, asio::detached);
  std::thread ts([&] { ios.run(); });
  ioc.run();
  ts.join();
  return seconds(end - start);
}

Tls make_cert(const std::string& dir) {
  Tls t{dir + "/cert.pem", dir + "/key.pem"};
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                          "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
                          t.key + " -out " + t.cert + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) fail("openssl could not make a certificate");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument (raw, tcp, ws or wss) runs only that transfer, once: for profiling.
  const std::string only = argc > 1 ? argv[1] : "";
  std::string dir = (std::filesystem::temp_directory_path() / "gorv-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) fail("mkdtemp");
  const Tls tls = make_cert(dir);

  // Rounds interleave the transfers so that all see the same load on a shared machine. CPU time
  // is reported too: unlike wall-clock time it hardly depends on what else runs.
  Cost raw, mux_tcp, ws, wss;
  if (!only.empty()) {
    const double t = only == "raw"   ? raw_transfer()
                     : only == "tcp" ? mux_transfer(Link::kTcp, nullptr)
                     : only == "ws"  ? mux_transfer(Link::kWs, nullptr)
                                     : mux_transfer(Link::kWss, &tls);
    std::printf("%s: %.2f Gbit/s\n", only.c_str(), gbps(kTotal, t));
    std::filesystem::remove_all(dir);
    return 0;
  }
  for (int i = 0; i < kRuns; ++i) {
    raw.measure(raw_transfer);
    mux_tcp.measure([] { return mux_transfer(Link::kTcp, nullptr); });
    ws.measure([] { return mux_transfer(Link::kWs, nullptr); });
    wss.measure([&] { return mux_transfer(Link::kWss, &tls); });
  }
  std::filesystem::remove_all(dir);

  std::printf("ws benchmark: 512 MiB per transfer in %zu KiB writes, loopback TCP, client writing,\n"
              "best of %d interleaved runs\n",
              kChunk / 1024, kRuns);
  auto line = [](const char* name, const Cost& c) {
    std::printf("%-26s %8.2f Gbit/s   %6.2f CPU s/GiB\n", name, gbps(kTotal, c.wall),
                c.cpu / (static_cast<double>(kTotal) / (1 << 30)));
  };
  line("raw TCP", raw);
  line("mux stream over raw TCP", mux_tcp);
  line("mux stream over WebSocket", ws);
  line("  the same over TLS", wss);
  std::printf("\nws_stream_gbps=%.2f\n", gbps(kTotal, ws.wall));
  std::printf("ws_vs_raw_ratio=%.3f\n", raw.wall / ws.wall);
  std::printf("wss_stream_gbps=%.2f\n", gbps(kTotal, wss.wall));
  std::printf("ws_vs_raw_cpu_ratio=%.3f\n", raw.cpu / ws.cpu);
  std::printf("ws_vs_mux_tcp_cpu_ratio=%.3f\n", mux_tcp.cpu / ws.cpu);
  return 0;
}
