#include "transport/ws_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace gorv::transport {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 64 * 1024;
// Reads at least this large go straight into the caller's buffer when nothing is buffered.
constexpr std::size_t kDirectRead = 8 * 1024;
// Masked payloads are copied through a buffer of this size.
constexpr std::size_t kWriteChunk = 256 * 1024;

using Clock = std::chrono::steady_clock;

// Masking keys must be unpredictable (they keep a browser page's scripts from choosing the
// bytes on the wire), so each one is fresh from the system's cryptographic generator; keys are
// drawn 256 at a time so that a frame costs no call into it.
class MaskSource {
 public:
  std::uint32_t next() {
    if (used_ == keys_.size()) refill();
    return keys_[used_++];
  }

 private:
  void refill() {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(keys_.data()), sizeof keys_) != 1) {
      std::random_device rd;  // the kernel's generator, should OpenSSL's ever fail
      for (auto& k : keys_) k = rd();
    }
    used_ = 0;
  }

  std::array<std::uint32_t, 256> keys_{};
  std::size_t used_ = keys_.size();
};

bool is_eof(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

class WebSocketConn::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::unique_ptr<NetConn> net, std::string leftover, ws::Role role, WebSocketLimits limits)
      : net_(std::move(net)),
        ex_(net_->socket().get_executor()),
        role_(role),
        limits_(limits),
        dec_(role),
        rbuf_(std::max(kReadBuffer, leftover.size())),
        read_done_(ex_) {
    std::memcpy(rbuf_.data(), leftover.data(), leftover.size());
    rend_ = leftover.size();
  }

  void bind(const std::shared_ptr<base::Context>& ctx) {
    if (!ctx) return;
    hook_ = ctx->on_cancel([w = weak_from_this(), ex = ex_] {
      asio::dispatch(ex, [w] {
        if (auto c = w.lock()) c->teardown(base::errorf("websocket: {}", base::ErrCanceled));
      });
    });
  }

  std::string remote_address() const { return net_->remote_address(); }

  void teardown(base::Error why) {
    if (torn_) return;
    torn_ = true;
    torn_err_ = std::move(why);
    net_->close();
    for (auto* w : waiters_) w->cancel();
    read_done_.cancel();
  }

  // --- reading ---

  asio::awaitable<base::Result<std::size_t>> read_some(asio::mutable_buffer out) {
  using R = base::Result<std::size_t>;
    if (read_err_) co_return R{0, read_err_};
    if (torn_ || close_started_) co_return R{0, torn_ ? torn_err_ : closed_error()};
    if (out.size() == 0) co_return R{0, {}};
    auto self = shared_from_this();
    reading_ = true;
    auto res = co_await read_impl(out);
    reading_ = false;
    read_done_.cancel();
    co_return res;
  }

  // --- writing ---

  asio::awaitable<base::Error> write_messages(asio::const_buffer a, asio::const_buffer b, bool two) {
    if (auto err = write_state_error()) co_return err;
    auto self = shared_from_this();
    if (!co_await acquire(std::nullopt)) co_return write_state_error();
    base::Error err = co_await send_frames(ws::kBinary, a, b, two);
    release();
    co_return err;
  }

  // --- closing ---

  asio::awaitable<void> close() {
    if (close_started_) co_return;
    close_started_ = true;
    if (torn_) co_return;
    auto self = shared_from_this();
    if (!close_sent_) {
      std::optional<std::string> frame = ws::close_payload(ws::kCloseNormal, "");
      if (!co_await send_control(ws::kClose, std::move(frame))) {
        teardown(closed_error());
        co_return;
      }
    }
    // Wait for the peer's close frame, dropping data meanwhile. A read under way does the
    // reading (it drops data now); otherwise this task reads.
    asio::steady_timer dog(ex_, limits_.close_wait);
    dog.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      if (auto c = w.lock(); c && !ec) c->teardown(closed_error());
    });
    std::array<char, 4096> scratch;
    while (!close_received_ && !torn_ && !read_err_) {
      if (reading_) {
        read_done_.expires_at(Clock::time_point::max());
        co_await read_done_.async_wait(kTuple);
        continue;
      }
      reading_ = true;
      co_await read_impl(asio::buffer(scratch));
      reading_ = false;
    }
    dog.cancel();
    teardown(closed_error());
  }

 private:
  static base::Error closed_error() { return base::make_error("websocket: connection closed"); }

  base::Error write_state_error() const {
    if (torn_) return torn_err_;
    if (close_sent_) return closed_error();
    return {};
  }

  asio::awaitable<base::Result<std::size_t>> read_impl(asio::mutable_buffer out) {
  using R = base::Result<std::size_t>;
    auto* dst = static_cast<std::uint8_t*>(out.data());
    for (;;) {
      const bool discard = close_started_;
      if (!discard && rpos_ == rend_ && dec_.payload_left() > 0 && out.size() >= kDirectRead) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), dec_.payload_left()));
        auto [ec, n] = co_await net_->read_some(asio::buffer(dst, want));
        if (n > 0) {
          dec_.take_payload(dst, n);
          co_return R{n, {}};
        }
        co_return R{0, read_failed(ec)};
      }
      std::span<const std::uint8_t> in(rbuf_.data() + rpos_, rend_ - rpos_);
      auto ev = dec_.next(in, discard ? std::span<std::uint8_t>() : std::span<std::uint8_t>(dst, out.size()));
      rpos_ = rend_ - in.size();
      switch (ev.kind) {
        case ws::Decoder::Event::kNeedMore:
          if (auto err = co_await fill()) co_return R{0, err};
          continue;
        case ws::Decoder::Event::kData:
          if (discard) continue;
          co_return R{ev.data.size(), {}};
        case ws::Decoder::Event::kPing:
          if (!discard) schedule_pong(ev.data);
          continue;
        case ws::Decoder::Event::kPong:
          continue;
        case ws::Decoder::Event::kClose: {
          // (co_await kept out of the braced initialiser: GCC 12 mishandles temporaries there.)
          base::Error err = co_await on_close(ev.code, ev.reason);
          co_return R{0, err};
        }
        case ws::Decoder::Event::kText: {
          const base::Error cause = base::errorf("websocket: {}", ev.reason);
          base::Error err = co_await fail_connection(ws::kCloseUnsupportedData, ev.reason, cause);
          co_return R{0, err};
        }
        case ws::Decoder::Event::kViolation: {
          const base::Error cause = base::errorf("websocket: protocol violation: {}", ev.reason);
          base::Error err = co_await fail_connection(ws::kCloseProtocolError, ev.reason, cause);
          co_return R{0, err};
        }
      }
    }
  }

  asio::awaitable<base::Error> fill() {
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
    } else if (rend_ == rbuf_.size()) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    auto [ec, n] = co_await net_->read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
    rend_ += n;
    if (n > 0) co_return base::Error();
    co_return read_failed(ec);
  }

  base::Error read_failed(const boost::system::error_code& ec) {
    if (read_err_) return read_err_;
    base::Error err;
    if (torn_) {
      err = torn_err_;
    } else if (is_eof(ec)) {
      err = close_started_ ? base::ErrEOF : base::errorf("websocket: read: {}", base::ErrUnexpectedEOF);
    } else {
      err = base::errorf("websocket: read: {}", base::from_code(ec));
    }
    read_err_ = err;
    teardown(err);
    return err;
  }

  asio::awaitable<base::Error> on_close(std::uint16_t code, const std::string& reason) {
    close_received_ = true;
    if (!close_sent_) {
      std::optional<std::string> echo = ws::close_payload(code, reason);
      co_await send_control(ws::kClose, std::move(echo));
    }
    if (code == ws::kCloseNormal || code == ws::kCloseGoingAway) {
      read_err_ = base::ErrEOF;
    } else if (code == ws::kCloseNoStatus) {
      read_err_ = base::make_error("websocket: closed by peer without a status code (1005)");
    } else {
      read_err_ = base::errorf("websocket: closed by peer with status {} and reason {}", code, base::quote(reason));
    }
    teardown(closed_error());
    co_return read_err_;
  }

  asio::awaitable<base::Error> fail_connection(std::uint16_t code, const std::string& reason, base::Error err) {
    read_err_ = err;
    // A reason that does not fit a close frame: the connection just closes.
    if (!close_sent_ && reason.size() <= ws::kMaxCloseReason) {
      std::optional<std::string> frame = ws::close_payload(code, reason);
      co_await send_control(ws::kClose, std::move(frame));
    }
    teardown(closed_error());
    co_return err;
  }

  void schedule_pong(std::span<const std::uint8_t> payload) {
    pong_payload_.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (pong_pending_) return;  // the pong under way will carry the newest payload
    pong_pending_ = true;
    asio::co_spawn(ex_, [self = shared_from_this()]() -> asio::awaitable<void> {
      std::optional<std::string> newest;  // taken when the turn comes
      co_await self->send_control(ws::kPong, std::move(newest));
    }, asio::detached);
  }

  // Sends a control frame within the control limit, waiting for the writer's turn. A frame that
  // does not get out in time takes the connection down (a half-written frame cannot be taken
  // back). payload nullopt: the newest pong payload, taken when the turn comes.
  asio::awaitable<bool> send_control(ws::Opcode op, std::optional<std::string> payload) {
    if (torn_) co_return false;
    if (op == ws::kClose) {
      if (close_sent_) co_return false;
      close_sent_ = true;
    }
    const auto deadline = Clock::now() + limits_.control_send;
    if (!co_await acquire(deadline)) {
      teardown(base::make_error("websocket: control frame not sent in time: connection closed"));
      co_return false;
    }
    std::string body;
    if (payload) {
      body = std::move(*payload);
    } else {
      body = std::move(pong_payload_);
      pong_payload_.clear();
      pong_pending_ = false;
    }
    asio::steady_timer dog(ex_, deadline);
    dog.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      if (auto c = w.lock(); c && !ec) c->teardown(base::make_error("websocket: control frame not sent in time: connection closed"));
    });
    const asio::const_buffer none;
    const base::Error err = co_await send_frames(op, asio::buffer(body), none, false);
    dog.cancel();
    release();
    co_return !err;
  }

  // The writer's turn: one frame sequence at a time on the wire.
  asio::awaitable<bool> acquire(std::optional<Clock::time_point> deadline) {
    while (writing_) {
      if (torn_) co_return false;
      asio::steady_timer t(ex_, deadline.value_or(Clock::time_point::max()));
      waiters_.push_back(&t);
      auto [ec] = co_await t.async_wait(kTuple);
      std::erase(waiters_, &t);
      if (!ec) {
        if (!writing_ && !waiters_.empty()) waiters_.front()->cancel();  // pass the turn on
        co_return false;
      }
    }
    if (torn_) co_return false;
    writing_ = true;
    co_return true;
  }

  void release() {
    writing_ = false;
    if (!waiters_.empty()) waiters_.front()->cancel();
  }

  // Writes one frame per message (a, and b when `two`), masked on the client side.
  asio::awaitable<base::Error> send_frames(ws::Opcode op, asio::const_buffer a, asio::const_buffer b, bool two) {
    const std::array<asio::const_buffer, 2> msgs{a, b};
    const std::size_t count = two ? 2 : 1;
    if (role_ == ws::Role::kServer) {
      // Unmasked: the payloads go out as they are, gathered with their headers.
      std::array<std::array<std::uint8_t, ws::kMaxHeaderSize>, 2> headers;
      std::array<asio::const_buffer, 4> bufs;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t h = ws::encode_header(headers[i].data(), op, msgs[i].size(), false, 0);
        bufs[2 * i] = asio::buffer(headers[i].data(), h);
        bufs[2 * i + 1] = msgs[i];
      }
      auto [ec, n] = co_await net_->write(std::span<const asio::const_buffer>(bufs.data(), 2 * count));
      co_return write_result(ec);
    }
    if (wbuf_.empty()) wbuf_.resize(kWriteChunk + 2 * ws::kMaxHeaderSize);
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (wbuf_.size() - used < ws::kMaxHeaderSize) {
        if (auto err = co_await flush(used)) co_return err;
        used = 0;
      }
      const std::uint32_t key = masks_.next();
      used += ws::encode_header(wbuf_.data() + used, op, msgs[i].size(), true, key);
      const auto* src = static_cast<const std::uint8_t*>(msgs[i].data());
      std::size_t left = msgs[i].size();
      std::size_t phase = 0;
      while (left > 0) {
        if (used == wbuf_.size()) {
          if (auto err = co_await flush(used)) co_return err;
          used = 0;
        }
        const std::size_t n = std::min(left, wbuf_.size() - used);
        phase = ws::mask_copy(wbuf_.data() + used, src, n, key, phase);
        used += n;
        src += n;
        left -= n;
      }
    }
    co_return co_await flush(used);
  }

  asio::awaitable<base::Error> flush(std::size_t used) {
    auto [ec, n] = co_await net_->write(asio::buffer(wbuf_.data(), used));
    co_return write_result(ec);
  }

  base::Error write_result(const boost::system::error_code& ec) {
    if (!ec) return {};
    if (torn_) return torn_err_;
    auto err = base::errorf("websocket: write: {}", base::from_code(ec));
    teardown(err);
    return err;
  }

  std::unique_ptr<NetConn> net_;
  asio::any_io_executor ex_;
  ws::Role role_;
  WebSocketLimits limits_;
  ws::Decoder dec_;
  MaskSource masks_;
  base::Context::Hook hook_;

  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::vector<std::uint8_t> wbuf_;

  bool writing_ = false;
  std::deque<asio::steady_timer*> waiters_;

  bool reading_ = false;
  asio::steady_timer read_done_;  // wakes close() when a read under way ends

  bool torn_ = false;
  base::Error torn_err_;
  base::Error read_err_;
  bool close_started_ = false;
  bool close_sent_ = false;
  bool close_received_ = false;
  bool pong_pending_ = false;
  std::string pong_payload_;
};

WebSocketConn::WebSocketConn(std::unique_ptr<NetConn> conn, std::string leftover, ws::Role role,
                             const std::shared_ptr<base::Context>& ctx, WebSocketLimits limits)
    : core_(std::make_shared<Core>(std::move(conn), std::move(leftover), role, limits)) {
  core_->bind(ctx);
}

WebSocketConn::~WebSocketConn() { core_->teardown(base::make_error("websocket: connection closed")); }

asio::awaitable<base::Result<std::size_t>> WebSocketConn::read_some(asio::mutable_buffer buf) {
  auto core = core_;
  co_return co_await core->read_some(buf);
}

asio::awaitable<base::Result<std::size_t>> WebSocketConn::write(asio::const_buffer buf) {
  auto core = core_;
  const asio::const_buffer none;
  const base::Error err = co_await core->write_messages(buf, none, false);
  co_return base::Result<std::size_t>{err ? 0 : buf.size(), err};
}

asio::awaitable<base::Error> WebSocketConn::write_frame(asio::const_buffer header, asio::const_buffer payload) {
  auto core = core_;
  co_return co_await core->write_messages(header, payload, payload.size() > 0);
}

asio::awaitable<void> WebSocketConn::close() {
  auto core = core_;
  co_await core->close();
}

std::string WebSocketConn::remote_address() const { return core_->remote_address(); }

}  // namespace gorv::transport
