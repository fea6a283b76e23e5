#include "mux/stream.hpp"

#include "mux/errors.hpp"
#include "mux/session_impl.hpp"
#include "mux/waiter.hpp"

#include <algorithm>
#include <limits>

namespace gorv::mux {

namespace {

using RN = base::Result<std::size_t>;

bool passed(Clock::time_point deadline) { return deadline != Clock::time_point{} && Clock::now() >= deadline; }

// A reader that lent its buffer to the receive side takes it back on every way out.
struct Lend {
  detail::StreamState& s;
  bool lent = false;

  void give(std::uint8_t* p, std::size_t n) {
    s.direct = p;
    s.direct_cap = static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
    lent = true;
  }
  // Bytes that arrived in the lent buffer; the loan ends.
  std::size_t take() {
    std::size_t n = s.direct_n;
    s.direct_n = 0;
    end();
    return n;
  }
  void end() {
    if (!lent) return;
    lent = false;
    s.direct_recall = false;
    s.direct = nullptr;
    s.direct_cap = 0;
  }
  ~Lend() {
    if (lent) {
      s.direct_n = 0;
      end();
    }
  }
};

// The turn of a write on its stream, handed to the next waiting write on every way out.
struct Turn {
  detail::StreamState& s;
  ~Turn() {
    s.writing = false;
    s.write_turn.wake_one();
  }
};

}  // namespace

Stream::Stream(std::shared_ptr<detail::SessionImpl> session, std::uint32_t stream_id, std::uint32_t window)
    : detail::StreamState(stream_id, window), sess_(std::move(session)) {}

Stream::~Stream() = default;

asio::awaitable<base::Result<std::size_t>> Stream::read_some(asio::mutable_buffer dst) {
  auto self = shared_from_this();
  detail::Core& core = sess_->core();
  auto* out = static_cast<std::uint8_t*>(dst.data());
  detail::Waiter w;
  Lend lend{*this};
  std::size_t n = 0;
  for (;;) {
    if (lend.lent && direct_n > 0) {
      n = lend.take();
      break;
    }
    detail::ReadStep step = core.read(*this, out, dst.size());
    if (step.outcome == detail::ReadOutcome::kData) {
      if (step.n == 0) co_return RN{0, {}};
      n = step.n;
      break;
    }
    if (step.outcome == detail::ReadOutcome::kEOF) co_return RN{0, base::ErrEOF};
    if (step.outcome == detail::ReadOutcome::kReset) co_return RN{0, ErrConnectionReset};
    if (passed(read_deadline)) co_return RN{0, ErrTimeout};
    if (!lend.lent && dst.size() > 0 && direct == nullptr && direct_n == 0) lend.give(out, dst.size());
    if (read_deadline != Clock::time_point{}) arm_deadline(read_deadline);
    bool woken = co_await w.wait(&readers);
    // The connection may be reading into the lent buffer right now: it must stay put.
    if (lend.lent && direct_busy) direct_recall = true;
    while (lend.lent && direct_busy) co_await w.wait(&readers, false);
    if (lend.lent && direct_n == 0) lend.end();
    if (!woken && !(lend.lent && direct_n > 0)) co_return RN{0, base::ErrCanceled};
  }
  // The window rule: give credit back once half the window has been read.
  if (std::optional<Header> upd = core.window_update(*this)) {
    base::Error err = co_await sess_->send(*upd);
    if (err && !base::is(err, ErrSessionShutdown)) co_return RN{n, err};
  }
  co_return RN{n, {}};
}

asio::awaitable<base::Result<std::size_t>> Stream::write(asio::const_buffer src) {
  auto self = shared_from_this();
  detail::Core& core = sess_->core();
  detail::Waiter w;
  while (writing) {
    if (!co_await w.wait(&write_turn)) co_return RN{0, base::ErrCanceled};
  }
  writing = true;
  Turn turn{*this};
  const auto* p = static_cast<const std::uint8_t*>(src.data());
  std::size_t left = src.size();
  std::size_t sent = 0;
  for (;;) {
    if (base::Error err = core.write_error(*this)) co_return RN{sent, err};
    if (left == 0) co_return RN{sent, {}};
    if (core.ended()) co_return RN{sent, ErrSessionShutdown};
    if (send_window == 0) {
      if (passed(write_deadline)) co_return RN{sent, ErrTimeout};
      if (write_deadline != Clock::time_point{}) arm_deadline(write_deadline);
      if (!co_await w.wait(&writers)) co_return RN{sent, base::ErrCanceled};
      continue;
    }
    std::uint32_t n = 0;
    Header h = core.data_header(*this, left, n);
    // The payload goes out from the caller's buffer: this waits until it is written.
    if (base::Error err = co_await sess_->send(h, asio::buffer(p, n))) co_return RN{sent, err};
    core.data_sent(*this, n);
    p += n;
    left -= n;
    sent += n;
    if (left == 0) co_return RN{sent, {}};  // all sent, whatever happened since
  }
}

asio::awaitable<void> Stream::close() {
  auto self = shared_from_this();
  if (std::optional<Header> fin = sess_->core().close_stream(*this)) {
    (void)co_await sess_->send(*fin);
  }
}

void Stream::set_read_deadline(Clock::time_point t) {
  read_deadline = t;
  readers.wake_all();
}

void Stream::set_write_deadline(Clock::time_point t) {
  write_deadline = t;
  writers.wake_all();
}

void Stream::set_deadline(Clock::time_point t) {
  set_read_deadline(t);
  set_write_deadline(t);
}

std::string Stream::remote_address() const { return sess_->remote_address(); }

void Stream::arm_deadline(Clock::time_point t) {
  if (timer_at_ != Clock::time_point{} && timer_at_ <= t) return;  // an earlier wake-up is set
  if (!deadline_timer_) deadline_timer_ = std::make_unique<asio::steady_timer>(sess_->executor());
  timer_at_ = t;
  deadline_timer_->expires_at(t);
  deadline_timer_->async_wait([weak = weak_from_this(), t](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s || s->timer_at_ != t) return;
    s->timer_at_ = {};
    s->readers.wake_all();
    s->writers.wake_all();
  });
}

}  // namespace gorv::mux
