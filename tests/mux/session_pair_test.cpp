// A client session against a server session over a local socket pair: both roles of the one
// implementation, moving real traffic.
#include "mux/errors.hpp"
#include "mux/harness.hpp"

#include <gtest/gtest.h>

#include <random>

// GCC 12 misreads Asio's coroutine frame allocation (its own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gorv::mux::testing {
namespace {

using asio::awaitable;

// Writes `data` in chunks of random size, then half-closes.
awaitable<base::Error> write_chunked(Stream& s, const std::string& data, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::size_t off = 0;
  while (off < data.size()) {
    std::size_t n = std::min<std::size_t>(data.size() - off, std::uniform_int_distribution<std::size_t>(1, 100000)(rng));
    auto [w, err] = co_await s.write(asio::buffer(data.data() + off, n));
    if (err) co_return err;
    off += w;
  }
  co_await s.close();
  co_return base::Error();
}

// Reads to the end with reads of random size.
awaitable<base::Result<std::string>> read_chunked(Stream& s, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  std::string buf(200000, '\0');
  for (;;) {
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, buf.size())(rng);
    auto [got, err] = co_await s.read_some(asio::buffer(buf.data(), n));
    out.append(buf, 0, got);
    if (base::is(err, base::ErrEOF)) co_return base::Result<std::string>{out, {}};
    if (err) co_return base::Result<std::string>{out, err};
  }
}

// Each stream: the client sends a request of random size and half-closes, the server sends
// back a reply of random size derived from the stream and half-closes; both check every byte.
TEST(SessionPair, ManyStreamsWithRandomSizesAndChunking) {
  run(
      [](asio::any_io_executor ex) -> awaitable<void> {
        PairSetup p = pair_setup(ex);
        constexpr int kStreams = 60;
        std::mt19937 rng(7);
        std::vector<std::size_t> req_size(kStreams), rep_size(kStreams);
        for (int i = 0; i < kStreams; ++i) {
          // Mostly small, some beyond one window.
          req_size[i] = i % 5 == 0 ? std::uniform_int_distribution<std::size_t>(0, 700000)(rng)
                                   : std::uniform_int_distribution<std::size_t>(0, 5000)(rng);
          rep_size[i] = std::uniform_int_distribution<std::size_t>(0, 600000)(rng);
        }
        int server_ok = 0;
        int client_ok = 0;
        // Server: accept each stream and serve it in a task of its own.
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
              for (int k = 0; k < kStreams; ++k) {
                auto [s, err] = co_await p.server->accept();
                if (err) {
                  ADD_FAILURE() << "accept: " << err.message();
                  co_return;
                }
                asio::co_spawn(
                    ex,
                    [&, s = s]() -> awaitable<void> {
                      int i = static_cast<int>((s->id() - 1) / 2);
                      auto [req, rerr] = co_await read_chunked(*s, s->id());
                      EXPECT_FALSE(rerr) << rerr.message();
                      EXPECT_TRUE(req == pattern(req_size[i], s->id())) << "request on stream " << s->id();
                      base::Error werr = co_await write_chunked(*s, pattern(rep_size[i], s->id() + 1000), s->id() + 7);
                      EXPECT_FALSE(werr) << werr.message();
                      ++server_ok;
                    },
                    asio::detached);
              }
            },
            asio::detached);
        // Client: open all streams at once, each in a task of its own.
        for (int i = 0; i < kStreams; ++i) {
          asio::co_spawn(
              ex,
              [&, i]() -> awaitable<void> {
                auto [s, err] = co_await p.client->open();
                CO_ASSERT(!err);
                std::string req = pattern(req_size[s->id() / 2], s->id());
                // Write and read at the same time: replies may start before the request ends.
                base::Error werr = base::make_error("not done");
                asio::co_spawn(
                    ex, [&, s = s]() -> awaitable<void> { werr = co_await write_chunked(*s, req, s->id() + 3); },
                    asio::detached);
                auto [rep, rerr] = co_await read_chunked(*s, s->id() + 5);
                EXPECT_FALSE(rerr) << rerr.message();
                EXPECT_TRUE(rep == pattern(rep_size[s->id() / 2], s->id() + 1000)) << "reply on stream " << s->id();
                (void)i;
                ++client_ok;
              },
              asio::detached);
        }
        while (client_ok < kStreams || server_ok < kStreams) {
          co_await sleep(10ms);
        }
        co_await sleep(20ms);
        // Both FINs went both ways: nothing is left in either table.
        EXPECT_EQ(p.client->num_streams(), 0u);
        EXPECT_EQ(p.server->num_streams(), 0u);
        p.client->close();
        p.server->close();
        co_await p.client->wait_closed();
        co_await p.server->wait_closed();
        EXPECT_EQ(p.client->shutdown_reason(), ErrSessionShutdown);
      },
      60s);
}

TEST(SessionPair, HalfCloseBothWays) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    PairSetup p = pair_setup(ex);
    auto [c, cerr] = co_await p.client->open();
    CO_ASSERT(!cerr);
    EXPECT_FALSE((co_await c->write(asio::buffer("question", 8))).err);
    co_await c->close();
    EXPECT_EQ((co_await c->write(asio::buffer("x", 1))).err, ErrStreamClosed);
    auto [s, serr] = co_await p.server->accept();
    CO_ASSERT(!serr);
    auto [q, qerr] = co_await read_all(*s);
    EXPECT_EQ(q, "question");
    EXPECT_FALSE(qerr);
    // The server still writes after the client's FIN; the client still reads after its own.
    EXPECT_FALSE((co_await s->write(asio::buffer("answer", 6))).err);
    co_await s->close();
    auto [a, aerr] = co_await read_all(*c);
    EXPECT_EQ(a, "answer");
    EXPECT_FALSE(aerr);
    co_await sleep(10ms);
    EXPECT_EQ(p.client->num_streams(), 0u);
    EXPECT_EQ(p.server->num_streams(), 0u);
    p.client->close();
    p.server->close();
  });
}

TEST(SessionPair, CloseFromSeveralTasksAtOnce) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    PairSetup p = pair_setup(ex);
    auto [c, cerr] = co_await p.client->open();
    CO_ASSERT(!cerr);
    auto [s, serr] = co_await p.server->accept();
    CO_ASSERT(!serr);
    int readers_done = 0;
    int closers_done = 0;
    // Waiting callers on both sides.
    for (StreamPtr st : {c, s}) {
      asio::co_spawn(
          ex,
          [&, st]() -> awaitable<void> {
            auto [got, err] = co_await read_all(*st);
            EXPECT_FALSE(err) << err.message();  // end of stream, not an error
            ++readers_done;
          },
          asio::detached);
    }
    base::Error accept_err;
    asio::co_spawn(
        ex, [&]() -> awaitable<void> { accept_err = (co_await p.client->accept()).err; }, asio::detached);
    co_await sleep(10ms);
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> awaitable<void> {
            p.client->close();
            co_await p.client->wait_closed();
            ++closers_done;
          },
          asio::detached);
    }
    co_await p.client->wait_closed();
    co_await p.server->wait_closed();  // the server sees the connection end
    co_await sleep(10ms);
    EXPECT_EQ(closers_done, 5);
    EXPECT_EQ(readers_done, 2);
    EXPECT_EQ(accept_err, ErrSessionShutdown);
    EXPECT_EQ(p.client->shutdown_reason(), ErrSessionShutdown);
    EXPECT_EQ(p.server->shutdown_reason(), base::ErrEOF);
    EXPECT_TRUE(p.client->is_closed());
  });
}

// More streams opened at once than may await their ACK, and more than the accept backlog
// holds while the server is slow to accept: every one still gets through, none is refused.
TEST(SessionPair, ThousandsOfStreamsOpenedAtOnce) {
  run(
      [](asio::any_io_executor ex) -> awaitable<void> {
        PairSetup p = pair_setup(ex);
        constexpr int kStreams = 2000;
        int opened = 0;
        int served = 0;
        std::vector<StreamPtr> client_streams;
        for (int i = 0; i < kStreams; ++i) {
          asio::co_spawn(
              ex,
              [&]() -> awaitable<void> {
                auto [s, err] = co_await p.client->open();
                CO_ASSERT(!err);
                client_streams.push_back(s);
                ++opened;
                EXPECT_FALSE((co_await s->write(asio::buffer("ping", 4))).err);
              },
              asio::detached);
        }
        co_await sleep(50ms);
        for (int i = 0; i < kStreams; ++i) {
          auto [s, err] = co_await p.server->accept();
          CO_ASSERT(!err);
          auto [got, rerr] = co_await read_exact(*s, 4);
          EXPECT_EQ(got, "ping");
          ++served;
        }
        while (opened < kStreams) co_await sleep(5ms);
        EXPECT_EQ(served, kStreams);
        EXPECT_EQ(p.client->num_streams(), static_cast<std::size_t>(kStreams));
        p.client->close();
        p.server->close();
      },
      60s);
}

}  // namespace
}  // namespace gorv::mux::testing
