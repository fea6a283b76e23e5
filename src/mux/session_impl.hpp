// The coroutine layer of a session: the receive, send, timer and keep-alive tasks around the
// protocol logic (core.hpp), and the send queue that every frame passes through.
#pragma once

#include "mux/conn.hpp"
#include "mux/core.hpp"
#include "mux/session.hpp"
#include "mux/stream.hpp"
#include "mux/waiter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <deque>
#include <memory>

namespace gorv::mux::detail {

// A frame queued by a caller that waits until it is written; lives in the caller's frame.
struct PendingSend;

struct SendEntry {
  HeaderBytes hdr{};
  const std::uint8_t* payload = nullptr;
  std::uint32_t len = 0;
  PendingSend* waiter = nullptr;  // null for control frames and for withdrawn ones
  bool skip = false;              // withdrawn: the send task passes over it
};

struct PendingSend : Waiter {
  enum class Phase : std::uint8_t { kRoom, kQueued, kInFlight, kDone };
  ~PendingSend();
  Clock::time_point deadline{};
  base::Error result;
  SendEntry* entry = nullptr;
  Phase phase = Phase::kRoom;
  bool timed_out = false;
};

class SessionImpl final : public std::enable_shared_from_this<SessionImpl>, private CoreHost {
 public:
  static constexpr std::size_t kQueueSize = 64;
  static constexpr std::size_t kReadBufSize = 256 * 1024;
  static constexpr std::size_t kDirectMin = 128 * 1024;
  // Control frames that found the queue full wait beside it; beyond this many they are dropped.
  static constexpr std::size_t kMaxOverflow = 1024;

  SessionImpl(asio::any_io_executor ex, std::unique_ptr<ByteConn> conn, Config cfg, Role role);
  ~SessionImpl() override;

  void start();

  asio::awaitable<base::Result<StreamPtr>> open();
  asio::awaitable<base::Result<StreamPtr>> accept();
  void close() { core_.fail(ErrSessionShutdown); }
  asio::awaitable<void> wait_closed();
  bool is_closed() const { return core_.ended(); }
  base::Error shutdown_reason() const { return core_.reason(); }
  std::size_t num_streams() const { return core_.num_streams(); }

  // Queues a frame and waits until it is written, within the connection write timeout.
  asio::awaitable<base::Error> send(const Header& h, asio::const_buffer payload = {});

  Core& core() { return core_; }
  const asio::any_io_executor& executor() const { return ex_; }
  std::string remote_address() const override;

 private:
  // CoreHost
  std::shared_ptr<StreamState> make_stream(std::uint32_t id, std::uint32_t window) override;
  void send_control(const Header& h) override;
  void ended() override;
  Clock::time_point now() override { return Clock::now(); }
  void deadline_added(Clock::time_point when) override;
  void log(std::string_view line) override;

  static StreamPtr as_stream(const std::shared_ptr<StreamState>& st);
  asio::awaitable<void> recv_loop();
  asio::awaitable<void> send_loop();
  asio::awaitable<void> clock_loop();
  asio::awaitable<void> keepalive_loop();
  asio::awaitable<void> teardown();

  void read_failed(const base::Error& err);
  SendEntry& push_entry();
  void pop_entry();
  void expire_sends(Clock::time_point now);
  Clock::time_point next_send_deadline() const;
  void finish(PendingSend& ps, base::Error result);

  asio::any_io_executor ex_;
  std::unique_ptr<ByteConn> conn_;
  Config cfg_;
  Core core_;

  // Send queue: a ring of kQueueSize entries; only the send task writes.
  std::array<SendEntry, kQueueSize> queue_{};
  std::size_t q_head_ = 0;
  std::size_t q_size_ = 0;
  SendEntry* in_flight_ = nullptr;
  // A frame written by its caller directly (queue empty, connection idle).
  PendingSend* direct_send_ = nullptr;
  bool conn_busy_ = false;  // a frame is being written, by the send task or directly
  struct Overflow {
    HeaderBytes hdr;
    Clock::time_point deadline;
  };
  std::deque<Overflow> overflow_;
  WaitList room_waiters_;  // send() waiting for room in the queue
  Waiter send_idle_;       // the send task, when the queue is empty

  // One timer for the stream open and close timers and the write budgets.
  asio::steady_timer clock_timer_;
  Clock::time_point armed_at_ = Clock::time_point::max();
  Waiter clock_idle_;

  asio::steady_timer keepalive_timer_;
  Waiter ping_waiter_;

  std::unique_ptr<std::uint8_t[]> rbuf_;
  bool recv_done_ = false;
  bool send_done_ = false;
  bool torn_down_ = false;
  Waiter teardown_waiter_;
  WaitList closed_waiters_;
};

}  // namespace gorv::mux::detail
