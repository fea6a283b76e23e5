/*
 * Exercises the forwarding path end to end inside one process. A LocalService plays the local
 * server. A Tunnel joins a server-role and a client-role mux session over a local socket pair, so
 * each stream the server side opens is handed to serveStream. Each test drives streams through it
 * and checks both the bytes and the rows written to output. runLoop hosts every body on its own
 * io_context and stops it when the body returns, so detached accept loops and sessions cannot keep
 * it running; further tests cover lineSniffer, pipe, dialLocal and a stalled console directly.
 */
#include "client/forward.hpp"

#include "base/background_writer.hpp"
#include "base/log.hpp"
#include "client/display_testing.hpp"
#include "mux/session.hpp"
#include "mux/socket_conn.hpp"
#include "testkit/testkit.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <numeric>

namespace gorv::client {
namespace {

using namespace std::chrono_literals;
using namespace testing_display;
using asio::ip::tcp;
// Makes awaited operations hand back their error as a tuple element instead of throwing, so loops
// can end quietly on EOF or on a closed acceptor.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs body on a fresh event loop until it returns.
void runLoop(const std::function<asio::awaitable<void>(asio::io_context&)>& body) {
  asio::io_context io;
  bool finished = false;
  // The completion handler rethrows anything the body threw, so it escapes io.run and fails the
  // test instead of vanishing.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io);
        finished = true;
        // Stopping is required: detached accept loops and session tasks would otherwise keep run
        // waiting forever.
        io.stop();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  // False here means run returned before the body reached its end, for example because the loop
  // ran out of work while the body was still suspended.
  EXPECT_TRUE(finished);
}

asio::awaitable<void> sleepFor(base::Duration d) {
  // A cancelled or failed wait ends the sleep early without throwing, because kTuple turns the
  // error into a value.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// Deterministic bytes, so corruption or reordering shows.
char patternByte(std::size_t i) { return static_cast<char>((i * 131 + (i >> 13)) & 0xFF); }

// A local service on 127.0.0.1 that runs handler for every connection.
class LocalService {
 public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket)>;
  // Port 0 lets the system pick a free port; addr reports the one chosen.
  LocalService(asio::io_context& io, Handler h) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The accept loop runs detached and uses acceptor_, so the service must stay alive while the
    // loop can still resume; the destructor's close is what ends it.
    asio::co_spawn(io, loop(std::move(h)), asio::detached);
  }
  ~LocalService() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string addr() const { return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  // Counts connections taken, letting a test check that a keep-alive client used only one.
  int accepted = 0;

 private:
  asio::awaitable<void> loop(Handler h) {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      // Closing the acceptor in the destructor makes this accept fail, which ends the loop.
      if (ec) co_return;
      ++accepted;
      // Each connection gets its own detached task, so a slow handler never delays the next
      // accept.
      asio::co_spawn(acceptor_.get_executor(), h(std::move(sock)), asio::detached);
    }
  }
  tcp::acceptor acceptor_;
};

// Returns the next line including its \n and keeps any bytes after it in pending for the next
// call. On a read error or EOF it returns an empty string, even if pending holds a partial line;
// handlers take that as the client having gone.
asio::awaitable<std::string> readLine(tcp::socket& s, std::string& pending) {
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      co_return line;
    }
    char buf[4096];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return std::string();
    pending.append(buf, n);
  }
}

// The tunnel server's side and the client's side of one multiplexed session over a socket
// pair; every stream the server side opens is served by serveStream, as the tunnel does.
class Tunnel {
 public:
  Tunnel(asio::io_context& io, std::string local, output* out, base::LoggerPtr log)
      : io_(io), local_(std::move(local)), out_(out), log_(std::move(log)) {
    // The two ends of a connected local socket pair carry the multiplexed session, so no network
    // is involved.
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    client_ = mux::Session::start(io.get_executor(), std::make_unique<mux::SocketConn>(std::move(a)), {},
                                  mux::Role::kClient);
    server_ = mux::Session::start(io.get_executor(), std::make_unique<mux::SocketConn>(std::move(b)), {},
                                  mux::Role::kServer);
    // Streams opened on the server side arrive through the client session's accept and are handled
    // in acceptLoop.
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  ~Tunnel() {
    client_->close();
    server_->close();
  }

  // A public connection arriving at the tunnel server.
  asio::awaitable<mux::StreamPtr> open() {
    // The server role opens the stream as the tunnel server would for a public connection; the
    // client side receives it in acceptLoop.
    auto [s, err] = co_await server_->open();
    EXPECT_FALSE(err) << err.message();
    co_return s;
  }
  // Ends both sessions and waits for them and for every stream task.
  asio::awaitable<void> shutdown() {
    client_->close();
    server_->close();
    // Waiting for both sessions, then for served_ to reach accepted_, ensures every serveStream
    // task has returned before the body ends and the io_context stops.
    co_await client_->wait_closed();
    co_await server_->wait_closed();
    while (served_ < accepted_) co_await sleepFor(1ms);
  }
  // Waits until n streams have been served to the end.
  asio::awaitable<void> waitServed(int n) {
    while (served_ < n) co_await sleepFor(2ms);
  }
  // Stays 0 while a stream is still being served, which the keep-alive test uses to show one
  // stream spans all its requests.
  int served() const { return served_; }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [s, err] = co_await client_->accept();
      // An error, such as the session having closed, ends the loop.
      if (err) co_return;
      // Counted before the task starts, so shutdown also waits for streams whose serving has only
      // just begun.
      ++accepted_;
      asio::co_spawn(
          io_,
          [this, s]() -> asio::awaitable<void> {
            // serveStream dials local_, writes rows through out_ and logs to log_, which most
            // tests pass as nullptr.
            co_await serveStream(s, local_, out_, log_);
            ++served_;
          },
          asio::detached);
    }
  }

  // Held by reference: the io_context must outlive the Tunnel, which runLoop ensures by keeping it
  // alive until its body returns.
  asio::io_context& io_;
  std::string local_;
  output* out_;
  base::LoggerPtr log_;
  mux::SessionPtr client_, server_;
  int accepted_ = 0;
  int served_ = 0;
};

asio::awaitable<std::string> readAll(mux::Stream& s) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [n, err] = co_await s.read_some(asio::buffer(buf));
    // Bytes are appended before the error is checked, because read_some can return data together
    // with the end of the stream.
    out.append(buf.data(), n);
    if (err) {
      // Any error other than end of stream fails the test, but the bytes collected so far are
      // still returned.
      EXPECT_TRUE(base::is(err, base::ErrEOF)) << err.message();
      co_return out;
    }
  }
}

asio::awaitable<void> writeAll(mux::Stream& s, std::string_view data) {
  // A single write is expected to send all of data; a short count fails the test.
  auto [n, err] = co_await s.write(asio::buffer(data));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(n, data.size());
}

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override { useUTC(); }
  RecordingWriter w;
  // Plain mode (last argument false) with the fixed clock makes each row one predictable write in
  // the RecordingWriter.
  output out{w, "http://localhost:3000", "v0.2.0", fixedTime, false};
};

// A fresh lineSniffer takes each case's chunks and keeps the first line, with trailing CRs removed
// and a cap of 4096 bytes. For example, 4095 x then yz keeps 4095 x plus y. Likewise, 3000 x then
// 3000 y keeps 3000 x plus 1096 y, both exactly 4096 bytes.
TEST(LineSniffer, FirstLineOnly) {
  const struct {
    std::vector<std::string> chunks;
    std::string line;
    const char* why;
  } cases[] = {
      {{"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, "GET / HTTP/1.1", "CR LF removed, rest ignored"},
      {{"GE", "T / HT", "TP/1.1\r", "\nHost: x\r\n"}, "GET / HTTP/1.1", "joined across chunks"},
      {{"GET /a HTTP/1.1\n", "GET /b HTTP/1.1\n"}, "GET /a HTTP/1.1", "only the first line"},
      {{"abc\r\r\r\n"}, "abc", "all trailing CRs go"},
      {{"a\rb\r\n"}, "a\rb", "inner CR stays"},
      {{}, "", "nothing sent"},
      {{"\nGET / HTTP/1.1\r\n"}, "", "newline first"},
      {{"no newline at all"}, "no newline at all", "end of data without newline"},
      {{std::string(5000, 'x')}, std::string(4096, 'x'), "cut at the limit"},
      {{std::string(4096, 'x'), "\n"}, std::string(4096, 'x'), "exactly the limit"},
      {{std::string(4095, 'x'), "yz\n"}, std::string(4095, 'x') + "y", "crosses the limit in a chunk"},
      {{std::string(3000, 'x'), std::string(3000, 'y'), "\nmore"}, std::string(3000, 'x') + std::string(1096, 'y'),
       "limit across chunks"},
  };
  for (const auto& c : cases) {
    lineSniffer s;
    // Write must report each chunk's full size, even past the limit or after the first line has
    // ended.
    for (const auto& chunk : c.chunks) EXPECT_EQ(s.Write(chunk), chunk.size()) << c.why;
    EXPECT_EQ(s.Line(), c.line) << c.why;
  }
}

// pipe between two plain TCP connections: both directions at once, sinks fed, and when one
// side closes the other is closed too after everything read was written on.
TEST(Pipe, JoinsTwoConnectionsAndClosesBoth) {
  runLoop([](asio::io_context& io) -> asio::awaitable<void> {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Each call connects a client socket to acc and accepts it, yielding the two ends of one TCP
    // connection.
    auto connectPair = [&]() -> asio::awaitable<std::pair<tcp::socket, tcp::socket>> {
      tcp::socket c(io);
      co_await c.async_connect(acc.local_endpoint(), asio::use_awaitable);
      tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
      co_return std::pair{std::move(c), std::move(s)};
    };
    // publicSide talks to a and localSide to b; pipe joins a and b, so bytes written on either
    // outer socket must come out of the other.
    auto [publicSide, a] = co_await connectPair();
    auto [b, localSide] = co_await connectPair();
    TcpConn ca(std::move(a)), cb(std::move(b));
    lineSniffer sa, sb;
    bool piped = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // sa watches the a-to-b direction and sb the reverse, which is why sa ends up with the
          // request line and sb with the status line.
          co_await pipe(ca, cb, &sa, &sb);
          piped = true;
        },
        asio::detached);

    // A large body after the request line checks that the whole payload passes, not just what the
    // sniffer looks at.
    const std::string request = "PUT /x HTTP/1.1\r\n\r\n" + std::string(300000, 'q');
    co_await asio::async_write(publicSide, asio::buffer(request), asio::use_awaitable);
    std::string got(request.size(), '\0');
    co_await asio::async_read(localSide, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, request);

    std::string answer = "HTTP/1.1 201 Created\r\n\r\n";
    // A megabyte of patterned bytes makes any lost, duplicated or reordered range show in the
    // comparison.
    for (std::size_t i = 0; i < 1000000; ++i) answer.push_back(patternByte(i));
    co_await asio::async_write(localSide, asio::buffer(answer), asio::use_awaitable);
    localSide.close();  // the local service ends: the whole answer must still arrive
    std::string received;
    for (;;) {
      char buf[65536];
      auto [ec, n] = co_await publicSide.async_read_some(asio::buffer(buf), kTuple);
      received.append(buf, n);
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof);
        break;
      }
    }
    EXPECT_EQ(received.size(), answer.size());
    // Comparing with == inside EXPECT_TRUE avoids printing megabytes of data when it fails.
    EXPECT_TRUE(received == answer);
    while (!piped) co_await sleepFor(1ms);
    // Checked only once pipe has returned, after both sniffers have seen all their data.
    EXPECT_EQ(sa.Line(), "PUT /x HTTP/1.1");
    EXPECT_EQ(sb.Line(), "HTTP/1.1 201 Created");
  });
}

TEST_F(Forwarding, LargeResponseIntact) {
  // 64 MiB, sent as 256 chunks of 256 KiB each.
  constexpr std::size_t kSize = 64u << 20;
  runLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    LocalService local(io, [](tcp::socket s) -> asio::awaitable<void> {
      std::string pending;
      const std::string line = co_await readLine(s, pending);
      // readLine keeps the \r\n, and only the first line is read; the Host header stays unread in
      // pending.
      EXPECT_EQ(line, "GET /big HTTP/1.1\r\n");
      std::string head = "HTTP/1.1 200 OK\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
      std::vector<char> chunk(256 * 1024);
      for (std::size_t off = 0; off < kSize; off += chunk.size()) {
        // Each chunk carries the pattern at its absolute offset, so the reader can check every
        // byte by its position in the body.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternByte(off + i);
        co_await asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
      }
    });
    Tunnel tunnel(io, local.addr(), &out, nullptr);
    auto s = co_await tunnel.open();
    co_await writeAll(*s, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // Read and check as it arrives, without keeping 64 MiB around.
    std::string head;
    std::size_t body = 0;
    bool intact = true;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [n, err] = co_await s->read_some(asio::buffer(buf));
      for (std::size_t i = 0; i < n; ++i) {
        // 19 is the length of the status line plus the empty line that ends the head; every later
        // byte is body and is compared with patternByte of its body offset.
        if (head.size() < 19) {
          head.push_back(buf[i]);
        } else {
          intact = intact && buf[i] == patternByte(body);
          ++body;
        }
      }
      if (err) {
        EXPECT_TRUE(base::is(err, base::ErrEOF)) << err.message();
        break;
      }
    }
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(body, kSize);
    EXPECT_TRUE(intact);
    // Closing the stream lets serveStream finish and write its row, which waitServed then waits
    // for.
    co_await s->close();
    co_await tunnel.waitServed(1);
    co_await tunnel.shutdown();
  });
  const std::string row = w.last();
  // Plain row layout: the method padded to 8, the target padded to 50, then a space, the status
  // text padded to 16 and a space, so 8 + 50 + 18 = 76 characters come before the duration.
  EXPECT_EQ(row.substr(0, 76), "GET     /big" + std::string(46, ' ') + " 200 OK           ") << row;
}

TEST_F(Forwarding, OversizedRequestLineIsAStreamRow) {
  runLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    LocalService local(io, [](tcp::socket s) -> asio::awaitable<void> {
      std::string pending;
      co_await readLine(s, pending);
      co_await asio::async_write(s, asio::buffer(std::string("HTTP/1.1 414 URI Too Long\r\n\r\n")), asio::use_awaitable);
    });
    Tunnel tunnel(io, local.addr(), &out, nullptr);
    auto s = co_await tunnel.open();
    // The request line is over 5000 bytes, past the sniffer's 4096-byte limit, so what it keeps
    // has no version field and cannot be parsed.
    co_await writeAll(*s, "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n");
    // The bytes are still forwarded in full, so the service answers normally.
    const std::string answer = co_await readAll(*s);
    EXPECT_EQ(answer, "HTTP/1.1 414 URI Too Long\r\n\r\n");
    co_await s->close();
    co_await tunnel.waitServed(1);
    co_await tunnel.shutdown();
  });
  // A failed parse gives a stream row: time, the word stream, then - for the target and - for the
  // status, 19 + 49 + 2 + 15 + 1 = 86 characters before the duration.
  EXPECT_EQ(w.last().substr(0, 86), "14:05:09  stream  -" + std::string(49, ' ') + " -" + std::string(15, ' ') + " ");
  EXPECT_EQ(outputTestAccess::requests(out).size(), 1u);
}

TEST_F(Forwarding, KeepAliveConnectionGivesOneRow) {
  runLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    LocalService local(io, [](tcp::socket s) -> asio::awaitable<void> {
      std::string pending;
      for (int i = 1;; ++i) {
        std::string line;
        // Blank lines are skipped, such as the empty line ending the previous request's head.
        do {
          line = co_await readLine(s, pending);
        } while (line == "\r\n");
        if (line.empty()) co_return;  // the client went away
        // Request i gets status 200 + i and a one-byte body i, so the answers differ and the first
        // is 201.
        const std::string answer = fmt::format("HTTP/1.1 {} X\r\nContent-Length: 1\r\n\r\n{}", 200 + i, i);
        co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
      }
    });
    Tunnel tunnel(io, local.addr(), &out, nullptr);
    auto s = co_await tunnel.open();
    std::vector<char> buf(4096);
    for (int i = 1; i <= 3; ++i) {
      co_await writeAll(*s, fmt::format("GET /r{} HTTP/1.1\r\n\r\n", i));
      std::string got;
      // Reads until the head is complete and this request's body byte has arrived, or the stream
      // fails.
      while (got.find("\r\n\r\n") == std::string::npos || got.back() != static_cast<char>('0' + i)) {
        auto [n, err] = co_await s->read_some(asio::buffer(buf));
        got.append(buf.data(), n);
        if (err) break;
      }
      EXPECT_EQ(got, fmt::format("HTTP/1.1 {} X\r\nContent-Length: 1\r\n\r\n{}", 200 + i, i));
      // The pauses make the connection last at least 60 ms, which the duration check below relies
      // on.
      co_await sleepFor(20ms);
    }
    // serveStream has not returned while the stream stays open across all three requests.
    EXPECT_EQ(tunnel.served(), 0);
    co_await s->close();
    co_await tunnel.waitServed(1);
    // One accepted connection shows the local side saw all three requests on a single TCP
    // connection.
    EXPECT_EQ(local.accepted, 1);
    co_await tunnel.shutdown();
  });
  const auto writes = w.writes();
  ASSERT_EQ(writes.size(), 1u);
  // The single row names only the first request and its status, 201 Created.
  EXPECT_EQ(writes[0].substr(0, 76), "GET     /r1" + std::string(47, ' ') + " 201 Created      ");
  // The duration is the connection's whole life (three requests 20 ms apart at least).
  const std::string dur = writes[0].substr(76, writes[0].size() - 77);
  // Accepts a millisecond value of at least 60, or any seconds value other than 0s.
  EXPECT_TRUE(dur.ends_with("ms") ? std::stoi(dur) >= 60 : dur.ends_with("s") && dur != "0s") << dur;
}

TEST_F(Forwarding, UnreachableLocalServiceClosesStreamWithoutData) {
  // A port with no listener makes the dial fail with connection refused.
  const std::uint16_t port = testkit::free_port();
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  base::StringWriter logOut;
  // A warn-level logger writing to a string, so the warning line can be searched for afterwards.
  auto log = std::make_shared<const base::Logger>(&logOut, base::level::kWarn, fixedTime);
  runLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    Tunnel tunnel(io, addr, &out, log);
    auto s = co_await tunnel.open();
    co_await writeAll(*s, "GET / HTTP/1.1\r\n\r\n");
    // The stream is closed without any bytes coming back.
    EXPECT_EQ(co_await readAll(*s), "");
    co_await tunnel.waitServed(1);
    co_await tunnel.shutdown();
  });
  const std::string err = fmt::format("dial tcp {}: Connection refused", addr);
  // The only output is the message line; neither a request row nor a stream row is written.
  EXPECT_EQ(w.all(), fmt::format("14:05:09  local service {} unreachable: {}\n", addr, err));
  EXPECT_TRUE(outputTestAccess::requests(out).empty()) << "no request row";
  EXPECT_NE(logOut.str().find(fmt::format("level=WARN msg=\"local service unreachable\" local={} err=\"{}\"\n", addr, err)),
            std::string::npos)
      << logOut.str();
}

TEST_F(Forwarding, ServiceClosingRightAfterAnsweringDeliversEverything) {
  std::string answer = "HTTP/1.0 200 OK\r\n\r\n";
  // Three million patterned bytes after the head, which the service writes and then closes on at
  // once.
  for (std::size_t i = 0; i < 3000000; ++i) answer.push_back(patternByte(i));
  runLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    LocalService local(io, [&answer](tcp::socket s) -> asio::awaitable<void> {
      std::string pending;
      co_await readLine(s, pending);
      co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
      // Closing right after the write is the case under test: bytes still in flight must reach the
      // stream before its end does.
      s.close();
    });
    Tunnel tunnel(io, local.addr(), &out, nullptr);
    // Three rounds on one tunnel, each with a new stream and therefore a new local connection.
    for (int round = 0; round < 3; ++round) {
      auto s = co_await tunnel.open();
      co_await writeAll(*s, "GET / HTTP/1.0\r\n\r\n");
      const std::string got = co_await readAll(*s);
      EXPECT_EQ(got.size(), answer.size());
      EXPECT_TRUE(got == answer);
      co_await s->close();
    }
    co_await tunnel.waitServed(3);
    co_await tunnel.shutdown();
  });
}

TEST(DialLocal, TriesEveryAddressAndKeepsTheLimit) {
  runLoop([](asio::io_context& io) -> asio::awaitable<void> {
    // localhost names both loopback addresses here; a service on only one of them is found
    // whichever the lookup lists first.
    tcp::resolver resolver(io);
    // The port does not matter; only the address families that localhost resolves to are used.
    auto [rerr, results] = co_await resolver.async_resolve("localhost", "1", kTuple);
    bool v4 = false, v6 = false;
    for (const auto& r : results) (r.endpoint().address().is_v4() ? v4 : v6) = true;
    for (const char* ip : {"127.0.0.1", "::1"}) {
      // A family that localhost does not resolve to is skipped, since dialLocal could never reach
      // a listener there.
      if (!(std::string_view(ip) == "::1" ? v6 : v4)) continue;
      boost::system::error_code ec;
      tcp::acceptor acc(io);
      const auto ep = tcp::endpoint(asio::ip::make_address(ip), 0);
      acc.open(ep.protocol(), ec);
      if (ec) continue;  // no IPv6 here
      acc.bind(ep, ec);
      if (ec) continue;
      acc.listen();
      auto [sock, err] = co_await dialLocal(fmt::format("localhost:{}", acc.local_endpoint().port()), 5s);
      EXPECT_FALSE(err) << ip << ": " << err.message();
      // The peer address shows which loopback address the dial actually reached.
      EXPECT_EQ(sock.remote_endpoint(ec).address().to_string(), ip);
    }

    // A listener whose backlog is full drops further connection attempts: the dial gives up
    // at the limit with a time-out.
    tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Backlog 0 plus four nonblocking connects that are never accepted fill the queue, so further
    // connection attempts go unanswered.
    full.listen(0);
    std::vector<int> fillers;  // connection attempts that are never accepted
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(full.local_endpoint().port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 4; ++i) {
      fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      (void)::connect(fillers.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // With 300 ms as the limit, a dial that ignored it would hang the test instead of failing.
    auto [sock, err] = co_await dialLocal(fmt::format("127.0.0.1:{}", full.local_endpoint().port()), 300ms);
    EXPECT_TRUE(err);
    EXPECT_TRUE(base::is_timeout(err)) << err.message();

    for (int fd : fillers) ::close(fd);

    auto [s2, err2] = co_await dialLocal("no-port", 1s);
    // An address without a port fails at once with a parse error, reported under the dial tcp
    // prefix.
    EXPECT_EQ(err2.message(), "dial tcp no-port: missing port in address");
  });
}

// A terminal nobody reads (a full pipe) must not hold up forwarding: the display falls
// behind, the data does not.
TEST(ForwardingWithStalledConsole, DataKeepsFlowing) {
  useUTC();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // Nonblocking writes fill the pipe to capacity; nothing ever reads fds[0].
  while (::write(fds[1], "x", 1) == 1) {
  }
  ::fcntl(fds[1], F_SETFL, 0);  // every further write to it blocks

  base::BackgroundWriter::Options opts;
  // At most 4096 bytes wait for the blocked pipe; anything beyond is dropped.
  opts.max_queued_bytes = 4096;
  opts.close_timeout = 50ms;
  auto console = std::make_unique<base::BackgroundWriter>(std::make_unique<base::FdWriter>(fds[1]), opts);
  // Both terminal frames and plain lines go to the same stalled console.
  for (bool term : {true, false}) {
    output out(*console, "http://localhost:3000", "v0.2.0", fixedTime, term);
    runLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      LocalService local(io, [](tcp::socket s) -> asio::awaitable<void> {
        std::string pending;
        co_await readLine(s, pending);
        std::string answer = "HTTP/1.1 200 OK\r\n\r\n" + std::string(100000, 'z');
        co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
      });
      Tunnel tunnel(io, local.addr(), &out, nullptr);
      // 200 requests, each with an answer of 100019 bytes: the 19-byte head plus 100000 z bytes.
      for (int i = 0; i < 200; ++i) {
        auto s = co_await tunnel.open();
        co_await writeAll(*s, fmt::format("GET /{} HTTP/1.1\r\n\r\n", i));
        const std::string got = co_await readAll(*s);
        EXPECT_EQ(got.size(), 100019u);
        co_await s->close();
      }
      co_await tunnel.waitServed(200);
      co_await tunnel.shutdown();
    });
  }
  EXPECT_GT(console->dropped(), 0u) << "plain lines beyond the bound are dropped, not waited for";
  console.reset();  // gives up on the blocked pipe after close_timeout
}

}  // namespace
}  // namespace gorv::client
