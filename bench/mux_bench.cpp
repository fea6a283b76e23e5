// Multiplexer benchmark: throughput of one and of 64 streams, round-trip time and memory per
// idle stream, each against the same work on the raw socket pair in the same run.
//
// Each side of a socket pair runs its own event loop on its own thread, as a client and a
// server in two processes would. The machine is shared with other work, so raw and multiplexed
// runs are made back to back and the figures are medians over several rounds.
#include "mux/session.hpp"
#include "mux/socket_conn.hpp"

#include <boost/asio.hpp>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// GCC 12 misreads Asio's coroutine frame allocation (its own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using gorv::mux::Config;
using gorv::mux::Role;
using gorv::mux::Session;
using gorv::mux::SessionPtr;
using gorv::mux::SocketConn;
using gorv::mux::StreamPtr;
using local_socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
// Errors come back as the first tuple element instead of being thrown, so each call site checks it
// and calls fail.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kTotal = std::size_t{1} << 30;  // 1 GiB
// 64 KiB divides 1 GiB evenly: 16384 raw writes, and with 64 streams each stream carries 16 MiB,
// or 256 chunks.
constexpr std::size_t kChunk = 64 * 1024;
// With five rounds, median picks the third value after sorting.
constexpr int kRounds = 5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Exits the whole process, so a failure inside any coroutine on either thread ends the benchmark
// instead of leaving a loop waiting forever.
void fail(const char* what) {
  std::fprintf(stderr, "bench_mux: %s\n", what);
  std::exit(1);
}

// Runs two event loops, one per thread, until both run out of work.
void run_both(asio::io_context& a, asio::io_context& b) {
  // Each run() returns only once its loop has no work left, so every coroutine spawned on a loop
  // must finish, or the work must close the loop's session, before run_both returns.
  std::thread ta([&] { a.run(); });
  std::thread tb([&] { b.run(); });
  ta.join();
  tb.join();
}

Config bench_config() {
  Config cfg;
  cfg.enable_keepalive = false;  // a run lasts seconds; pings would only add noise
  return cfg;
}

// --- raw socket pair ---------------------------------------------------------------------

double raw_transfer(std::size_t total, std::size_t chunk) {
  // The writer runs on ioa and the reader on iob; the reader stamps the end time after the last
  // byte arrives.
  asio::io_context ioa, iob;
  local_socket a(ioa), b(iob);
  asio::local::connect_pair(a, b);
  Clock::time_point start, end;
  asio::co_spawn(
      ioa,
      [&]() -> awaitable<void> {
        std::vector<char> buf(chunk, 'r');
        for (std::size_t sent = 0; sent < total;) {
          // Clamped so the last write never passes total when total is not a multiple of chunk.
          std::size_t n = std::min(chunk, total - sent);
          auto [ec, w] = co_await asio::async_write(a, asio::buffer(buf.data(), n), kNoThrow);
          if (ec) fail("raw write");
          sent += w;
        }
      },
      asio::detached);
  asio::co_spawn(
      iob,
      [&]() -> awaitable<void> {
        std::vector<char> buf(chunk);
        for (std::size_t got = 0; got < total;) {
          auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), kNoThrow);
          if (ec) fail("raw read");
          got += n;
        }
        // Written on iob's thread and read by the caller only after run_both has joined both
        // threads.
        end = Clock::now();
      },
      asio::detached);
  // Taken before the threads start, so thread start-up falls inside the measured time.
  start = Clock::now();
  run_both(ioa, iob);
  return seconds(end - start);
}

// The echo side reads exactly msg bytes and writes them back; the ping side times all round trips
// and returns the mean, e.g. 20000 pings in 0.2 s give 10 us.
double raw_rtt(int iterations, std::size_t msg) {
  asio::io_context ioa, iob;
  local_socket a(ioa), b(iob);
  asio::local::connect_pair(a, b);
  Clock::time_point start, end;
  asio::co_spawn(
      iob,
      [&]() -> awaitable<void> {
        std::vector<char> buf(msg);
        for (int i = 0; i < iterations; ++i) {
          auto [ec, n] = co_await asio::async_read(b, asio::buffer(buf), kNoThrow);
          if (ec) fail("raw echo read");
          auto [ec2, w] = co_await asio::async_write(b, asio::buffer(buf), kNoThrow);
          if (ec2) fail("raw echo write");
        }
      },
      asio::detached);
  asio::co_spawn(
      ioa,
      [&]() -> awaitable<void> {
        std::vector<char> buf(msg, 'p');
        start = Clock::now();
        for (int i = 0; i < iterations; ++i) {
          auto [ec, w] = co_await asio::async_write(a, asio::buffer(buf), kNoThrow);
          if (ec) fail("raw ping write");
          auto [ec2, n] = co_await asio::async_read(a, asio::buffer(buf), kNoThrow);
          if (ec2) fail("raw ping read");
        }
        end = Clock::now();
      },
      asio::detached);
  run_both(ioa, iob);
  return seconds(end - start) / iterations;
}

// --- multiplexed -------------------------------------------------------------------------

struct MuxPair {
  // The contexts are declared before the sessions, so members are destroyed in reverse order and
  // the sessions go first.
  asio::io_context ioa, iob;
  SessionPtr client, server;

  MuxPair() {
    // Each socket is bound to its own context, so each side's I/O runs on the thread that runs
    // that context.
    local_socket a(ioa), b(iob);
    asio::local::connect_pair(a, b);
    client = Session::start(ioa.get_executor(), std::make_unique<SocketConn>(std::move(a)), bench_config(),
                            Role::kClient);
    server = Session::start(iob.get_executor(), std::make_unique<SocketConn>(std::move(b)), bench_config(),
                            Role::kServer);
  }
  // Closes both sessions from their own threads once `done` is set by the work.
  void close_both() {
    // Posting makes each close run on the thread of the loop that owns that session, not on the
    // caller's thread.
    asio::post(ioa, [this] { client->close(); });
    asio::post(iob, [this] { server->close(); });
  }
};

awaitable<void> read_to_end(StreamPtr s, std::size_t chunk, std::size_t& got) {
  std::vector<char> buf(chunk);
  for (;;) {
    auto [n, err] = co_await s->read_some(asio::buffer(buf));
    // Counted before the error check so bytes delivered together with the ending error still
    // count; any error, including the end of the stream, stops the loop.
    got += n;
    if (err) break;
  }
}

// `streams` streams at once from client to server, total bytes shared out evenly.
double mux_transfer(int streams, std::size_t total, std::size_t chunk) {
  MuxPair p;
  // Integer division drops any remainder; 1 GiB over 64 streams is 16 MiB each.
  std::size_t per_stream = total / streams;
  // Counts readers still running; the one that brings it to zero stamps the end and closes both
  // sessions.
  std::atomic<int> readers_left{streams};
  // Sized before any reader starts, so got[i] references stay valid.
  std::vector<std::size_t> got(streams);
  Clock::time_point start, end;
  asio::co_spawn(
      p.iob,
      [&]() -> awaitable<void> {
        for (int i = 0; i < streams; ++i) {
          auto [s, err] = co_await p.server->accept();
          if (err) fail("accept");
          asio::co_spawn(
              p.iob,
              [&, s = s, i]() -> awaitable<void> {
                co_await read_to_end(s, chunk, got[i]);
                // Every stream must deliver exactly per_stream bytes, or the run aborts.
                if (got[i] != per_stream) fail("short stream");
                if (--readers_left == 0) {
                  end = Clock::now();
                  p.close_both();
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  asio::co_spawn(
      p.ioa,
      [&]() -> awaitable<void> {
        for (int i = 0; i < streams; ++i) {
          auto [s, err] = co_await p.client->open();
          if (err) fail("open");
          // Each writer is spawned as soon as its stream opens, so earlier streams send while
          // later ones are still opening.
          asio::co_spawn(
              p.ioa,
              [&, s = s]() -> awaitable<void> {
                std::vector<char> buf(chunk, 'm');
                for (std::size_t sent = 0; sent < per_stream;) {
                  std::size_t n = std::min(chunk, per_stream - sent);
                  auto [w, werr] = co_await s->write(asio::buffer(buf.data(), n));
                  if (werr) fail("stream write");
                  sent += w;
                }
                // Closing after the last write is what lets the server's read_to_end see the end
                // and finish.
                co_await s->close();
              },
              asio::detached);
        }
      },
      asio::detached);
  start = Clock::now();
  run_both(p.ioa, p.iob);
  return seconds(end - start);
}

double mux_rtt(int iterations, std::size_t msg) {
  MuxPair p;
  Clock::time_point start, end;
  asio::co_spawn(
      p.iob,
      [&]() -> awaitable<void> {
        auto [s, err] = co_await p.server->accept();
        if (err) fail("accept");
        std::vector<char> buf(msg);
        for (int i = 0; i < iterations; ++i) {
          for (std::size_t got = 0; got < msg;) {
            // read_some may return part of the message, so the offset advances until all msg bytes
            // have arrived.
            auto [n, rerr] = co_await s->read_some(asio::buffer(buf.data() + got, msg - got));
            if (rerr) fail("echo read");
            got += n;
          }
          if ((co_await s->write(asio::buffer(buf))).err) fail("echo write");
        }
      },
      asio::detached);
  asio::co_spawn(
      p.ioa,
      [&]() -> awaitable<void> {
        auto [s, err] = co_await p.client->open();
        if (err) fail("open");
        std::vector<char> buf(msg, 'p');
        start = Clock::now();
        for (int i = 0; i < iterations; ++i) {
          // The ping buffer is reused and overwritten by the echo.
          if ((co_await s->write(asio::buffer(buf))).err) fail("ping write");
          for (std::size_t got = 0; got < msg;) {
            auto [n, rerr] = co_await s->read_some(asio::buffer(buf.data() + got, msg - got));
            if (rerr) fail("ping read");
            got += n;
          }
        }
        end = Clock::now();
        // Closing both sessions lets both loops run out of work after the last round trip.
        p.close_both();
      },
      asio::detached);
  run_both(p.ioa, p.iob);
  return seconds(end - start) / iterations;
}

// --- memory per idle stream --------------------------------------------------------------

long rss_bytes() {
  // The second field of statm is resident pages; e.g. 5000 pages of 4096 bytes are 20,480,000
  // bytes.
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A child process opens warmup + count streams as the server does; this process accepts them
// as the client does and holds them open. The growth of this process's resident memory from
// after the warm-up streams to after all streams, divided by count. With `waiting`, each
// accepted stream also has a read waiting on it (as a forwarding task's would be).
long idle_stream_bytes(int count, bool waiting) {
  // Warm-up streams are accepted before the baseline reading, so one-time allocations are left out
  // of the per-stream figure.
  constexpr int kWarmup = 200;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail("socketpair");
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    close(sv[0]);
    asio::io_context io;
    local_socket s(io);
    s.assign(asio::local::stream_protocol(), sv[1]);
    auto server = Session::start(io.get_executor(), std::make_unique<SocketConn>(std::move(s)), bench_config(),
                                 Role::kServer);
    std::vector<StreamPtr> held;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          // The child opens streams and keeps them in held; on the first error it stops opening.
          for (int i = 0; i < kWarmup + count; ++i) {
            auto [st, err] = co_await server->open();
            if (err) break;
            held.push_back(st);
          }
        },
        asio::detached);
    io.run();  // until the parent closes the connection
    // _exit leaves the child without running the destructors or exit handlers it inherited from
    // the parent.
    _exit(0);
  }
  close(sv[1]);
  asio::io_context io;
  local_socket s(io);
  s.assign(asio::local::stream_protocol(), sv[0]);
  auto client =
      Session::start(io.get_executor(), std::make_unique<SocketConn>(std::move(s)), bench_config(), Role::kClient);
  std::vector<StreamPtr> held;
  // Reserved ahead so the vector's growth is not counted in the difference between readings.
  held.reserve(kWarmup + count);
  long before = 0, after = 0;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto accept_n = [&](int n) -> awaitable<void> {
          for (int i = 0; i < n; ++i) {
            auto [st, err] = co_await client->accept();
            if (err) fail("accept idle stream");
            held.push_back(st);
            // An empty-buffer read parks one coroutine per stream, so its frame is counted in the
            // memory growth.
            if (waiting) {
              asio::co_spawn(
                  io, [st = st]() -> awaitable<void> { (void)co_await st->read_some(asio::mutable_buffer()); },
                  asio::detached);
            }
          }
        };
        co_await accept_n(kWarmup);
        // The pause lets allocations from the warm-up settle before the baseline is read.
        asio::steady_timer t(io, std::chrono::milliseconds(100));
        co_await t.async_wait(kNoThrow);
        before = rss_bytes();
        co_await accept_n(count);
        t.expires_after(std::chrono::milliseconds(300));
        co_await t.async_wait(kNoThrow);
        after = rss_bytes();
        // Closing the client session ends the connection, which lets the child's loop finish and
        // the child exit.
        client->close();
      },
      asio::detached);
  io.run();
  int status = 0;
  waitpid(pid, &status, 0);
  // Integer division; e.g. 12,000,000 bytes of growth over 10000 streams give 1200 bytes each.
  return (after - before) / count;
}

// Takes a copy, sorts it and returns the element at index size/2; for five rounds that is the
// third-smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// E.g. 2^30 bytes in 0.5 s: 8589934592 bits / 0.5 / 1e9 is about 17.18 Gbit/s.
double gbps(std::size_t bytes, double secs) { return static_cast<double>(bytes) * 8 / secs / 1e9; }

}  // namespace

int main() {
  std::printf("mux benchmark: 1 GiB per transfer in %zu KiB writes and reads over a local socket pair,\n"
              "one event-loop thread per side; raw and multiplexed runs back to back, %d rounds, medians\n\n",
              kChunk / 1024, kRounds);

  // The per-round ratios are raw seconds over mux seconds, so they read as mux throughput relative
  // to raw; e.g. raw 0.4 s and mux 0.5 s give 0.8. The median is taken over ratios, not computed
  // from medians.
  std::vector<double> raw_s, one_s, many_s, one_ratio, many_ratio;
  for (int i = 0; i < kRounds; ++i) {
    // The three runs of a round go back to back so they see nearly the same machine load.
    double raw = raw_transfer(kTotal, kChunk);
    double one = mux_transfer(1, kTotal, kChunk);
    double many = mux_transfer(64, kTotal, kChunk);
    std::printf("round %d: raw %6.2f Gbit/s, 1 stream %6.2f Gbit/s, 64 streams %6.2f Gbit/s\n", i + 1,
                gbps(kTotal, raw), gbps(kTotal, one), gbps(kTotal, many));
    raw_s.push_back(raw);
    one_s.push_back(one);
    many_s.push_back(many);
    one_ratio.push_back(raw / one);
    many_ratio.push_back(raw / many);
  }

  constexpr int kPings = 20000;
  std::vector<double> raw_rt, mux_rt, rt_ratio;
  for (int i = 0; i < kRounds; ++i) {
    double r = raw_rtt(kPings, 64);
    double m = mux_rtt(kPings, 64);
    raw_rt.push_back(r);
    mux_rt.push_back(m);
    // Time ratio mux over raw, so a value above one means the multiplexed round trip is slower.
    rt_ratio.push_back(m / r);
  }

  constexpr int kIdle = 10000;
  // Each call forks its own child, once with plain idle streams and once with a read waiting on
  // each.
  long idle = idle_stream_bytes(kIdle, false);
  long idle_waiting = idle_stream_bytes(kIdle, true);

  std::printf("\nthroughput   raw %.2f Gbit/s, 1 stream %.2f Gbit/s, 64 streams %.2f Gbit/s (aggregate)\n",
              gbps(kTotal, median(raw_s)), gbps(kTotal, median(one_s)), gbps(kTotal, median(many_s)));
  std::printf("round trip   64 bytes: raw %.2f us, mux %.2f us\n", median(raw_rt) * 1e6, median(mux_rt) * 1e6);
  std::printf("idle streams %d held by the accepting side: %ld bytes each; with a read waiting on each: %ld\n",
              kIdle, idle, idle_waiting);

  // The summary is repeated as name=value lines; the two throughput ratios are medians of
  // per-round ratios.
  std::printf("\nmux_stream_gbps=%.2f\n", gbps(kTotal, median(one_s)));
  std::printf("mux_vs_raw_ratio=%.3f\n", median(one_ratio));
  std::printf("mux_64streams_vs_raw_ratio=%.3f\n", median(many_ratio));
  std::printf("mux_idle_stream_bytes=%ld\n", idle);
  std::printf("mux_rtt_vs_raw_ratio=%.3f\n", median(rt_ratio));
  return 0;
}
