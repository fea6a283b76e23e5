/*
 * Tests Dial against an in-process server that accepts the WebSocket, runs the multiplexer's
 * server role and checks each stream it opens by round trip. Each test builds its own io_context
 * and drives it from the test thread with run_on or run_for, so server and client share one loop.
 * Cases cover integrity across many streams, the diagnostics sent to the logger, the WebSocket
 * closing handshake and the 401 sentinel.
 */
#include "transport/dial.hpp"

#include "base/context.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "transport/errors.hpp"
#include "transport/peers.hpp"
#include "transport/ws_accept.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace gorv::transport {
namespace {

using namespace testing;

// Deterministic bytes of length n. Each step advances seed with a linear congruential update and
// keeps bits 16 to 23 (the char cast drops the rest), so streams with different seeds carry
// different data and echoes compare exactly.
std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// Collects everything up to the first read error, including bytes delivered with that error; end
// of stream and failure both just return what arrived.
asio::awaitable<std::string> read_all(mux::Stream& s) {
  std::string got;
  std::vector<char> buf(16384);
  for (;;) {
    auto [n, err] = co_await s.read_some(asio::buffer(buf));
    got.append(buf.data(), n);
    if (err) co_return got;
  }
}

// The tunnel server's side: accepts the WebSocket, runs the server role of the multiplexer,
// opens `streams` streams that each carry a pattern to the client and expect it back.
struct MuxServer {
  // The handler keeps the request target, the Authorization header and the server session in
  // fields for the test to inspect.
  explicit MuxServer(asio::io_context& io, int streams, std::size_t bytes)
      : server(io, [this, &io, streams, bytes](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
          auto [ws, err] = co_await accept_websocket(std::move(conn), nullptr);
          if (err) co_return;
          target = ws.target;
          for (const auto& [k, v] : ws.headers) {
            if (k == "Authorization") authorization = v;
          }
          // First one data frame for a stream nobody opened: the client discards it with a
          // warning, which shows where its diagnostics go.
          const std::string stray{0, 0, 0, 0, 0, 0, 0, 99, 0, 0, 0, 3, 'x', 'y', 'z'};
          if (auto [n, werr] = co_await ws.conn->write(asio::buffer(stray)); werr) co_return;
          auto sess = mux::Session::start(io.get_executor(), std::move(ws.conn), mux::Config{}, mux::Role::kServer);
          session = sess;
          for (int i = 0; i < streams; ++i) {
            asio::co_spawn(io, round_trip(sess, i, bytes), asio::detached);
          }
          // The client's control stream: echoed.
          auto [ctl, aerr] = co_await sess->accept();
          if (aerr) co_return;
          const std::string got = co_await read_all(*ctl);
          co_await ctl->write(asio::buffer(got));
          co_await ctl->close();
        }) {}

  // Closing after the write tells the client the pattern is complete, which lets its read_all
  // return and echo it back; intact counts streams whose echo matched byte for byte.
  asio::awaitable<void> round_trip(mux::SessionPtr sess, int i, std::size_t bytes) {
    auto [s, err] = co_await sess->open();
    if (err) co_return;
    const std::string sent = pattern(bytes, static_cast<std::uint32_t>(i));
    auto [n, werr] = co_await s->write(asio::buffer(sent));
    co_await s->close();
    const std::string back = co_await read_all(*s);
    if (!werr && back == sent) ++intact;
  }

  ScriptServer server;
  std::string target, authorization;
  mux::SessionPtr session;
  int intact = 0;
};

TEST(Dial, MultiplexedSessionOverTheWebSocketCarriesManyStreamsIntact) {
  asio::io_context io;
  constexpr int kStreams = 16;
  constexpr std::size_t kBytes = 300000;  // more than a stream window
  MuxServer peer(io, kStreams, kBytes);
  base::StringWriter log_out;
  auto logger = std::make_shared<base::Logger>(&log_out, base::level::kDebug);
  auto ctx = base::Context::make();
  auto client = std::make_shared<HttpClient>();
  client->use_env_proxy = false;

  auto [sess, err] = run_on(io, Dial(ctx, peer.server.url("ws", "/_connect"), "tok-123", client, logger));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(peer.authorization, "Bearer tok-123");
  EXPECT_EQ(peer.target, "/_connect");

  const std::string control = run_on(io, [&]() -> asio::awaitable<std::string> {
    auto [ctl, oerr] = co_await sess->open();
    EXPECT_FALSE(oerr);
    // Every stream the server opens is echoed back, while the control stream is in use.
    for (int i = 0; i < kStreams; ++i) {
      auto [s, aerr] = co_await sess->accept();
      EXPECT_FALSE(aerr) << aerr.message();
      if (aerr) break;
      asio::co_spawn(io, [s]() -> asio::awaitable<void> {
        const std::string got = co_await read_all(*s);
        co_await s->write(asio::buffer(got));
        co_await s->close();
      }, asio::detached);
    }
    // The control message goes out only after every server stream was accepted; closing the write
    // side lets the server's read_all finish and echo it.
    co_await ctl->write(asio::buffer(std::string("{\"type\":\"register\"}\n")));
    co_await ctl->close();
    co_return co_await read_all(*ctl);
  }());
  EXPECT_EQ(control, "{\"type\":\"register\"}\n");
  // Waits up to 200 rounds of 20 ms, about 4 s, for the server's round trips to finish.
  for (int i = 0; i < 200 && peer.intact < kStreams; ++i) run_for(io, 20ms);
  EXPECT_EQ(peer.intact, kStreams);

  // The multiplexer's diagnostics reach the logger at debug level, one record per line.
  // Cancelling the context ends the session at once, and quietly: our own cancellation is not
  // an error worth a diagnostic.
  ctx->cancel();
  // The 5 s limit bounds the wait for the cancelled session to close.
  run_on(io, [&]() -> asio::awaitable<bool> {
    co_await sess->wait_closed();
    co_return true;
  }(), std::chrono::seconds(5));
  EXPECT_TRUE(sess->is_closed());
  EXPECT_TRUE(base::is(sess->shutdown_reason(), base::ErrCanceled)) << sess->shutdown_reason().message();
  EXPECT_EQ(log_out.str().find("[ERR]"), std::string::npos) << log_out.str();
  EXPECT_EQ(log_out.str().find("context canceled"), std::string::npos) << log_out.str();
  EXPECT_NE(log_out.str().find(" level=DEBUG msg=\"[WARN] discarding data for stream not in table: 99\"\n"),
            std::string::npos)
      << log_out.str();
  // Every line of the log must be a multiplexer warning relayed at debug level; any other record
  // fails here.
  std::istringstream lines(log_out.str());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find(" level=DEBUG msg=\"[WARN] "), std::string::npos) << line;
  }
  EXPECT_EQ(log_out.str().find("\\n\""), std::string::npos) << "a line kept its newline: " << log_out.str();
}

TEST(Dial, ClosingTheSessionRunsTheWebSocketClosingHandshake) {
  asio::io_context io;
  // No server-opened streams and no payload.
  MuxServer peer(io, 0, 0);
  auto client = std::make_shared<HttpClient>();
  client->use_env_proxy = false;
  auto [sess, err] = run_on(io, Dial(base::Context::make(), peer.server.url("ws", "/_connect"), "t", client, nullptr));
  ASSERT_FALSE(err) << err.message();
  const auto start = std::chrono::steady_clock::now();
  run_on(io, [&]() -> asio::awaitable<bool> {
    sess->close();
    co_await sess->wait_closed();
    co_return true;
  }());
  // The server answered our close frame, so nothing waited out the 5 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The server side may close a little after the client; up to 100 polls of 10 ms are allowed.
  for (int i = 0; i < 100 && !(peer.session && peer.session->is_closed()); ++i) run_for(io, 10ms);
  ASSERT_TRUE(peer.session);
  EXPECT_TRUE(peer.session->is_closed());
  // A clean close shows up on the server as end of stream, not as an error.
  EXPECT_EQ(peer.session->shutdown_reason(), base::ErrEOF) << peer.session->shutdown_reason().message();
}

// A 401 answer to the upgrade must return ErrUnauthorized itself, comparable with ==, and no
// session.
TEST(Dial, UnauthorizedIsTheSentinelItself) {
  asio::io_context io;
  ScriptServer server(io, [](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
    co_await read_request(*conn);
    co_await send_text(*conn, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  });
  auto client = std::make_shared<HttpClient>();
  client->use_env_proxy = false;
  auto [sess, err] = run_on(io, Dial(base::Context::make(), server.url("ws", "/_connect"), "bad", client, nullptr));
  EXPECT_EQ(err, ErrUnauthorized);
  EXPECT_EQ(sess, nullptr);
}

}  // namespace
}  // namespace gorv::transport
