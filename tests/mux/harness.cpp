/*
 * Supplies the session test helpers. run drives a coroutine body on its own io_context under a
 * time limit and rethrows what the body threw. The socket-pair setups put a session on one end and
 * either a RawPeer or a second session on the other. RawPeer keeps unread socket bytes in in_ and
 * cuts whole frames from its front, where only DATA lengths count as payload. read_all and
 * read_exact loop over Stream::read_some, and pattern makes repeatable bytes.
 */
#include "mux/harness.hpp"

#include <algorithm>
#include <exception>

// GCC 12 misreads Asio's coroutine frame allocation (its own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gorv::mux::testing {

namespace {
// With as_tuple, awaits yield the error code in a tuple instead of throwing, so the helpers below
// check ec themselves.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}

void run(std::function<asio::awaitable<void>(asio::any_io_executor)> body, std::chrono::milliseconds limit) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  // The completion handler records that the body finished and any exception it threw. It runs on
  // io, so the captured locals outlive it.
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  // run_for returns either when io runs out of work or when the limit passes. done and stopped()
  // tell these apart for the body and for the tasks it started.
  io.run_for(limit);
  ASSERT_TRUE(done) << "test body did not finish within " << limit.count() << " ms";
  ASSERT_TRUE(io.stopped()) << "tasks still running " << limit.count() << " ms after the start";
  // Reached only when both asserts pass. The body's exception is rethrown so the test reports it.
  if (failure) std::rethrow_exception(failure);
}

std::pair<local_socket, local_socket> socket_pair(const asio::any_io_executor& ex) {
  local_socket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  return {std::move(a), std::move(b)};
}

bool LogLines::has(std::string_view prefix, std::string_view part) {
  // Takes the same mutex as the log callback set up by test_config.
  std::lock_guard lock(mu);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.starts_with(prefix) && l.find(part) != std::string::npos; });
}

Config test_config(const std::shared_ptr<LogLines>& log) {
  Config cfg;
  cfg.enable_keepalive = false;
  if (log) {
    // The callback holds its own shared_ptr, so the LogLines stays alive as long as any copy of
    // the config.
    cfg.log = [log](std::string_view line) {
      std::lock_guard lock(log->mu);
      log->lines.emplace_back(line);
    };
  }
  return cfg;
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(kNoThrow);
}

asio::awaitable<bool> RawPeer::fill(std::size_t n, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // One timer covers the whole call, so limit bounds the total wait, not each read.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  char buf[65536];
  while (in_.size() < n) {
    // Each read races the timer. Index 1 means the timer won; an error, including EOF, also gives
    // false. Bytes read so far stay in in_.
    auto r = co_await (sock_.async_read_some(asio::buffer(buf), kNoThrow) || timer.async_wait(kNoThrow));
    if (r.index() == 1) co_return false;
    auto [ec, got] = std::get<0>(r);
    if (ec) co_return false;
    in_.append(buf, got);
  }
  co_return true;
}

asio::awaitable<Frame> RawPeer::read_frame() {
  Frame f;
  // Version 0xFF marks a failed read for callers that check the header.
  f.h.version = 0xFF;
  if (!co_await fill(kHeaderSize, 5s)) {
    ADD_FAILURE() << "raw peer: no frame header";
    co_return f;
  }
  // The header is decoded in place and consumed only after the whole frame is present.
  Header h = decode_header(reinterpret_cast<const std::uint8_t*>(in_.data()));
  std::size_t len = h.type == static_cast<std::uint8_t>(FrameType::kData) ? h.length : 0;
  if (!co_await fill(kHeaderSize + len, 5s)) {
    ADD_FAILURE() << "raw peer: payload cut short: " << describe(h);
    co_return f;
  }
  f.h = h;
  f.payload = in_.substr(kHeaderSize, len);
  in_.erase(0, kHeaderSize + len);
  co_return f;
}

asio::awaitable<void> RawPeer::write(const Header& h, std::string_view payload) {
  HeaderBytes b = encode_header(h);
  // Header and payload go into one buffer, so a single async_write sends the frame.
  std::string bytes(reinterpret_cast<const char*>(b.data()), b.size());
  bytes.append(payload);
  co_await write_bytes(bytes);
}

asio::awaitable<void> RawPeer::write_bytes(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(bytes), kNoThrow);
  EXPECT_FALSE(ec) << "raw peer write: " << ec.message();
}

asio::awaitable<bool> RawPeer::quiet_for(std::chrono::milliseconds d) {
  // Unconsumed bytes already count as not quiet. Otherwise the result is true unless a byte
  // arrives within d; an error or close within d also gives true.
  if (!in_.empty()) co_return false;
  co_return !co_await fill(1, d);
}

asio::awaitable<bool> RawPeer::closed_within(std::chrono::milliseconds d, std::vector<Frame>* frames) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  char buf[65536];
  for (;;) {
    // Reads until the socket reports an error, usually the close; if the timer fires first, the
    // result is false.
    auto r = co_await (sock_.async_read_some(asio::buffer(buf), kNoThrow) || timer.async_wait(kNoThrow));
    if (r.index() == 1) co_return false;
    auto [ec, got] = std::get<0>(r);
    if (ec) break;
    in_.append(buf, got);
  }
  // Whole frames that came before the end.
  while (in_.size() >= kHeaderSize) {
    Header h = decode_header(reinterpret_cast<const std::uint8_t*>(in_.data()));
    std::size_t len = h.type == static_cast<std::uint8_t>(FrameType::kData) ? h.length : 0;
    // A trailing partial frame stops the loop and stays in in_.
    if (in_.size() < kHeaderSize + len) break;
    if (frames != nullptr) frames->push_back({h, in_.substr(kHeaderSize, len)});
    in_.erase(0, kHeaderSize + len);
  }
  co_return true;
}

RawSetup raw_setup(const asio::any_io_executor& ex, Config cfg, Role role) {
  auto [a, b] = socket_pair(ex);
  RawSetup s;
  s.session = Session::start(ex, std::make_unique<SocketConn>(std::move(a)), std::move(cfg), role);
  s.peer = std::make_unique<RawPeer>(std::move(b));
  return s;
}

PairSetup pair_setup(const asio::any_io_executor& ex, Config cfg) {
  auto [a, b] = socket_pair(ex);
  PairSetup p;
  p.client = Session::start(ex, std::make_unique<SocketConn>(std::move(a)), cfg, Role::kClient);
  p.server = Session::start(ex, std::make_unique<SocketConn>(std::move(b)), cfg, Role::kServer);
  return p;
}

// The n bytes are appended before err is checked, so data that arrives with EOF or an error is
// kept. EOF counts as success.
asio::awaitable<base::Result<std::string>> read_all(Stream& s, std::size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto [n, err] = co_await s.read_some(asio::buffer(buf));
    out.append(buf, 0, n);
    if (base::is(err, base::ErrEOF)) co_return base::Result<std::string>{out, {}};
    if (err) co_return base::Result<std::string>{out, err};
  }
}

// On error, returns the bytes read so far with the error.
asio::awaitable<base::Result<std::string>> read_exact(Stream& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto [k, err] = co_await s.read_some(asio::buffer(out.data() + got, n - got));
    got += k;
    if (err) {
      out.resize(got);
      co_return base::Result<std::string>{out, err};
    }
  }
  co_return base::Result<std::string>{out, {}};
}

std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  // The seed fixes the starting state. Each byte is the top 8 bits after a linear congruential
  // step, so equal n and seed always give equal bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace gorv::mux::testing
