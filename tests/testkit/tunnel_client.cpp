/*
 * Runs a scripted tunnel client on a private io_context driven by one background thread, with all
 * state in a shared State that coroutines keep alive through shared_from_this. The constructor
 * spawns start(), which dials, sends the register message and reads the reply. It then spawns
 * watchers for the session's end, for the control stream and, after an ack, for incoming streams.
 * Public methods post work to the loop, run a coroutine there and block on its future, or read
 * fields under mu; cv wakes waiters on each change.
 */
#include "testkit/tunnel_client.hpp"

#include "base/context.hpp"
#include "mux/session.hpp"
#include "protocol/io.hpp"
#include "transport/dial.hpp"
#include "transport/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// GCC 12 misreads Asio's coroutine frame allocation (aligned_alloc paired with its own
// operator delete) in large coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gorv::testkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }
}  // namespace

struct TunnelClient::State : std::enable_shared_from_this<State> {
  asio::io_context io;
  // Keeps io.run() from returning while no handler is queued; the destructor resets it before
  // stopping the loop.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<base::Context> ctx = base::Context::make();
  TunnelOptions opts;
  mux::SessionPtr session;  // event-loop thread only
  // The first failure of dialing, opening the control stream, writing the register message or
  // reading the reply; empty when all succeed.
  base::Error err;
  protocol::Message reply;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool ended = false;
  std::string captured;
  std::size_t streams = 0;

  asio::awaitable<void> start() {
    // Holds the State alive for as long as this coroutine runs, even if the TunnelClient is
    // destroyed first.
    auto self = shared_from_this();
    auto http = std::make_shared<transport::HttpClient>();
    http->use_env_proxy = false;
    http->ca_file = opts.ca_file;
    http->overall_timeout = std::chrono::duration_cast<base::Duration>(seconds(opts.timeout_s));
    auto [sess, derr] = co_await transport::Dial(ctx, opts.url, opts.token, http, nullptr);
    if (derr) {
      err = derr;
      // A failed dial never creates a session, so watch_end would never fire; marking ended here
      // lets wait_closed return at once.
      mark_ended();
      co_return;
    }
    session = sess;
    // Started right after the dial, so ended is set however the session later ends, including
    // after the early returns below.
    asio::co_spawn(io, watch_end(), asio::detached);

    auto [ctl, oerr] = co_await session->open();
    if (oerr) {
      err = oerr;
      co_return;
    }
    if (!opts.raw_register.empty()) {
      auto [n, werr] = co_await ctl->write(asio::buffer(opts.raw_register));
      err = werr;
    } else {
      err = co_await protocol::Write(*ctl, opts.reg);
    }
    if (err) co_return;
    // Bounds only the wait for the reply; the deadline is cleared right after so hold_control can
    // block for the session's whole life.
    ctl->set_read_deadline(Clock::now() + seconds(opts.timeout_s));
    auto reader = std::make_unique<protocol::Reader>(*ctl);
    auto [m, rerr] = co_await reader->Read();
    ctl->set_read_deadline({});
    if (rerr) {
      err = rerr;
      co_return;
    }
    reply = m;
    // An "error" reply, or kIgnore, leaves incoming streams unaccepted.
    if (reply.Type == "ack" && opts.streams != TunnelOptions::Streams::kIgnore) {
      asio::co_spawn(io, accept_loop(), asio::detached);
    }
    // The control stream stays open until the session ends, as with the real client.
    asio::co_spawn(io, hold_control(ctl), asio::detached);
  }

  void mark_ended() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }

  asio::awaitable<void> watch_end() {
    auto s = session;
    co_await s->wait_closed();
    mark_ended();
  }

  asio::awaitable<void> hold_control(mux::StreamPtr ctl) {
    char buf[512];
    // Reads and discards whatever the server sends until the stream fails or ends; only then is
    // the session closed.
    for (;;) {
      auto [n, e] = co_await ctl->read_some(asio::buffer(buf));
      if (e) break;
    }
    // The server ended the control stream: the session is over for a client.
    session->close();
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [s, e] = co_await session->accept();
      if (e) co_return;
      {
        std::lock_guard lock(mu);
        ++streams;
        cv.notify_all();
      }
      switch (opts.streams) {
        case TunnelOptions::Streams::kEcho: asio::co_spawn(io, echo(s), asio::detached); break;
        case TunnelOptions::Streams::kCapture: asio::co_spawn(io, capture(s), asio::detached); break;
        case TunnelOptions::Streams::kForward: asio::co_spawn(io, forward(s), asio::detached); break;
        case TunnelOptions::Streams::kIgnore: break;
      }
    }
  }

  asio::awaitable<void> echo(mux::StreamPtr s) {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      auto [n, e] = co_await s->read_some(asio::buffer(buf));
      // Data is written back before the error is checked, since a read may return bytes together
      // with the end of the stream.
      if (n > 0) {
        auto [w, we] = co_await s->write(asio::buffer(buf.data(), n));
        if (we) break;
      }
      if (e) break;
    }
    co_await s->close();
  }

  asio::awaitable<void> capture(mux::StreamPtr s) {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      auto [n, e] = co_await s->read_some(asio::buffer(buf));
      if (n > 0) {
        std::lock_guard lock(mu);
        captured.append(buf.data(), n);
        cv.notify_all();
      }
      if (e) break;
    }
    co_await s->close();
  }

  asio::awaitable<void> forward(mux::StreamPtr s) {
    const auto colon = opts.forward_to.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(opts.forward_to.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(opts.forward_to.substr(colon + 1))));
    auto sock = std::make_shared<tcp::socket>(io);
    auto [cec] = co_await sock->async_connect(ep, kTuple);
    if (cec) {
      co_await s->close();
      co_return;
    }
    // No half-close: whichever side ends first ends both.
    auto done = std::make_shared<bool>(false);
    // One direction runs detached and the other in this coroutine; the shared done flag lets
    // whichever finishes first close both ends.
    asio::co_spawn(io, stream_to_socket(s, sock, done), asio::detached);
    co_await socket_to_stream(s, sock, done);
  }

  // Coroutine parameters live in the coroutine's frame: these copies outlive the caller.
  static asio::awaitable<void> end_both(mux::StreamPtr s, std::shared_ptr<tcp::socket> sock,
                                        std::shared_ptr<bool> done) {
    // The second caller returns here, so the socket and the stream are each closed once.
    if (*done) co_return;
    *done = true;
    boost::system::error_code ec;
    sock->close(ec);
    co_await s->close();
  }

  static asio::awaitable<void> stream_to_socket(mux::StreamPtr s, std::shared_ptr<tcp::socket> sock,
                                                std::shared_ptr<bool> done) {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      auto [n, e] = co_await s->read_some(asio::buffer(buf));
      if (n > 0) {
        auto [wec, w] = co_await asio::async_write(*sock, asio::buffer(buf.data(), n), kTuple);
        if (wec) break;
      }
      if (e) break;
    }
    co_await end_both(s, sock, done);
  }

  static asio::awaitable<void> socket_to_stream(mux::StreamPtr s, std::shared_ptr<tcp::socket> sock,
                                                std::shared_ptr<bool> done) {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), kTuple);
      if (n > 0) {
        auto [w, we] = co_await s->write(asio::buffer(buf.data(), n));
        if (we) break;
      }
      if (ec) break;
    }
    co_await end_both(s, sock, done);
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

// Blocks until start() finishes or timeout_s plus 5 seconds pass; on that timeout err gets a
// message while start() may still be running.
TunnelClient::TunnelClient(TunnelOptions opts) : st_(std::make_shared<State>()) {
  st_->opts = std::move(opts);
  auto s = st_;
  // The thread holds its own shared_ptr, so State outlives this object until the thread is joined.
  s->thread = std::thread([s] { s->io.run(); });
  auto started = asio::co_spawn(s->io, s->start(), asio::use_future);
  if (started.wait_for(seconds(s->opts.timeout_s + 5)) != std::future_status::ready) {
    s->err = base::make_error("tunnel client: no reply in time");
  }
}

// Shutdown order: ask the session to close and wait up to 10 s for it to end, then cancel the
// context for anything still pending. After that the work guard is dropped, the loop is stopped
// from inside itself and the thread is joined.
TunnelClient::~TunnelClient() {
  close();
  wait_closed(10);
  st_->ctx->cancel();
  st_->work.reset();
  asio::post(st_->io, [s = st_] { s->io.stop(); });
  st_->thread.join();
}

const base::Error& TunnelClient::error() const { return st_->err; }
const protocol::Message& TunnelClient::reply() const { return st_->reply; }

// Opens and at once closes a stream of this side's own, reporting only whether the open succeeded;
// with no session it fails with "not connected".
base::Error TunnelClient::try_open() {
  auto s = st_;
  return s->run([s]() -> asio::awaitable<base::Error> {
    if (!s->session) co_return base::make_error("not connected");
    auto [st, e] = co_await s->session->open();
    if (!e) co_await st->close();
    co_return e;
  }());
}

base::Error TunnelClient::open_and_write(const std::string& data) {
  auto s = st_;
  return s->run([s, data]() -> asio::awaitable<base::Error> {
    if (!s->session) co_return base::make_error("not connected");
    auto [st, e] = co_await s->session->open();
    if (e) co_return e;
    auto [n, we] = co_await st->write(asio::buffer(data));
    if (we) co_return we;
    st->set_read_deadline(Clock::now() + std::chrono::seconds(5));
    char c;
    auto [r, re] = co_await st->read_some(asio::buffer(&c, 1));
    // A read that succeeds means the server answered rather than resetting the stream, which is
    // reported as the error "stream answered"; otherwise the read's own error is returned.
    co_return re ? re : base::make_error("stream answered");
  }());
}

// Posted rather than run in place, since session is touched only on the loop thread; returns
// without waiting for the close.
void TunnelClient::close() {
  auto s = st_;
  asio::post(s->io, [s] {
    if (s->session) s->session->close();
  });
}

bool TunnelClient::wait_closed(double timeout_s) {
  std::unique_lock lock(st_->mu);
  // Returns false when timeout_s passes with the session still open.
  return st_->cv.wait_for(lock, seconds(timeout_s), [&] { return st_->ended; });
}

bool TunnelClient::closed() const {
  std::lock_guard lock(st_->mu);
  return st_->ended;
}

std::string TunnelClient::captured() const {
  std::lock_guard lock(st_->mu);
  return st_->captured;
}

bool TunnelClient::wait_captured(std::size_t n, double timeout_s) const {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, seconds(timeout_s), [&] { return st_->captured.size() >= n; });
}

std::size_t TunnelClient::streams_seen() const {
  std::lock_guard lock(st_->mu);
  return st_->streams;
}

}  // namespace gorv::testkit
