/*
 * Implements a multiplexed session's protocol state without doing any I/O itself. Incoming bytes
 * arrive through feed, or through payload_target and payload_written when the caller reads
 * straight into a stream's memory. Headers are dispatched to the stream, ping and go-away
 * handlers, and outgoing frames are returned as headers or passed to the CoreHost through
 * send_control. Streams live in streams_ keyed by ID. Timers keep only an ID and a serial, so a
 * timer whose stream was removed, or whose ID was reused, finds nothing. Once fail sets ended_,
 * every waiter is woken and many entry points refuse further work.
 */
#include "mux/core.hpp"

#include "mux/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace gorv::mux::detail {

// These names appear in log messages. "unknown" covers a value outside the enum.
const char* status_name(StreamStatus s) {
  switch (s) {
    case StreamStatus::kInit: return "init";
    case StreamStatus::kSynSent: return "syn sent";
    case StreamStatus::kSynReceived: return "syn received";
    case StreamStatus::kEstablished: return "established";
    case StreamStatus::kLocalClose: return "local close";
    case StreamStatus::kRemoteClose: return "remote close";
    case StreamStatus::kClosed: return "closed";
    case StreamStatus::kReset: return "reset";
  }
  return "unknown";
}

// Clients number their streams from 1 and servers from 2. open_stream steps each by 2.
Core::Core(Role role, const Config& cfg, CoreHost& host)
    : cfg_(cfg), host_(host), next_id_(role == Role::kClient ? 1 : 2) {}

// --- receiving ---------------------------------------------------------------------------

std::size_t Core::feed(const std::uint8_t* data, std::size_t n) {
  std::size_t used = 0;
  // yield_ is reset on each call. A handler sets it to stop the loop early so a stream's reader
  // can run first; the caller must then feed the unused rest (n minus the return value) again.
  yield_ = false;
  while (used < n && !ended_ && !yield_) {
    const std::uint8_t* p = data + used;
    std::size_t avail = n - used;
    switch (rx_phase_) {
      case RxPhase::kHeader: {
        // A header may arrive split across calls. hdr_have_ counts the bytes gathered so far in
        // hdr_buf_, and the header is decoded only once it is complete.
        std::size_t take = std::min(avail, kHeaderSize - hdr_have_);
        std::memcpy(hdr_buf_ + hdr_have_, p, take);
        hdr_have_ += take;
        used += take;
        if (hdr_have_ == kHeaderSize) {
          hdr_have_ = 0;
          // on_header chooses what the next bytes are: payload for a data frame on a known stream,
          // discard for data with no usable stream, otherwise another header.
          on_header(decode_header(hdr_buf_));
        }
        break;
      }
      case RxPhase::kPayload:
        // deliver may take fewer bytes than offered when it yields to a reader.
        used += deliver(p, std::min<std::size_t>(avail, rx_left_));
        break;
      case RxPhase::kDiscard: {
        // Example: a 100-byte frame arriving as 60 bytes and then 40 bytes leaves rx_left_ at 40,
        // then at 0, and parsing returns to headers.
        std::size_t take = std::min<std::size_t>(avail, rx_left_);
        rx_left_ -= static_cast<std::uint32_t>(take);
        used += take;
        if (rx_left_ == 0) rx_phase_ = RxPhase::kHeader;
        break;
      }
    }
  }
  return used;
}

namespace {

// Whether the next payload bytes go into the buffer that a waiting reader lent: only while no
// bytes are buffered ahead of them and the loan has room.
bool loan_open(const StreamState& s) {
  return s.direct != nullptr && !s.direct_busy && s.buf.empty() && s.direct_n < s.direct_cap;
}

// The reader gets its buffer back with what arrived in it.
void end_loan(StreamState& s) {
  s.direct = nullptr;
  s.direct_cap = 0;
  s.direct_recall = false;
  s.readers.wake_all();
}

// A loan ends once the reader's buffer is full or the frame's payload is all there, so a
// reader wakes once per frame rather than once per socket read. True when it ended.
bool after_loan_fill(StreamState& s, std::uint32_t frame_left) {
  // Example: with a 4096-byte loan holding 1000 bytes and 500 bytes of the frame still to come,
  // the loan stays open. It is returned once it is full, once the frame's last byte has arrived,
  // or once the reader has asked for it back through direct_recall.
  if (s.direct_n != s.direct_cap && frame_left != 0 && !s.direct_recall) return false;
  end_loan(s);
  return true;
}

}  // namespace

// Lets the caller read the socket straight into stream memory. The target is the reader's lent
// buffer when the loan is open, otherwise the stream's receive buffer, and it never exceeds the
// frame's remaining payload. An empty span means no payload is expected.
std::span<std::uint8_t> Core::payload_target() {
  if (rx_phase_ != RxPhase::kPayload || ended_) return {};
  StreamState& s = *rx_stream_;
  if (loan_open(s)) {
    // The reader must not leave while the connection reads into its buffer.
    s.direct_busy = true;
    return {s.direct + s.direct_n, std::min<std::size_t>(s.direct_cap - s.direct_n, rx_left_)};
  }
  // The receive buffer stays pinned until payload_written or payload_aborted unpins it.
  s.buf.reserve(rx_left_, cfg_.max_stream_window, pool_);
  s.buf.pin();
  return {s.buf.write_ptr(), std::min<std::size_t>(s.buf.write_run(), rx_left_)};
}

void Core::payload_written(std::size_t n) {
  if (rx_phase_ != RxPhase::kPayload) return;
  // Zero bytes written is handled as an aborted read: the pin or loan is released and no payload
  // is consumed.
  if (n == 0) {
    payload_aborted();
    return;
  }
  StreamState& s = *rx_stream_;
  // The reported count is clipped to the frame's remainder and then to the region handed out, so
  // rx_left_ and the buffer never move past their bounds.
  n = std::min<std::size_t>(n, rx_left_);
  if (s.direct_busy) {
    n = std::min<std::size_t>(n, s.direct_cap - s.direct_n);
    s.direct_n += static_cast<std::uint32_t>(n);
    s.direct_busy = false;
    rx_left_ -= static_cast<std::uint32_t>(n);
    // rx_pending counts bytes the window already accepted that have not yet landed. It falls as
    // each byte arrives, which is how read knows a FIN's frame is complete.
    s.rx_pending -= static_cast<std::uint32_t>(n);
    after_loan_fill(s, rx_left_);
  } else {
    n = std::min(n, s.buf.write_run());
    s.buf.commit(n);
    s.buf.unpin(pool_);
    rx_left_ -= static_cast<std::uint32_t>(n);
    s.rx_pending -= static_cast<std::uint32_t>(n);
    s.readers.wake_all();
  }
  payload_done_if_complete();
}

// Copies part of the current frame's payload into the stream: first into the reader's lent buffer,
// then any remainder into the receive buffer. It returns all of n unless it yields after filling
// the loan.
std::size_t Core::deliver(const std::uint8_t* p, std::size_t n) {
  StreamState& s = *rx_stream_;
  if (n == 0) return 0;
  std::size_t given = n;
  if (loan_open(s)) {
    std::size_t k = std::min<std::size_t>(n, s.direct_cap - s.direct_n);
    std::memcpy(s.direct + s.direct_n, p, k);
    s.direct_n += static_cast<std::uint32_t>(k);
    p += k;
    n -= k;
    rx_left_ -= static_cast<std::uint32_t>(k);
    s.rx_pending -= static_cast<std::uint32_t>(k);
    // Before more of this payload goes to the receive buffer (and would be copied twice), let
    // the reader take these bytes and lend its buffer again.
    if (after_loan_fill(s, rx_left_) && rx_left_ > 0) {
      yield_ = true;
      return k;
    }
  }
  if (n > 0) {
    // buffered + pending + window never exceeds the maximum window, so this stays bounded.
    s.buf.reserve(n, cfg_.max_stream_window, pool_);
    s.buf.append(p, n);
    rx_left_ -= static_cast<std::uint32_t>(n);
    s.rx_pending -= static_cast<std::uint32_t>(n);
    s.readers.wake_all();
  }
  payload_done_if_complete();
  return given;
}

// Once the frame's payload is complete, the stream reference is dropped and parsing returns to
// headers.
void Core::payload_done_if_complete() {
  if (rx_left_ != 0) return;
  rx_phase_ = RxPhase::kHeader;
  rx_stream_.reset();
}

// Undoes what payload_target held when no bytes came. The buffer is unpinned, and a loan that was
// in use is ended so its reader wakes with whatever is already in it.
void Core::payload_aborted() {
  if (rx_phase_ != RxPhase::kPayload) return;
  StreamState& s = *rx_stream_;
  s.buf.unpin(pool_);
  if (!s.direct_busy) return;
  s.direct_busy = false;
  end_loan(s);
}

// Called when reading the connection fails. A failure inside a payload is a protocol error and
// sends a go-away. At a header position the session simply ends, and EOF while mid_frame() holds
// is reported as ErrUnexpectedEOF.
void Core::receive_failed(const base::Error& err) {
  payload_aborted();
  if (ended_) return;
  base::Error reason = err;
  if (base::is(err, base::ErrEOF) && mid_frame()) reason = base::ErrUnexpectedEOF;
  if (rx_phase_ != RxPhase::kHeader) {
    // A payload that could not be read in full.
    logf(fmt::format("[ERR] failed to read payload: {}", reason.message()));
    protocol_error(reason);
    return;
  }
  // A peer that hangs up, or our own cancellation (Ctrl+C), is no news.
  std::string msg = err.message();
  // Besides EOF and cancellation, messages mentioning "closed" or "reset by peer" are also kept
  // quiet. This matches on text, so changes to the transport's wording change what is logged.
  bool quiet = base::is(err, base::ErrEOF) || base::is(err, base::ErrCanceled) ||
               msg.find("closed") != std::string::npos ||
               msg.find("reset by peer") != std::string::npos;
  if (!quiet) logf(fmt::format("[ERR] failed to read header: {}", reason.message()));
  fail(reason);
}

void Core::on_header(const Header& h) {
  if (h.version != kProtoVersion) {
    logf(fmt::format("[ERR] invalid protocol version: {}", h.version));
    fail(ErrInvalidVersion);
    return;
  }
  // Any type number above kMaxFrameType ends the session without a go-away.
  if (h.type > kMaxFrameType) {
    fail(ErrInvalidMsgType);
    return;
  }
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::kData:
    case FrameType::kWindowUpdate: on_stream_frame(h); break;
    case FrameType::kPing: on_ping(h); break;
    case FrameType::kGoAway: on_goaway(h); break;
  }
}

void Core::on_stream_frame(const Header& h) {
  bool missing = false;
  // A SYN registers the peer's new stream first. When that is refused (local go-away, duplicate ID
  // or full backlog), the frame is handled as one for an unknown stream; a duplicate has already
  // ended the session.
  if ((h.flags & flag::kSyn) != 0) {
    missing = !incoming_stream(h.stream_id);
    if (ended_) return;
  }
  std::shared_ptr<StreamState> sp;
  if (!missing) {
    auto it = streams_.find(h.stream_id);
    if (it != streams_.end()) sp = it->second;
  }
  if (!sp) {
    // Data with a length is skipped byte by byte so that the following header is read from the
    // right position. Frames without payload need no skipping.
    if (h.type == static_cast<std::uint8_t>(FrameType::kData) && h.length > 0) {
      logf(fmt::format("[WARN] discarding data for stream not in table: {}", h.stream_id));
      discard(h);
    } else {
      logf(fmt::format("[WARN] frame for stream not in table: {}", describe(h)));
    }
    return;
  }
  StreamState& s = *sp;
  if (base::Error err = apply_flags(s, h.flags)) {
    protocol_error(err);
    return;
  }
  if (h.type == static_cast<std::uint8_t>(FrameType::kWindowUpdate)) {
    // Saturate: a peer's oversized grant must not wrap the window to a small value.
    std::uint64_t w = std::uint64_t{s.send_window} + h.length;
    s.send_window = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, std::numeric_limits<std::uint32_t>::max()));
    s.writers.wake_all();
    return;
  }
  // A zero-length data frame only carries flags, which were applied above.
  if (h.length == 0) return;
  if (s.status == StreamStatus::kReset) {
    discard(h);  // the RST in this frame threw the stream away
    return;
  }
  // Example: with recv_window at 1000, a 1200-byte frame ends the session. An 800-byte frame
  // leaves 200 in the window and adds 800 to rx_pending until it is delivered.
  if (h.length > s.recv_window) {
    logf(fmt::format("[ERR] receive window exceeded (stream: {}, remain: {}, recv: {})", s.id, s.recv_window,
                     h.length));
    protocol_error(ErrRecvWindowExceeded);
    return;
  }
  s.recv_window -= h.length;
  s.rx_pending += h.length;
  // The stream's reader has not yet taken what its last loan brought: let it run first, so
  // that this payload can go into its buffer again rather than into the receive buffer.
  if (s.direct == nullptr && s.direct_n > 0) yield_ = true;
  // rx_stream_ keeps the stream alive until its payload is complete, even if a FIN in this frame
  // has already removed it from streams_.
  rx_stream_ = std::move(sp);
  rx_left_ = h.length;
  rx_phase_ = RxPhase::kPayload;
}

// Registers a stream the peer opened and returns false when none was created. During a local
// go-away, or with a full backlog, the peer gets a RST (a window update carrying the RST flag) and
// the session continues. A duplicate ID is a protocol error.
bool Core::incoming_stream(std::uint32_t id) {
  if (local_goaway_) {
    host_.send_control(make_header(FrameType::kWindowUpdate, flag::kRst, id, 0));
    return false;
  }
  if (streams_.contains(id)) {
    logf(fmt::format("[ERR] duplicate stream declared: {}", id));
    protocol_error(ErrDuplicateStream);
    return false;
  }
  if (accept_queue_.size() >= cfg_.accept_backlog) {
    logf(fmt::format("[WARN] backlog exceeded, forcing stream reset: {}", id));
    host_.send_control(make_header(FrameType::kWindowUpdate, flag::kRst, id, 0));
    return false;
  }
  auto s = new_stream(id);
  s->status = StreamStatus::kSynReceived;
  s->in_table = true;
  streams_.emplace(id, s);
  accept_queue_.push_back(std::move(s));
  // Each new stream wakes one accept() waiter.
  accept_waiters.wake_one();
  return true;
}

// Applies ACK, then FIN, then RST, so a frame carrying several flags ends in the state of the last
// one. An error is returned only for a FIN in a state that cannot take one, such as kInit, kClosed
// or kReset.
base::Error Core::apply_flags(StreamState& s, std::uint16_t flags) {
  if ((flags & flag::kAck) != 0) {
    // An ACK also frees the stream's place among the streams awaiting acknowledgement, which lets
    // one waiting opener proceed.
    if (s.status == StreamStatus::kSynSent) s.status = StreamStatus::kEstablished;
    if (s.awaiting_ack) {
      release_place(s);
    } else {
      logf(fmt::format("[ERR] ACK for stream {} that awaited none", s.id));
    }
  }
  if ((flags & flag::kFin) != 0) {
    switch (s.status) {
      case StreamStatus::kSynSent:
      case StreamStatus::kSynReceived:
      case StreamStatus::kEstablished:
        s.status = StreamStatus::kRemoteClose;
        s.readers.wake_all();
        break;
      case StreamStatus::kLocalClose:
        s.status = StreamStatus::kClosed;
        s.close_timer = false;
        // A FIN after our own FIN completes the close: the stream leaves the table, and its close
        // timer is disarmed so expire will not reset it.
        remove(s);
        wake_stream(s);
        break;
      default:
        logf(fmt::format("[ERR] unexpected FIN flag in state {}", status_name(s.status)));
        return ErrUnexpectedFlag;
    }
  }
  if ((flags & flag::kRst) != 0) {
    s.status = StreamStatus::kReset;
    s.close_timer = false;
    s.buf.clear(pool_);  // a reset stream's reads fail; its bytes are never read
    remove(s);
    wake_stream(s);
  }
  return {};
}

// A ping with SYN is answered with an ACK that echoes its length field as the ping ID. A reply
// resolves the matching entry in pings_ and wakes its waiters; a reply with an unknown ID is
// ignored.
void Core::on_ping(const Header& h) {
  if ((h.flags & flag::kSyn) != 0) {
    host_.send_control(make_header(FrameType::kPing, flag::kAck, 0, h.length));
    return;
  }
  auto it = pings_.find(h.length);
  if (it == pings_.end()) return;
  it->second->answered = true;
  it->second->waiters.wake_all();
  pings_.erase(it);
}

// A normal go-away only stops new streams; open_waiters are woken so they see remote_goaway_. The
// error codes, and any unknown code, end the session.
void Core::on_goaway(const Header& h) {
  switch (h.length) {
    case goaway::kNormal:
      remote_goaway_ = true;
      open_waiters.wake_all();
      return;
    case goaway::kProtocolError:
      logf("[ERR] received protocol error go away");
      fail(ErrRemoteProtocolError);
      return;
    case goaway::kInternalError:
      logf("[ERR] received internal error go away");
      fail(ErrRemoteInternalError);
      return;
    default:
      logf(fmt::format("[ERR] received unexpected go away code: {}", h.length));
      fail(ErrUnexpectedGoAway);
      return;
  }
}

// Stops taking new streams. With notify, the peer is told once. Streams already queued for accept
// are reset and their IDs are sent RST.
void Core::go_away(bool notify) {
  if (ended_) return;
  if (notify && !goaway_sent_) {
    goaway_sent_ = true;
    host_.send_control(make_header(FrameType::kGoAway, 0, 0, goaway::kNormal));
  }
  local_goaway_ = true;
  while (auto s = pop_accept()) accept_failed(*s);
}

// The peer is sent a protocol-error go-away before the session ends with err.
void Core::protocol_error(const base::Error& err) {
  local_goaway_ = true;
  host_.send_control(make_header(FrameType::kGoAway, 0, 0, goaway::kProtocolError));
  fail(err);
}

void Core::discard(const Header& h) {
  rx_left_ = h.length;
  rx_phase_ = RxPhase::kDiscard;
}

// --- opening and accepting -----------------------------------------------------------------

base::Result<std::shared_ptr<StreamState>> Core::open_stream() {
  // Creates a stream in kInit that waits for the peer's ACK. Its SYN goes out with the stream's
  // first window update or data frame through pending_flags. The open timer started here ends the
  // whole session in expire if that ACK has still not come.
  if (ended_) return {nullptr, ErrSessionShutdown};
  if (remote_goaway_) return {nullptr, ErrRemoteGoAway};
  // IDs the peer took (it may ignore parity) are skipped rather than shadowed.
  while (next_id_ < kLastStreamID && streams_.contains(next_id_)) next_id_ += 2;
  std::uint32_t id = next_id_;
  // Example: a client with next_id_ at 5, whose IDs 5 and 7 the peer has taken, uses 9 and moves
  // next_id_ to 11.
  if (id >= kLastStreamID) return {nullptr, ErrStreamsExhausted};
  next_id_ += 2;
  auto s = new_stream(id);
  s->status = StreamStatus::kInit;
  s->awaiting_ack = true;
  s->in_table = true;
  ++unacked_;
  streams_.emplace(id, s);
  Clock::time_point when = host_.now() + cfg_.stream_open_timeout;
  // Every open timer has the same duration and is appended, so the deque stays ordered by deadline
  // as long as host_.now() does not go back. expire and next_deadline rely on that order by
  // looking only at the front.
  open_timers_.push_back({when, id, s->serial});
  host_.deadline_added(when);
  return {std::move(s), {}};
}

// Closes a stream opened here and drops it from the table, waking everything blocked on it.
void Core::open_failed(StreamState& s) {
  s.status = StreamStatus::kClosed;
  remove(s);
  wake_stream(s);
}

std::shared_ptr<StreamState> Core::pop_accept() {
  if (accept_queue_.empty()) return nullptr;
  auto s = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return s;
}

// Resets a queued stream that will not be accepted and tells the peer. It does nothing after the
// session ended or once the stream has left the table.
void Core::accept_failed(StreamState& s) {
  if (ended_ || !s.in_table) return;
  s.status = StreamStatus::kReset;
  remove(s);
  wake_stream(s);
  host_.send_control(make_header(FrameType::kWindowUpdate, flag::kRst, s.id, 0));
}

// --- streams -------------------------------------------------------------------------------

std::uint16_t Core::pending_flags(StreamState& s) {
  // Returns the handshake flag owed by the stream's next outgoing frame and advances its state, so
  // each SYN or ACK is sent once: SYN from kInit, ACK from kSynReceived.
  switch (s.status) {
    case StreamStatus::kInit: s.status = StreamStatus::kSynSent; return flag::kSyn;
    case StreamStatus::kSynReceived: s.status = StreamStatus::kEstablished; return flag::kAck;
    default: return 0;
  }
}

std::optional<Header> Core::window_update(StreamState& s) {
  // Nothing more can arrive on a stream that both sides closed or that was reset.
  if (s.status == StreamStatus::kClosed || s.status == StreamStatus::kReset) return std::nullopt;
  std::uint32_t max = cfg_.max_stream_window;
  // delta is how far the window can grow back to its maximum after buffered, in-flight and
  // still-granted bytes. Example: a maximum of 262144, with 100000 buffered, 0 pending and 50000
  // still granted, gives 112144. That is below half (131072), so no update is sent unless a SYN or
  // ACK is owed.
  std::uint32_t delta = max - static_cast<std::uint32_t>(s.buffered()) - s.rx_pending - s.recv_window;
  bool flags_due = s.status == StreamStatus::kInit || s.status == StreamStatus::kSynReceived;
  if (delta < max / 2 && !flags_due) return std::nullopt;
  std::uint16_t flags = pending_flags(s);
  s.recv_window += delta;
  return make_header(FrameType::kWindowUpdate, flags, s.id, delta);
}

// Buffered data is returned first, even after the session ended or the peer closed. EOF comes only
// once the buffer is empty and, after a FIN, every accepted payload byte has arrived. kWait means
// nothing is available yet.
ReadStep Core::read(StreamState& s, std::uint8_t* out, std::size_t n) {
  if (s.status == StreamStatus::kReset) return {0, ReadOutcome::kReset};
  if (!s.buf.empty()) {
    if (n == 0) return {0, ReadOutcome::kData};
    return {s.buf.read(out, n, pool_), ReadOutcome::kData};
  }
  if (ended_) return {0, ReadOutcome::kEOF};
  // A FIN comes with the header of its frame; the end is there once that frame's payload is.
  if ((s.status == StreamStatus::kRemoteClose || s.status == StreamStatus::kClosed) && s.rx_pending == 0) {
    return {0, ReadOutcome::kEOF};
  }
  return {0, ReadOutcome::kWait};
}

base::Error Core::write_error(const StreamState& s) const {
  switch (s.status) {
    case StreamStatus::kLocalClose:
    case StreamStatus::kClosed: return ErrStreamClosed;
    case StreamStatus::kReset: return ErrConnectionReset;
    default: return {};
  }
}

Header Core::data_header(StreamState& s, std::size_t want, std::uint32_t& n) {
  // n becomes the amount the send window allows. Example: wanting 100000 bytes with a window of
  // 65536 gives 65536, and a window of 0 gives 0. The header also carries any SYN or ACK that is
  // owed.
  n = static_cast<std::uint32_t>(std::min<std::size_t>(want, s.send_window));
  return make_header(FrameType::kData, pending_flags(s), s.id, n);
}

// Clamped so that a window shrunk in the meantime stops at zero instead of wrapping.
void Core::data_sent(StreamState& s, std::uint32_t n) { s.send_window -= std::min(n, s.send_window); }

// Closing from an open state sends FIN and starts the close timer that waits for the peer's FIN.
// After the peer's FIN, the stream is finished at once. Other states send nothing, but waiters are
// woken in every case.
std::optional<Header> Core::close_stream(StreamState& s) {
  std::optional<Header> fin;
  switch (s.status) {
    case StreamStatus::kSynSent:
    case StreamStatus::kSynReceived:
    case StreamStatus::kEstablished: {
      s.status = StreamStatus::kLocalClose;
      s.close_timer = true;
      Clock::time_point when = host_.now() + cfg_.stream_close_timeout;
      close_timers_.push_back({when, s.id, s.serial});
      host_.deadline_added(when);
      fin = make_header(FrameType::kWindowUpdate, flag::kFin, s.id, 0);
      break;
    }
    case StreamStatus::kRemoteClose:
      s.status = StreamStatus::kClosed;
      remove(s);
      fin = make_header(FrameType::kWindowUpdate, flag::kFin, s.id, 0);
      break;
    default: break;
  }
  wake_stream(s);
  return fin;
}

void Core::remove(StreamState& s) {
  release_place(s);
  if (!s.in_table) return;
  s.in_table = false;
  auto it = streams_.find(s.id);
  // The pointer comparison stops a stream whose ID now belongs to a newer entry from erasing that
  // entry.
  if (it != streams_.end() && it->second.get() == &s) streams_.erase(it);
}

// awaiting_ack makes this a no-op after the first call, so ACK, close and removal can all call it.
// Only the call that clears the flag frees a place and wakes one opener.
void Core::release_place(StreamState& s) {
  if (!s.awaiting_ack) return;
  s.awaiting_ack = false;
  if (unacked_ == 0) {
    logf("[ERR] count of unacknowledged streams out of step");
    return;
  }
  --unacked_;
  open_waiters.wake_one();
}

void Core::wake_stream(StreamState& s) {
  s.readers.wake_all();
  s.writers.wake_all();
  s.write_turn.wake_all();
}

std::shared_ptr<StreamState> Core::find(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// --- timers --------------------------------------------------------------------------------

std::shared_ptr<StreamState> Core::timer_target(const TimerEntry& e) const {
  // A timer applies only to the exact stream it was set for. A stream removed from the table, or
  // replaced under the same ID with a different serial, yields null.
  auto it = streams_.find(e.id);
  if (it == streams_.end() || it->second->serial != e.serial) return nullptr;
  return it->second;
}

std::shared_ptr<StreamState> Core::new_stream(std::uint32_t id) {
  auto s = host_.make_stream(id, cfg_.max_stream_window);
  s->serial = ++serial_;
  return s;
}

// A due open timer ends the session if its stream is still in kSynSent; a stream still in kInit
// never sent its SYN and is not counted. A due close timer turns a stream still waiting for the
// peer's FIN into kClosed and sends RST. Stale entries are dropped silently.
void Core::expire(Clock::time_point now) {
  while (!ended_ && !open_timers_.empty() && open_timers_.front().when <= now) {
    std::shared_ptr<StreamState> s = timer_target(open_timers_.front());
    open_timers_.pop_front();
    if (s && s->status == StreamStatus::kSynSent) {
      logf(fmt::format("[ERR] aborted stream open (remote: {}): {}", host_.remote_address(), ErrTimeout.message()));
      fail(ErrTimeout);
      return;
    }
  }
  while (!ended_ && !close_timers_.empty() && close_timers_.front().when <= now) {
    std::shared_ptr<StreamState> s = timer_target(close_timers_.front());
    close_timers_.pop_front();
    if (s && s->close_timer && s->status == StreamStatus::kLocalClose) {
      s->close_timer = false;
      s->status = StreamStatus::kClosed;
      remove(*s);
      wake_stream(*s);
      host_.send_control(make_header(FrameType::kWindowUpdate, flag::kRst, s->id, 0));
    }
  }
}

// Returns the earlier of the two deque fronts, or time_point::max() when neither has an entry or
// the session has ended.
Clock::time_point Core::next_deadline() const {
  Clock::time_point t = Clock::time_point::max();
  if (ended_) return t;
  if (!open_timers_.empty()) t = std::min(t, open_timers_.front().when);
  if (!close_timers_.empty()) t = std::min(t, close_timers_.front().when);
  return t;
}

// --- session end ---------------------------------------------------------------------------

void Core::fail(const base::Error& reason) {
  // Ends the session only once, so later calls keep the first reason; an empty reason becomes
  // ErrSessionShutdown. Every waiter is woken so it can see ended_, and the host is told last.
  if (ended_) return;
  ended_ = true;
  reason_ = reason ? reason : ErrSessionShutdown;
  accept_waiters.wake_all();
  open_waiters.wake_all();
  for (auto& [id, w] : pings_) w->waiters.wake_all();
  for (auto& [id, s] : streams_) wake_stream(*s);
  // The stream being received may already be out of the table, so it is woken separately.
  if (rx_stream_) wake_stream(*rx_stream_);
  host_.ended();
}

// Final teardown: detaches every stream and clears the accept queue, the timers and the receive
// state without sending any frame. Reset streams stay reset, and all others are marked closed.
void Core::close_all_streams() {
  auto streams = std::move(streams_);
  // A moved-from map is only in a valid but unspecified state, so it is cleared explicitly.
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->in_table = false;
    s->awaiting_ack = false;
    s->close_timer = false;
    if (s->status != StreamStatus::kReset) s->status = StreamStatus::kClosed;
    wake_stream(*s);
  }
  unacked_ = 0;
  accept_queue_.clear();
  open_timers_.clear();
  close_timers_.clear();
  rx_stream_.reset();
  rx_phase_ = RxPhase::kHeader;
}

}  // namespace gorv::mux::detail
