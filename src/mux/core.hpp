// The protocol logic of a session, without I/O: fed with the bytes that arrive and with the
// operations of the session and its streams, it keeps the stream table, windows, accept queue
// and GOAWAY flags, and says which frames to send (through CoreHost) and whom to wake (the
// WaitLists). The coroutine layer (session.cpp, stream.cpp) does the reading, writing and
// waiting; tests and the fuzzer drive this class directly.
#pragma once

#include "base/error.hpp"
#include "mux/config.hpp"
#include "mux/frame.hpp"
#include "mux/stream_state.hpp"
#include "mux/wait_list.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gorv::mux::detail {

// What the protocol logic needs from its surroundings.
class CoreHost {
 public:
  virtual ~CoreHost() = default;
  // A new stream object (the coroutine layer makes a full Stream around the state).
  virtual std::shared_ptr<StreamState> make_stream(std::uint32_t id, std::uint32_t window) = 0;
  // Queues a bare frame that nobody waits for (GOAWAY, RST, ping reply).
  virtual void send_control(const Header& h) = 0;
  // The session has just ended; called once, after every waiter was woken.
  virtual void ended() = 0;
  virtual Clock::time_point now() = 0;
  // A timer deadline was added; the earliest one may have moved.
  virtual void deadline_added(Clock::time_point when) = 0;
  // The byte connection's remote address, for diagnostics.
  virtual std::string remote_address() const = 0;
  virtual void log(std::string_view line) = 0;
};

// A keep-alive ping awaiting its reply.
struct PingWait {
  bool answered = false;
  WaitList waiters;
};

enum class ReadOutcome { kData, kWait, kEOF, kReset };
struct ReadStep {
  std::size_t n = 0;
  ReadOutcome outcome = ReadOutcome::kWait;
};

class Core {
 public:
  static constexpr std::size_t kMaxUnacked = 256;
  static constexpr std::uint32_t kLastStreamID = 4294967294u;

  Core(Role role, const Config& cfg, CoreHost& host);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // --- receiving -------------------------------------------------------------------------
  // Parses and applies bytes from the byte connection; gives how many it took: all of them,
  // unless the session ended on the way or yielded() asks to let the woken reader run first.
  std::size_t feed(const std::uint8_t* data, std::size_t n);
  // feed() stopped early because a reader's lent buffer was just filled: feed the rest once
  // that reader has had its turn (it may lend its buffer again).
  bool yielded() const { return yield_; }
  // While a DATA payload for a stream is due: the place its next bytes go (a waiting
  // reader's buffer or the stream's receive buffer), at most the bytes still due; empty
  // otherwise. Fill it, then call payload_written().
  std::span<std::uint8_t> payload_target();
  void payload_written(std::size_t n);
  // The read into payload_target() failed; a reader's lent buffer is free again.
  void payload_aborted();
  // The byte connection failed or ended.
  void receive_failed(const base::Error& err);
  // Inside a frame (part of a header read, or payload due).
  bool mid_frame() const { return rx_phase_ != RxPhase::kHeader || hdr_have_ != 0; }
  // Payload bytes of the current DATA frame still due (0 between frames).
  std::size_t payload_left() const { return rx_phase_ == RxPhase::kPayload ? rx_left_ : 0; }

  // --- opening and accepting -------------------------------------------------------------
  bool open_place_free() const { return unacked_ < kMaxUnacked; }
  // Takes a place and an ID and enters a stream in state init; window_update() then gives
  // its SYN. Fails after the session's end, after a GOAWAY and when IDs run out.
  base::Result<std::shared_ptr<StreamState>> open_stream();
  // The SYN of an opened stream could not be written: drop the stream and its place.
  void open_failed(StreamState& s);
  // The next stream the peer opened, or null; window_update() then gives its ACK.
  std::shared_ptr<StreamState> pop_accept();
  // An accepted stream's ACK could not be written: reset it so the peer does not wait.
  void accept_failed(StreamState& s);

  // --- streams ---------------------------------------------------------------------------
  // The window rule: the WINDOW_UPDATE to send now, if any (with a pending SYN or ACK).
  std::optional<Header> window_update(StreamState& s);
  // Takes buffered bytes (not those lent to a direct reader). With n == 0 it only reports
  // whether data, end of stream or an error is there.
  ReadStep read(StreamState& s, std::uint8_t* out, std::size_t n);
  // Why a write cannot go on, if it cannot: "stream closed" or "connection reset".
  base::Error write_error(const StreamState& s) const;
  // The header of the next DATA frame for up to `want` bytes; `n` gets the payload size
  // (the send window bounds it, so the window must not be 0).
  Header data_header(StreamState& s, std::size_t want, std::uint32_t& n);
  void data_sent(StreamState& s, std::uint32_t n);
  // Half-close: the FIN frame to send, if any.
  std::optional<Header> close_stream(StreamState& s);

  // --- pings -----------------------------------------------------------------------------
  std::uint32_t next_ping_id() { return ping_counter_++; }
  void await_ping(std::uint32_t id, PingWait& w) { pings_[id] = &w; }
  void forget_ping(std::uint32_t id) { pings_.erase(id); }

  // --- timers ----------------------------------------------------------------------------
  // Runs the stream open and close timers that are due.
  void expire(Clock::time_point now);
  // The earliest pending timer deadline, or time_point::max().
  Clock::time_point next_deadline() const;

  // --- session end -----------------------------------------------------------------------
  // Ends the session with this reason (the first one recorded wins).
  void fail(const base::Error& reason);
  // The last step of the end: every stream in the table becomes closed and leaves it.
  void close_all_streams();
  bool ended() const { return ended_; }
  const base::Error& reason() const { return reason_; }

  // This side takes no more streams: those the peer opens from now on, and those still in the
  // accept queue, are reset. With notify a GOAWAY with code 0 says so (once).
  void go_away(bool notify);

  bool remote_goaway() const { return remote_goaway_; }
  bool local_goaway() const { return local_goaway_; }
  std::size_t num_streams() const { return streams_.size(); }
  std::size_t accept_queue_size() const { return accept_queue_.size(); }
  std::size_t unacked() const { return unacked_; }
  std::uint32_t next_stream_id() const { return next_id_; }
  void set_next_stream_id(std::uint32_t id) { next_id_ = id; }  // for tests of ID exhaustion
  std::shared_ptr<StreamState> find(std::uint32_t id) const;
  const Config& config() const { return cfg_; }

  WaitList accept_waiters;  // accept() waiting for a stream
  WaitList open_waiters;    // open() waiting for a place

 private:
  enum class RxPhase { kHeader, kPayload, kDiscard };
  // A stream timer names its stream by ID and serial rather than holding on to it, so that a
  // stream long gone keeps no memory until its timer would have run out.
  struct TimerEntry {
    Clock::time_point when;
    std::uint32_t id;
    std::uint32_t serial;
  };
  std::shared_ptr<StreamState> timer_target(const TimerEntry& e) const;
  std::shared_ptr<StreamState> new_stream(std::uint32_t id);

  void on_header(const Header& h);
  void on_stream_frame(const Header& h);
  void on_ping(const Header& h);
  void on_goaway(const Header& h);
  // Handles SYN; false when the frame must be treated as one for a stream not in the table.
  bool incoming_stream(std::uint32_t id);
  base::Error apply_flags(StreamState& s, std::uint16_t flags);
  void protocol_error(const base::Error& err);
  void discard(const Header& h);
  std::size_t deliver(const std::uint8_t* p, std::size_t n);
  void payload_done_if_complete();
  void remove(StreamState& s);
  void release_place(StreamState& s);
  std::uint16_t pending_flags(StreamState& s);
  void wake_stream(StreamState& s);
  void logf(std::string_view line) { host_.log(line); }

  Config cfg_;
  CoreHost& host_;

  std::uint32_t next_id_;
  std::uint32_t ping_counter_ = 0;
  std::uint32_t serial_ = 0;
  bool remote_goaway_ = false;
  bool local_goaway_ = false;
  bool goaway_sent_ = false;
  bool ended_ = false;
  base::Error reason_;

  BufferPool pool_;  // receive buffers of this session's streams
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  std::size_t unacked_ = 0;
  std::unordered_map<std::uint32_t, PingWait*> pings_;
  std::deque<TimerEntry> open_timers_;
  std::deque<TimerEntry> close_timers_;

  // Receive machine.
  RxPhase rx_phase_ = RxPhase::kHeader;
  std::uint8_t hdr_buf_[kHeaderSize] = {};
  std::size_t hdr_have_ = 0;
  std::shared_ptr<StreamState> rx_stream_;  // the stream whose payload is due
  std::uint32_t rx_left_ = 0;               // payload bytes still due (or to throw away)
  bool yield_ = false;
};

}  // namespace gorv::mux::detail
