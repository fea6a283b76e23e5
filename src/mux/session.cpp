#include "mux/session.hpp"

#include "mux/errors.hpp"
#include "mux/session_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <exception>

namespace gorv::mux {

namespace detail {

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr const char* kNoAddress = "0.0.0.0:0";
using RS = base::Result<StreamPtr>;

// The session's own tasks never throw; if one did, stop the event loop loudly rather than
// leave a session without its reader or writer.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}
}  // namespace

PendingSend::~PendingSend() {
  // Only when the waiting coroutine is destroyed mid-wait (its event loop went away).
  if (entry != nullptr && entry->waiter == this && (phase == Phase::kQueued || phase == Phase::kInFlight)) {
    entry->waiter = nullptr;
    if (phase == Phase::kQueued) entry->skip = true;
  }
}

SessionImpl::SessionImpl(asio::any_io_executor ex, std::unique_ptr<ByteConn> conn, Config cfg, Role role)
    : ex_(std::move(ex)),
      conn_(std::move(conn)),
      cfg_(std::move(cfg)),
      core_(role, cfg_, *this),
      clock_timer_(ex_),
      keepalive_timer_(ex_),
      rbuf_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufSize)) {}

SessionImpl::~SessionImpl() = default;

void SessionImpl::start() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, recv_loop(), rethrow);
  asio::co_spawn(ex_, send_loop(), rethrow);
  asio::co_spawn(ex_, clock_loop(), rethrow);
  if (cfg_.enable_keepalive) asio::co_spawn(ex_, keepalive_loop(), rethrow);
}

std::string SessionImpl::remote_address() const {
  std::string a = conn_->remote_address();
  return a.empty() ? kNoAddress : a;
}

void SessionImpl::log(std::string_view line) {
  if (cfg_.log) cfg_.log(line);
}

StreamPtr SessionImpl::as_stream(const std::shared_ptr<StreamState>& st) {
  return StreamPtr(st, static_cast<Stream*>(st.get()));
}

std::shared_ptr<StreamState> SessionImpl::make_stream(std::uint32_t id, std::uint32_t window) {
  auto st = std::make_shared<Stream>(shared_from_this(), id, window);
  return std::shared_ptr<StreamState>(st, static_cast<StreamState*>(st.get()));
}

// --- opening and accepting -----------------------------------------------------------------

asio::awaitable<base::Result<StreamPtr>> SessionImpl::open() {
  auto self = shared_from_this();
  Waiter w;
  for (;;) {
    if (core_.ended()) co_return RS{nullptr, ErrSessionShutdown};
    if (core_.remote_goaway()) co_return RS{nullptr, ErrRemoteGoAway};
    if (core_.open_place_free()) break;
    if (!co_await w.wait(&core_.open_waiters)) co_return RS{nullptr, base::ErrCanceled};
  }
  auto [st, err] = core_.open_stream();
  if (err) co_return RS{nullptr, err};
  std::optional<Header> syn = core_.window_update(*st);  // a fresh stream always has its SYN due
  if (base::Error serr = co_await send(*syn)) {
    core_.open_failed(*st);
    co_return RS{nullptr, serr};
  }
  co_return RS{as_stream(st), {}};
}

asio::awaitable<base::Result<StreamPtr>> SessionImpl::accept() {
  auto self = shared_from_this();
  Waiter w;
  for (;;) {
    if (core_.ended()) co_return RS{nullptr, core_.reason()};
    if (auto st = core_.pop_accept()) {
      if (std::optional<Header> ack = core_.window_update(*st)) {
        if (base::Error err = co_await send(*ack)) {
          core_.accept_failed(*st);
          co_return RS{nullptr, err};
        }
      }
      co_return RS{as_stream(st), {}};
    }
    if (!co_await w.wait(&core_.accept_waiters)) co_return RS{nullptr, base::ErrCanceled};
  }
}

asio::awaitable<void> SessionImpl::wait_closed() {
  auto self = shared_from_this();
  Waiter w;
  while (!torn_down_) {
    if (!co_await w.wait(&closed_waiters_)) co_return;
  }
}

// --- sending -------------------------------------------------------------------------------

SendEntry& SessionImpl::push_entry() {
  SendEntry& e = queue_[(q_head_ + q_size_) % kQueueSize];
  ++q_size_;
  e = SendEntry{};
  if (send_idle_.suspended()) send_idle_.wake();
  return e;
}

void SessionImpl::pop_entry() {
  queue_[q_head_] = SendEntry{};
  q_head_ = (q_head_ + 1) % kQueueSize;
  --q_size_;
  // Control frames that found the queue full go first, then one waiting sender per slot.
  while (q_size_ < kQueueSize && !overflow_.empty()) {
    push_entry().hdr = overflow_.front().hdr;
    overflow_.pop_front();
  }
  if (q_size_ < kQueueSize) room_waiters_.wake_one();
}

asio::awaitable<base::Error> SessionImpl::send(const Header& h, asio::const_buffer payload) {
  if (core_.ended()) co_return ErrSessionShutdown;
  PendingSend ps;
  ps.deadline = Clock::now() + cfg_.connection_write_timeout;
  deadline_added(ps.deadline);
  // Nothing queued and nothing being written: write the frame from here and spare the round
  // trip through the send task; the send task writes again only once this write is done, so
  // frames keep their order. Not for a caller that can be cancelled: a write cut short
  // would leave half a frame on the wire.
  if (q_size_ == 0 && !conn_busy_ && room_waiters_.empty() &&
      !(co_await asio::this_coro::cancellation_state).slot().is_connected()) {
    conn_busy_ = true;
    direct_send_ = &ps;
    ps.phase = PendingSend::Phase::kInFlight;
    HeaderBytes hdr = encode_header(h);
    base::Error err = co_await conn_->write_frame(asio::buffer(hdr), payload);
    direct_send_ = nullptr;
    conn_busy_ = false;
    ps.phase = PendingSend::Phase::kDone;
    if (q_size_ > 0) send_idle_.wake();
    if (err) {
      if (!core_.ended()) {
        log(fmt::format("[ERR] failed to write frame: {}", err.message()));
        core_.fail(err);
      } else {
        err = ps.timed_out ? ErrConnectionWriteTimeout : ErrSessionShutdown;
      }
    }
    co_return err;
  }
  // Senders already waiting for room go first.
  bool waited = false;
  while (q_size_ == kQueueSize || (!waited && !room_waiters_.empty())) {
    waited = true;
    ps.phase = PendingSend::Phase::kRoom;
    if (!co_await ps.wait(&room_waiters_)) co_return base::ErrCanceled;
    if (core_.ended()) co_return ErrSessionShutdown;
    if (ps.timed_out) co_return ErrConnectionWriteTimeout;
  }
  SendEntry& e = push_entry();
  encode_header(h, e.hdr.data());
  e.payload = static_cast<const std::uint8_t*>(payload.data());
  e.len = static_cast<std::uint32_t>(payload.size());
  e.waiter = &ps;
  ps.entry = &e;
  ps.phase = PendingSend::Phase::kQueued;
  while (ps.phase != PendingSend::Phase::kDone) {
    if (!co_await ps.wait(nullptr)) {
      // Cancelled while still queued (a frame being written cannot be withdrawn).
      if (ps.phase == PendingSend::Phase::kQueued && e.waiter == &ps) {
        e.waiter = nullptr;
        e.skip = true;
      }
      ps.phase = PendingSend::Phase::kDone;
      co_return base::ErrCanceled;
    }
  }
  co_return ps.result;
}

void SessionImpl::finish(PendingSend& ps, base::Error result) {
  if (ps.entry != nullptr && ps.entry->waiter == &ps) ps.entry->waiter = nullptr;
  ps.result = std::move(result);
  ps.phase = PendingSend::Phase::kDone;
  ps.wake();
}

void SessionImpl::send_control(const Header& h) {
  if (core_.ended() && h.type != static_cast<std::uint8_t>(FrameType::kGoAway)) return;
  if (q_size_ < kQueueSize) {
    encode_header(h, push_entry().hdr.data());
    return;
  }
  if (overflow_.size() >= kMaxOverflow) {
    log(fmt::format("[WARN] failed to queue frame ({}): send queue full", describe(h)));
    return;
  }
  Clock::time_point deadline = Clock::now() + cfg_.connection_write_timeout;
  overflow_.push_back({encode_header(h), deadline});
  deadline_added(deadline);
}

asio::awaitable<void> SessionImpl::send_loop() {
  auto self = shared_from_this();
  for (;;) {
    while ((q_size_ == 0 || conn_busy_) && !core_.ended()) co_await send_idle_.wait(nullptr, false);
    if (core_.ended()) break;
    SendEntry& e = queue_[q_head_];
    if (e.skip) {
      pop_entry();
      continue;
    }
    if (PendingSend* w = e.waiter) {
      w->phase = PendingSend::Phase::kInFlight;
      w->uncancellable();
    }
    in_flight_ = &e;
    conn_busy_ = true;
    base::Error err = co_await conn_->write_frame(asio::buffer(e.hdr), asio::buffer(e.payload, e.len));
    conn_busy_ = false;
    in_flight_ = nullptr;
    PendingSend* w = e.waiter;
    pop_entry();
    if (err) {
      if (!core_.ended()) {
        log(fmt::format("[ERR] failed to write frame: {}", err.message()));
        core_.fail(err);
      } else if (w != nullptr) {
        err = w->timed_out ? ErrConnectionWriteTimeout : ErrSessionShutdown;
      }
      if (w != nullptr) finish(*w, err);
      break;
    }
    if (w != nullptr) finish(*w, {});
  }
  // The end came from elsewhere: a GOAWAY queued with it still gets its chance, then the
  // rest of the queue is dropped.
  for (std::size_t i = 0; i < q_size_ && !conn_busy_; ++i) {
    SendEntry& e = queue_[(q_head_ + i) % kQueueSize];
    if (!e.skip && e.waiter == nullptr && e.hdr[1] == static_cast<std::uint8_t>(FrameType::kGoAway)) {
      HeaderBytes hdr = e.hdr;
      (void)co_await conn_->write_frame(asio::buffer(hdr), asio::const_buffer());
      break;
    }
  }
  send_done_ = true;
  teardown_waiter_.wake();
}

// --- receiving -----------------------------------------------------------------------------

asio::awaitable<void> SessionImpl::recv_loop() {
  auto self = shared_from_this();
  std::size_t off = 0;
  std::size_t have = 0;
  while (!core_.ended()) {
    if (off < have) {
      off += core_.feed(rbuf_.get() + off, have - off);
      if (off == have) off = have = 0;
      // Let the readers just woken run (and lend their buffers again) before more bytes come
      // in; otherwise those bytes would go to receive buffers and be copied twice.
      if (off == have || core_.yielded()) co_await asio::post(ex_, asio::use_awaitable);
      continue;
    }
    // Most reads go through the read buffer: one system call takes in many frames, and
    // copying their payloads out costs less than more system calls. Only a large rest of a
    // payload is read straight into the stream's buffer (or a waiting reader's).
    std::span<std::uint8_t> target;
    if (core_.payload_left() >= kDirectMin) target = core_.payload_target();
    if (!target.empty()) {
      auto [n, err] = co_await conn_->read_some(asio::buffer(target.data(), target.size()));
      if (err) {
        read_failed(err);
        break;
      }
      core_.payload_written(n);
      continue;
    }
    auto [n, err] = co_await conn_->read_some(asio::buffer(rbuf_.get(), kReadBufSize));
    if (err) {
      read_failed(err);
      break;
    }
    off = 0;
    have = n;
  }
  recv_done_ = true;
  teardown_waiter_.wake();
}

void SessionImpl::read_failed(const base::Error& err) {
  if (core_.ended()) {
    core_.payload_aborted();
    return;
  }
  core_.receive_failed(err);
}

// --- timers --------------------------------------------------------------------------------

void SessionImpl::deadline_added(Clock::time_point when) {
  if (when >= armed_at_) return;
  armed_at_ = when;
  if (clock_idle_.suspended()) {
    clock_idle_.wake();
  } else {
    clock_timer_.cancel();
  }
}

Clock::time_point SessionImpl::next_send_deadline() const {
  Clock::time_point t = Clock::time_point::max();
  for (std::size_t i = 0; i < q_size_; ++i) {
    const SendEntry& e = queue_[(q_head_ + i) % kQueueSize];
    if (e.waiter != nullptr) t = std::min(t, e.waiter->deadline);
  }
  for (const WaitNode* n = room_waiters_.front(); n != nullptr; n = n->next) {
    t = std::min(t, static_cast<const PendingSend*>(static_cast<const Waiter*>(n))->deadline);
  }
  if (!overflow_.empty()) t = std::min(t, overflow_.front().deadline);
  if (direct_send_ != nullptr) t = std::min(t, direct_send_->deadline);
  return t;
}

void SessionImpl::expire_sends(Clock::time_point now) {
  if (direct_send_ != nullptr && direct_send_->deadline <= now && !core_.ended()) {
    direct_send_->timed_out = true;
    log("[ERR] frame not written within the connection write timeout");
    core_.fail(ErrConnectionWriteTimeout);
    return;
  }
  for (std::size_t i = 0; i < q_size_ && !core_.ended(); ++i) {
    SendEntry& e = queue_[(q_head_ + i) % kQueueSize];
    PendingSend* w = e.waiter;
    if (w == nullptr || w->deadline > now) continue;
    w->timed_out = true;
    if (&e == in_flight_) {
      // The frame's bytes are being written from the caller's buffer and cannot be taken
      // back: a connection that has not taken one frame in the whole budget is stuck.
      log("[ERR] frame not written within the connection write timeout");
      core_.fail(ErrConnectionWriteTimeout);
      break;
    }
    e.skip = true;
    finish(*w, ErrConnectionWriteTimeout);
  }
  // Senders still waiting for room.
  WaitNode* n = room_waiters_.front();
  while (n != nullptr) {
    WaitNode* next = n->next;
    auto* ps = static_cast<PendingSend*>(static_cast<Waiter*>(n));
    if (ps->deadline <= now) {
      ps->timed_out = true;
      ps->wake();
    }
    n = next;
  }
  while (!overflow_.empty() && overflow_.front().deadline <= now) {
    Header h = decode_header(overflow_.front().hdr.data());
    log(fmt::format("[WARN] failed to queue frame ({}): {}", describe(h), ErrConnectionWriteTimeout.message()));
    overflow_.pop_front();
  }
}

asio::awaitable<void> SessionImpl::clock_loop() {
  auto self = shared_from_this();
  while (!core_.ended()) {
    armed_at_ = std::min(core_.next_deadline(), next_send_deadline());
    if (armed_at_ == Clock::time_point::max()) {
      co_await clock_idle_.wait(nullptr, false);
      continue;
    }
    clock_timer_.expires_at(armed_at_);
    (void)co_await clock_timer_.async_wait(kNoThrow);
    Clock::time_point now = Clock::now();
    core_.expire(now);
    expire_sends(now);
  }
}

asio::awaitable<void> SessionImpl::keepalive_loop() {
  auto self = shared_from_this();
  for (;;) {
    keepalive_timer_.expires_after(cfg_.keepalive_interval);
    (void)co_await keepalive_timer_.async_wait(kNoThrow);
    if (core_.ended()) break;
    std::uint32_t id = core_.next_ping_id();
    PingWait pw;
    core_.await_ping(id, pw);
    base::Error err = co_await send(make_header(FrameType::kPing, flag::kSyn, 0, id));
    if (!err && !pw.answered && !core_.ended()) {
      keepalive_timer_.expires_after(cfg_.connection_write_timeout);
      keepalive_timer_.async_wait([this, self](const boost::system::error_code& ec) {
        if (!ec) ping_waiter_.wake();
      });
      (void)co_await ping_waiter_.wait(&pw.waiters, false);
      keepalive_timer_.cancel();
      if (!pw.answered) err = core_.ended() ? ErrSessionShutdown : ErrTimeout;
    }
    core_.forget_ping(id);
    if (core_.ended()) break;
    if (err) {
      log(fmt::format("[ERR] keepalive failed: {}", err.message()));
      core_.fail(ErrKeepAliveTimeout);
      break;
    }
  }
}

// --- the end -------------------------------------------------------------------------------

void SessionImpl::ended() {
  // Everyone waiting on the send path learns of the end now; the frame being written keeps
  // its caller until the write returns.
  for (std::size_t i = 0; i < q_size_; ++i) {
    SendEntry& e = queue_[(q_head_ + i) % kQueueSize];
    if (e.waiter != nullptr && &e != in_flight_) {
      e.skip = true;
      finish(*e.waiter, ErrSessionShutdown);
    }
  }
  room_waiters_.wake_all();
  overflow_.clear();
  send_idle_.wake();
  clock_idle_.wake();
  clock_timer_.cancel();
  keepalive_timer_.cancel();
  ping_waiter_.wake();
  asio::co_spawn(ex_, teardown(), rethrow);
}

asio::awaitable<void> SessionImpl::teardown() {
  auto self = shared_from_this();
  // Let the tasks woken by the end run first: the send task may still get a GOAWAY out.
  co_await asio::post(ex_, asio::use_awaitable);
  co_await conn_->close();
  while (!recv_done_) co_await teardown_waiter_.wait(nullptr, false);
  core_.close_all_streams();
  while (!send_done_) co_await teardown_waiter_.wait(nullptr, false);
  torn_down_ = true;
  closed_waiters_.wake_all();
}

}  // namespace detail

// --- Session -------------------------------------------------------------------------------

SessionPtr Session::start(asio::any_io_executor ex, std::unique_ptr<ByteConn> conn, Config cfg, Role role) {
  auto impl = std::make_shared<detail::SessionImpl>(std::move(ex), std::move(conn), std::move(cfg), role);
  impl->start();
  return SessionPtr(new Session(std::move(impl)));
}

Session::~Session() { impl_->close(); }

asio::awaitable<base::Result<StreamPtr>> Session::open() { return impl_->open(); }
asio::awaitable<base::Result<StreamPtr>> Session::accept() { return impl_->accept(); }
void Session::go_away(bool notify) { impl_->core().go_away(notify); }
void Session::close() { impl_->close(); }
asio::awaitable<void> Session::wait_closed() { return impl_->wait_closed(); }
bool Session::is_closed() const { return impl_->is_closed(); }
base::Error Session::shutdown_reason() const { return impl_->shutdown_reason(); }
std::size_t Session::num_streams() const { return impl_->num_streams(); }

}  // namespace gorv::mux
