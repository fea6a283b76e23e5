// Forwarding and display figures:
//   forward_gbps             one forwarded connection, multiplexed stream -> local TCP service
//   forward_vs_raw_ratio     the same bytes through a plain TCP relay in the same run
//   forward_idle_conn_bytes  client memory per idle forwarded connection, 10,000 open
//   display_rows_per_s       request rows recorded per second, terminal mode, a frame per row
//
// The tunnel server's side (and the local service) run on a second thread, or for the memory
// figure in a child process, so that only the client's work and memory are measured.
#include "base/background_writer.hpp"
#include "client/forward.hpp"
#include "client/output.hpp"
#include "mux/session.hpp"
#include "mux/socket_conn.hpp"

#include <boost/asio.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace gorv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = client::kCopyChunk;  // the relay copies in the same chunks
constexpr std::size_t kBytes = std::size_t{1} << 30;  // per throughput run
constexpr int kIdleConns = 10000;
constexpr int kWarmConns = 200;
constexpr int kRows = 100000;

mux::Config quietConfig() {
  mux::Config c;
  c.enable_keepalive = false;
  return c;
}

long rssBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Reads and discards from the first connection until `want` bytes arrived; returns when.
asio::awaitable<Clock::time_point> sink(tcp::acceptor& acc, std::size_t want) {
  tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  std::vector<char> buf(kChunk);
  std::size_t got = 0;
  while (got < want) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    got += n;
    if (ec) break;
  }
  co_return Clock::now();
}

// One run: returns Gbit/s from the first byte written to the last byte at the local service.
double forwardRun() {
  asio::io_context client, server;
  asio::local::stream_protocol::socket a(client), b(server);
  asio::local::connect_pair(a, b);
  tcp::acceptor acc(server, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string local = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  auto cs = mux::Session::start(client.get_executor(), std::make_unique<mux::SocketConn>(std::move(a)), quietConfig(),
                                mux::Role::kClient);
  auto ss = mux::Session::start(server.get_executor(), std::make_unique<mux::SocketConn>(std::move(b)), quietConfig(),
                                mux::Role::kServer);

  asio::co_spawn(
      client,
      [&]() -> asio::awaitable<void> {
        auto [s, err] = co_await cs->accept();
        if (err) co_return;
        co_await client::serveStream(s, local, nullptr, nullptr);
        cs->close();
      },
      asio::detached);

  Clock::time_point start, end;
  asio::co_spawn(
      server,
      [&]() -> asio::awaitable<void> {
        auto [s, err] = co_await ss->open();
        if (err) co_return;
        std::vector<char> chunk(kChunk, 'x');
        start = Clock::now();
        asio::co_spawn(server, [&]() -> asio::awaitable<void> { end = co_await sink(acc, kBytes); }, asio::detached);
        for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) {
          auto [n, werr] = co_await s->write(asio::buffer(chunk));
          if (werr) break;
        }
        while (end == Clock::time_point{}) {
          asio::steady_timer t(server, 1ms);
          co_await t.async_wait(kTuple);
        }
        co_await s->close();
        ss->close();
      },
      asio::detached);

  std::thread t([&] { server.run(); });
  client.run();
  t.join();
  return static_cast<double>(kBytes) * 8 / std::chrono::duration<double>(end - start).count() / 1e9;
}

// The same bytes through a plain relay: socket pair -> relay -> local TCP service.
double rawRun() {
  asio::io_context client, server;
  asio::local::stream_protocol::socket a(client), b(server);
  asio::local::connect_pair(a, b);
  tcp::acceptor acc(server, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto ep = acc.local_endpoint();

  asio::co_spawn(
      client,
      [&]() -> asio::awaitable<void> {
        tcp::socket out(client);
        co_await out.async_connect(ep, asio::use_awaitable);
        out.set_option(tcp::no_delay(true));
        std::vector<char> buf(kChunk);
        for (;;) {
          auto [ec, n] = co_await a.async_read_some(asio::buffer(buf), kTuple);
          if (n > 0) {
            auto [wec, m] = co_await asio::async_write(out, asio::buffer(buf.data(), n), kTuple);
            if (wec) break;
          }
          if (ec) break;
        }
      },
      asio::detached);

  Clock::time_point start, end;
  asio::co_spawn(
      server,
      [&]() -> asio::awaitable<void> {
        std::vector<char> chunk(kChunk, 'x');
        start = Clock::now();
        asio::co_spawn(server, [&]() -> asio::awaitable<void> { end = co_await sink(acc, kBytes); }, asio::detached);
        for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) {
          auto [ec, n] = co_await asio::async_write(b, asio::buffer(chunk), kTuple);
          if (ec) break;
        }
        while (end == Clock::time_point{}) {
          asio::steady_timer t(server, 1ms);
          co_await t.async_wait(kTuple);
        }
        b.close();
      },
      asio::detached);

  std::thread t([&] { server.run(); });
  client.run();
  t.join();
  return static_cast<double>(kBytes) * 8 / std::chrono::duration<double>(end - start).count() / 1e9;
}

// --- idle connections -------------------------------------------------------------------

// Reads until the end of an HTTP head; false when the connection ended first.
template <class ReadSome>
asio::awaitable<bool> readHead(ReadSome readSome) {
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = co_await readSome(asio::buffer(buf));
    if (n == 0) co_return false;
    got.append(buf, n);
  }
  co_return true;
}

// The tunnel server and the local service: opens `count` streams, each carrying one small
// request and answer, then leaves them open. Reports on ctl: 'w' after the warm-up, waits for
// a byte back, then 'd' when all are open; exits when ctl closes.
[[noreturn]] void idleServerChild(int muxFd, int listenFd, int ctlFd) {
  asio::io_context io;
  asio::local::stream_protocol::socket ms(io, asio::local::stream_protocol(), muxFd);
  auto ss = mux::Session::start(io.get_executor(), std::make_unique<mux::SocketConn>(std::move(ms)), quietConfig(),
                                mux::Role::kServer);
  tcp::acceptor acc(io, tcp::v4(), listenFd);
  asio::posix::stream_descriptor ctl(io, ctlFd);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acc.async_accept(kTuple);
          if (ec) co_return;
          asio::co_spawn(
              io,
              [sock = std::move(s)]() mutable -> asio::awaitable<void> {
                const bool ok = co_await readHead([&](asio::mutable_buffer b) -> asio::awaitable<std::size_t> {
                  auto [ec2, n] = co_await sock.async_read_some(b, kTuple);
                  co_return ec2 ? 0 : n;
                });
                if (!ok) co_return;
                static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
                co_await asio::async_write(sock, asio::buffer(answer), kTuple);
                co_await sock.async_wait(tcp::socket::wait_read, kTuple);  // idle until closed
              },
              asio::detached);
        }
      },
      asio::detached);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<mux::StreamPtr> open;
        open.reserve(kWarmConns + kIdleConns);
        auto batch = [&](int n) -> asio::awaitable<void> {
          constexpr int kParallel = 64;
          for (int done = 0; done < n; done += kParallel) {
            std::vector<mux::StreamPtr> round;
            for (int i = 0; i < kParallel && done + i < n; ++i) {
              auto [s, err] = co_await ss->open();
              if (err) co_return;
              const std::string req = "GET /" + std::to_string(open.size() + round.size()) + " HTTP/1.1\r\n\r\n";
              co_await s->write(asio::buffer(req));
              round.push_back(s);
            }
            for (auto& s : round) {
              co_await readHead([&](asio::mutable_buffer b) -> asio::awaitable<std::size_t> {
                auto [n2, err] = co_await s->read_some(b);
                co_return err ? 0 : n2;
              });
              open.push_back(s);
            }
          }
        };
        co_await batch(kWarmConns);
        char c = 'w';
        co_await asio::async_write(ctl, asio::buffer(&c, 1), kTuple);
        co_await asio::async_read(ctl, asio::buffer(&c, 1), kTuple);
        co_await batch(kIdleConns);
        c = 'd';
        co_await asio::async_write(ctl, asio::buffer(&c, 1), kTuple);
        co_await asio::async_read(ctl, asio::buffer(&c, 1), kTuple);  // until the parent is done
        std::_Exit(open.size() == static_cast<std::size_t>(kWarmConns + kIdleConns) ? 0 : 1);
      },
      asio::detached);
  io.run();
  std::_Exit(1);
}

// Client memory per idle forwarded connection, in bytes.
double idleConnBytes() {
  int muxPair[2], ctlPair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, muxPair) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, ctlPair) != 0) {
    std::perror("socketpair");
    return -1;
  }
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listener.listen(4096);
  const std::string local = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(muxPair[0]);
    ::close(ctlPair[0]);
    idleServerChild(muxPair[1], listener.release(), ctlPair[1]);
  }
  listener.close();
  ::close(muxPair[1]);
  ::close(ctlPair[1]);

  asio::local::stream_protocol::socket ms(io, asio::local::stream_protocol(), muxPair[0]);
  auto cs = mux::Session::start(io.get_executor(), std::make_unique<mux::SocketConn>(std::move(ms)), quietConfig(),
                                mux::Role::kClient);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [s, err] = co_await cs->accept();
          if (err) co_return;
          asio::co_spawn(io, client::serveStream(s, local, nullptr, nullptr), asio::detached);
        }
      },
      asio::detached);

  long before = 0, after = 0;
  asio::posix::stream_descriptor ctl(io, ctlPair[0]);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char c = 0;
        co_await asio::async_read(ctl, asio::buffer(&c, 1), kTuple);  // warm-up done
        before = rssBytes();
        co_await asio::async_write(ctl, asio::buffer(&c, 1), kTuple);
        co_await asio::async_read(ctl, asio::buffer(&c, 1), kTuple);  // all open
        // Let the last answers pass through and their copies go idle.
        asio::steady_timer t(io, 500ms);
        co_await t.async_wait(kTuple);
        after = rssBytes();
        ctl.close();
        cs->close();
        io.stop();
      },
      asio::detached);
  io.run();
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "idle benchmark: server side failed (status %d)\n", status);
    return -1;
  }
  return static_cast<double>(after - before) / kIdleConns;
}

// --- display ----------------------------------------------------------------------------

double displayRowsPerSecond() {
  const int fd = ::open("/dev/null", O_WRONLY);
  base::BackgroundWriter w(std::make_unique<base::FdWriter>(fd));
  client::output out(w, "http://localhost:3000", "v0.2.0", {}, true);
  out.setOnline("https://demo.tunnel.example.dev", "http://localhost:3000");
  const auto start = Clock::now();
  for (int i = 0; i < kRows; ++i) {
    out.printRequest("GET /api/items?page=" + std::to_string(i) + " HTTP/1.1", "HTTP/1.1 200 OK", 12ms);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  w.flush(10s);
  ::close(fd);
  return kRows / secs;
}

}  // namespace

int main() {
  // The memory figure forks, so it comes first, before any thread exists.
  const double idle = idleConnBytes();
  std::printf("idle forwarded connections: %d open, %.0f bytes of client memory each\n", kIdleConns, idle);

  // Pairs of runs, each pair on the same machine state; the median of the pairs counts.
  constexpr int kPairs = 5;
  std::vector<double> fwds, ratios;
  for (int i = 0; i < kPairs; ++i) {
    const double r = rawRun();
    const double f = forwardRun();
    std::printf("pair %d: forward %.2f Gbit/s, plain relay %.2f Gbit/s (%zu MiB each)\n", i + 1, f, r, kBytes >> 20);
    fwds.push_back(f);
    ratios.push_back(f / r);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double fwd = median(fwds);
  const double ratio = median(ratios);

  const double rows = displayRowsPerSecond();
  std::printf("display: %d rows in terminal mode, %.0f rows/s\n", kRows, rows);

  std::printf("forward_gbps=%.2f\n", fwd);
  std::printf("forward_vs_raw_ratio=%.2f\n", ratio);
  std::printf("forward_idle_conn_bytes=%.0f\n", idle);
  std::printf("display_rows_per_s=%.0f\n", rows);
  return 0;
}
