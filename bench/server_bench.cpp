// Tunnel server figures, against a real gorv-server process:
//   server_public_conn_per_s  new public connections per second through one tunnel, each one
//                             request and its answer, then closed
//   server_idle_conn_bytes    growth of the server's resident memory per idle public
//                             connection, with 10,000 open through one tunnel
//
// The tunnel client runs in this process on a thread of its own and answers every stream
// straight away (it stands in for a local service that answers at once, so the figure is the
// server's, not the client's forwarding); the public clients run on another thread.
#include "mux/session.hpp"
#include "protocol/io.hpp"
#include "transport/dial.hpp"
#include "transport/http_client.hpp"

#include <boost/asio.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// GCC 12 misreads Asio's coroutine frame allocation (aligned_alloc paired with its own
// operator delete) in large coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern char** environ;

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace gorv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kIdleConns = 10000;
constexpr int kWarmConns = 200;
constexpr int kWorkers = 64;
constexpr auto kRateRun = 3s;
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// CPU time (user and system) the process has used so far, in seconds.
double cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The fields after the command name (which sits in parentheses and may hold blanks).
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_of(pid_t pid) {
  long pages = 0, resident = 0;
  std::ifstream("/proc/" + std::to_string(pid) + "/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void raise_fd_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// --- the server process ------------------------------------------------------------------

struct ServerProc {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string dir;

  bool start() {
    dir = std::filesystem::temp_directory_path() / ("gorv-bench-server-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/tokens") << "bench-token\n";
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "gorv-server";
    port = free_port();
    std::vector<std::string> args = {exe, "--listen", "127.0.0.1:" + std::to_string(port), "--tokens",
                                     dir + "/tokens", "--log-level", "warn"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    asio::io_context probe;
    for (int i = 0; i < 500; ++i) {
      tcp::socket s(probe);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ~ServerProc() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st = 0;
      waitpid(pid, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// --- the tunnel client ---------------------------------------------------------------------

// Answers each request head on the stream at once; keeps the stream until the server ends it.
asio::awaitable<void> answer(mux::StreamPtr s) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto [n, err] = co_await s->read_some(asio::buffer(buf));
    got.append(buf, n);
    std::size_t end;
    while ((end = got.find("\r\n\r\n")) != std::string::npos) {
      got.erase(0, end + 4);
      auto [w, werr] = co_await s->write(asio::buffer(kAnswer));
      if (werr) err = werr;
    }
    if (err) break;
  }
  co_await s->close();
}

asio::awaitable<void> accept_loop(mux::SessionPtr session) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [s, err] = co_await session->accept();
    if (err) co_return;
    asio::co_spawn(ex, answer(s), asio::detached);
  }
}

asio::awaitable<bool> start_tunnel(std::string url, mux::SessionPtr& out) {
  auto http = std::make_shared<transport::HttpClient>();
  http->use_env_proxy = false;
  auto [session, err] = co_await transport::Dial(base::Context::make(), url, "bench-token", http, nullptr);
  if (err) {
    std::fprintf(stderr, "dial: %s\n", err.message().c_str());
    co_return false;
  }
  auto [ctl, oerr] = co_await session->open();
  if (oerr) co_return false;
  protocol::Message reg{.Type = "register", .ProtocolVersion = 1, .Subdomain = "bench"};
  if (co_await protocol::Write(*ctl, reg)) co_return false;
  protocol::Reader reader(*ctl);
  auto [reply, rerr] = co_await reader.Read();
  if (rerr || reply.Type != "ack") {
    std::fprintf(stderr, "register: %s %s\n", rerr.message().c_str(), reply.Message.c_str());
    co_return false;
  }
  asio::co_spawn(co_await asio::this_coro::executor, accept_loop(session), asio::detached);
  out = session;
  co_return true;
}

// --- public clients ------------------------------------------------------------------------

std::string request(std::uint16_t port) {
  return "GET / HTTP/1.1\r\nHost: bench.localhost:" + std::to_string(port) + "\r\n\r\n";
}

// Connects, sends one request, reads the answer; the socket is left open.
asio::awaitable<bool> one_request(tcp::socket& s, std::uint16_t port, const std::string& req) {
  auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (cec) co_return false;
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(req), kTuple);
  if (wec) co_return false;
  std::string got(kAnswer.size(), '\0');
  auto [rec, r] = co_await asio::async_read(s, asio::buffer(got), kTuple);
  co_return !rec && got == kAnswer;
}

asio::awaitable<void> rate_worker(std::uint16_t port, Clock::time_point until, long& done, long& failed) {
  auto ex = co_await asio::this_coro::executor;
  const std::string req = request(port);
  while (Clock::now() < until) {
    tcp::socket s(ex);
    if (co_await one_request(s, port, req)) {
      ++done;
    } else {
      ++failed;
    }
  }
}

double conn_per_second(std::uint16_t port, pid_t server) {
  std::vector<double> runs;
  for (int run = 0; run < 3; ++run) {
    asio::io_context io;
    long done = 0, failed = 0;
    const double cpu0 = cpu_of(server);
    const auto t0 = Clock::now();
    for (int i = 0; i < kWorkers; ++i) asio::co_spawn(io, rate_worker(port, t0 + kRateRun, done, failed), asio::detached);
    io.run();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_of(server) - cpu0;
    std::printf("  run %d: %ld connections in %.2fs (%ld failed); server CPU %.2fs (%.0f%% of one core, %.0f us a connection)\n",
                run + 1, done, secs, failed, cpu, 100 * cpu / secs, done > 0 ? 1e6 * cpu / done : 0.0);
    runs.push_back(done / secs);
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

asio::awaitable<void> open_idle(std::uint16_t port, std::vector<tcp::socket>& keep, int from, int to, int step,
                                long& failed) {
  auto ex = co_await asio::this_coro::executor;
  const std::string req = request(port);
  for (int i = from; i < to; i += step) {
    tcp::socket s(ex);
    if (!co_await one_request(s, port, req)) {
      ++failed;
      continue;
    }
    keep[static_cast<std::size_t>(i)] = std::move(s);
  }
}

// Opens n idle connections (each after one request and answer) and keeps them in keep.
long open_many(std::uint16_t port, std::vector<tcp::socket>& keep, asio::io_context& io, int n) {
  const int from = static_cast<int>(keep.size());
  for (int i = 0; i < n; ++i) keep.emplace_back(io);
  long failed = 0;
  for (int w = 0; w < kWorkers; ++w) asio::co_spawn(io, open_idle(port, keep, from + w, from + n, kWorkers, failed), asio::detached);
  io.restart();
  io.run();
  return failed;
}

}  // namespace

int main() {
  raise_fd_limit();
  ServerProc server;
  if (!server.start()) {
    std::fprintf(stderr, "gorv-server did not start\n");
    return 1;
  }
  asio::io_context tunnel_io;
  auto guard = asio::make_work_guard(tunnel_io);
  mux::SessionPtr session;
  std::thread tunnel_thread([&] { tunnel_io.run(); });
  const bool online =
      asio::co_spawn(tunnel_io, start_tunnel("ws://127.0.0.1:" + std::to_string(server.port) + "/_connect", session),
                     asio::use_future)
          .get();
  if (!online) {
    guard.reset();
    tunnel_io.stop();
    tunnel_thread.join();
    return 1;
  }

  std::printf("server: public connections per second, %d clients, one tunnel\n", kWorkers);
  const double rate = conn_per_second(server.port, server.pid);

  std::printf("server: resident memory per idle public connection, %d open\n", kIdleConns);
  asio::io_context io;
  std::vector<tcp::socket> keep;
  long failed = open_many(server.port, keep, io, kWarmConns);
  std::this_thread::sleep_for(500ms);
  const long before = rss_of(server.pid);
  failed += open_many(server.port, keep, io, kIdleConns);
  std::this_thread::sleep_for(1s);  // let the last answers pass and the copies go idle
  const long after = rss_of(server.pid);
  std::printf("  server RSS %.1f MiB -> %.1f MiB (%ld connections failed)\n", before / 1048576.0, after / 1048576.0,
              failed);
  const double idle = static_cast<double>(after - before) / kIdleConns;
  keep.clear();

  asio::post(tunnel_io, [&] { session->close(); });
  guard.reset();
  tunnel_thread.join();

  std::printf("server_public_conn_per_s=%.0f\n", rate);
  std::printf("server_idle_conn_bytes=%.0f\n", idle);
  return failed == 0 ? 0 : 1;
}
