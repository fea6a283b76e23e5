// Helpers for bench/e2e.sh (no figures of their own):
//
//   bench_e2e_tools origin PORT
//       An HTTP/1.1 origin on 127.0.0.1:PORT: "/big" answers with a 1 GiB body sent from one
//       1 MiB buffer in memory (no disk), anything else with the 2-byte body "ok". Connections
//       are kept alive unless the request says "Connection: close". Prints "ready".
//   bench_e2e_tools idle PORT HOST N
//       Opens N connections to 127.0.0.1:PORT, sends one small keep-alive request (Host: HOST)
//       on each, reads its answer and keeps the connection open. Prints "open K" (K answered)
//       and holds them until standard input ends.
#include <boost/asio.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kBigBlocks = 1024;  // 1 GiB

const std::vector<char>& bigBlock() {
  static const std::vector<char> block = [] {
    std::vector<char> b(kBlock);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
  }();
  return block;
}

bool wantsClose(std::string head) {
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  return head.find("\r\nconnection: close") != std::string::npos;
}

asio::awaitable<void> serveConn(tcp::socket s) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) co_return;
      buf.append(chunk, n);
    }
    const std::string head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    const bool close = wantsClose(head);
    const std::string conn = close ? "Connection: close\r\n" : "";
    const bool big = head.rfind("GET /big ", 0) == 0;
    if (big) {
      const std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(kBlock * kBigBlocks) + "\r\n" + conn + "\r\n";
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(h), kTuple);
      if (ec) co_return;
      for (std::size_t i = 0; i < kBigBlocks; ++i) {
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(bigBlock()), kTuple);
        if (wec) co_return;
      }
    } else {
      const std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n" + conn + "\r\nok";
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(r), kTuple);
      if (ec) co_return;
    }
    if (close) {
      boost::system::error_code ignored;
      s.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(kTuple);
    if (ec) continue;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(acc.get_executor(), serveConn(std::move(s)), asio::detached);
  }
}

int origin(unsigned short port) {
  asio::io_context io;
  tcp::acceptor acc(io);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acc.open(ep.protocol());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen(4096);
  asio::co_spawn(io, acceptLoop(acc), asio::detached);
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}

struct IdleState {
  unsigned short port;
  std::string request;
  int total;
  int next = 0;
  int answered = 0;
  std::vector<tcp::socket> open;
};

// One worker opens connections one after the other; several workers run at once.
asio::awaitable<void> idleWorker(IdleState& st) {
  auto ex = co_await asio::this_coro::executor;
  while (st.next < st.total) {
    ++st.next;
    tcp::socket s(ex);
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), st.port}, kTuple);
    if (cec) continue;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(st.request), kTuple);
    if (wec) continue;
    std::string got;
    char chunk[1024];
    bool ok = false;
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(chunk), kTuple);
      if (rec) break;
      got.append(chunk, n);
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos && got.size() >= end + 4 + 2) {
        ok = true;
        break;
      }
    }
    if (!ok) continue;
    ++st.answered;
    st.open.push_back(std::move(s));
  }
}

int idle(unsigned short port, const std::string& host, int n) {
  asio::io_context io;
  IdleState st{port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", n};
  st.open.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < 64; ++i) asio::co_spawn(io, idleWorker(st), asio::detached);
  io.run();
  std::printf("open %d\n", st.answered);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "origin") return origin(static_cast<unsigned short>(std::stoi(args[1])));
  if (args.size() == 4 && args[0] == "idle") {
    return idle(static_cast<unsigned short>(std::stoi(args[1])), args[2], std::stoi(args[3]));
  }
  std::fprintf(stderr, "usage: bench_e2e_tools origin PORT | idle PORT HOST N\n");
  return 2;
}
