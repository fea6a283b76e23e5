// The protocol logic driven directly with bytes and operations, no sockets.
#include "mux/core.hpp"
#include "mux/errors.hpp"
#include "mux/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace gorv::mux::detail {
namespace {

using namespace std::chrono_literals;

// Records what the logic asks of its surroundings.
struct Host : CoreHost {
  // Every header the logic hands to send_control, in order; tests compare the whole vector, so any
  // extra control frame fails them.
  std::vector<Header> control;  // frames queued without waiting
  // Counts calls to ended(); the tests expect exactly 1, even when fail is called twice.
  int ended_calls = 0;
  // The time now() returns. Tests move it by hand and pass chosen times to expire, so a timer
  // fires only when a test says so.
  Clock::time_point t{};
  std::vector<std::string> logs;

  // Each stream the logic creates is a plain StreamState built from the id and window the core
  // passes in.
  std::shared_ptr<StreamState> make_stream(std::uint32_t id, std::uint32_t window) override {
    return std::make_shared<StreamState>(id, window);
  }
  void send_control(const Header& h) override { control.push_back(h); }
  void ended() override { ++ended_calls; }
  Clock::time_point now() override { return t; }
  // Ignored: the tests call expire themselves with the times they want to check.
  void deadline_added(Clock::time_point) override {}
  std::string remote_address() const override { return "198.51.100.7:443"; }
  void log(std::string_view line) override { logs.emplace_back(line); }

  // True when some collected line starts with prefix and contains part anywhere. For example,
  // "[WARN]" and "9" match a warning that names stream 9.
  bool logged(std::string_view prefix, std::string_view part) const {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
      return l.starts_with(prefix) && l.find(part) != std::string::npos;
    });
  }
};

// A WaitNode that counts how often it was woken.
struct CountingNode : WaitNode {
  int wakes = 0;
  // The cast back to CountingNode holds because this lambda is installed only here, on an object
  // of that type.
  CountingNode() {
    on_wake = [](WaitNode* n) { ++static_cast<CountingNode*>(n)->wakes; };
  }
};

// For DATA, the length is the payload size that feed then supplies as filler.
Header data(std::uint32_t id, std::uint32_t len, std::uint16_t flags = 0) {
  return make_header(FrameType::kData, flags, id, len);
}
// For WINDOW_UPDATE, the length is the window increment (wu(2, 131072) in the flow-control test),
// not a payload size.
Header wu(std::uint32_t id, std::uint32_t len, std::uint16_t flags = 0) {
  return make_header(FrameType::kWindowUpdate, flags, id, len);
}

// Each test starts with a client Core built from cfg and host. Host is not rebuilt by make(), so
// tests that loop clear host.control or host.logs themselves.
struct Fixture : ::testing::Test {
  Config cfg;
  Host host;
  std::unique_ptr<Core> core;

  // Replaces the core and drops the old one. Changes to cfg take effect only at the next make().
  void make(Role role = Role::kClient) { core = std::make_unique<Core>(role, cfg, host); }
  void SetUp() override { make(); }

  // Feeds one frame in one piece: the header and, for DATA, `length` filler bytes.
  std::size_t feed(const Header& h) {
    // Only DATA carries a payload. Other types use the length for a value, and filler bytes after
    // them would be parsed as the next header.
    std::size_t payload_len = h.type == static_cast<std::uint8_t>(FrameType::kData) ? h.length : 0;
    std::vector<std::uint8_t> bytes(kHeaderSize + payload_len, 'x');
    encode_header(h, bytes.data());
    return core->feed(bytes.data(), bytes.size());
  }
  // The peer's SYN comes as a window update with zero increment. The stream then waits in the
  // accept queue, and the first window_update for it yields the ACK rather than a control frame.
  std::shared_ptr<StreamState> peer_opens(std::uint32_t id) {
    feed(wu(id, 0, flag::kSyn));
    auto s = core->pop_accept();
    EXPECT_TRUE(s);
    if (s) {
      EXPECT_EQ(core->window_update(*s), wu(id, 0, flag::kAck));
    }
    return s;
  }
  // Our SYN is not queued through send_control; it is the header window_update returns for a
  // freshly opened stream.
  std::shared_ptr<StreamState> we_open() {
    auto [s, err] = core->open_stream();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(core->window_update(*s), wu(s->id, 0, flag::kSyn));
    return s;
  }
  // Sizes the buffer to buffered() so one read drains what is held. The resize trims to what read
  // actually gave, which can be less when lent bytes are counted in buffered().
  std::string read_all(StreamState& s) {
    std::string out(s.buffered(), '\0');
    auto step = core->read(s, reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    out.resize(step.n);
    return out;
  }
};

// The expected bytes show a 16-bit version-and-type pair, SYN|FIN as 0x0005, then id and length
// with the most significant byte first; decoding gives the same Header back.
TEST(Frame, HeaderIsTwelveBigEndianBytes) {
  Header h = make_header(FrameType::kWindowUpdate, flag::kSyn | flag::kFin, 0x01020304, 0xA0B0C0D0);
  HeaderBytes b = encode_header(h);
  EXPECT_EQ(b, (HeaderBytes{0, 1, 0, 5, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
  EXPECT_EQ(decode_header(b.data()), h);
}

TEST_F(Fixture, OpenUsesOddIDsForTheClientAndEvenForTheServer) {
  EXPECT_EQ(we_open()->id, 1u);
  EXPECT_EQ(we_open()->id, 3u);
  // A server core starts its counter at 2 and steps by 2, like the client's 1, 3.
  make(Role::kServer);
  EXPECT_EQ(we_open()->id, 2u);
  EXPECT_EQ(we_open()->id, 4u);
}

TEST_F(Fixture, StreamIDsRunOut) {
  // Starting two below the last id: the first open gets kLastStreamID - 2, and the next, which
  // would get kLastStreamID itself, fails.
  core->set_next_stream_id(Core::kLastStreamID - 2);
  EXPECT_EQ(we_open()->id, Core::kLastStreamID - 2);
  auto [s, err] = core->open_stream();
  EXPECT_EQ(err, ErrStreamsExhausted);
}

// With a 262144-byte window and 200000 bytes received, 62144 remain. Reading 131071 bytes, one
// short of half the window, gives no update. One more byte reaches 131072 and releases exactly
// that amount. The second stream reads 150000 at once, so the update is 150000 and the window
// becomes 62144 + 150000 = 212144.
TEST_F(Fixture, WindowUpdateOnlyOnceHalfTheWindowIsRead) {
  auto s = peer_opens(2);
  feed(data(2, 200000));
  // The window shrinks when data arrives, not when it is read.
  EXPECT_EQ(s->recv_window, 262144u - 200000u);
  std::vector<std::uint8_t> out(200000);
  ASSERT_EQ(core->read(*s, out.data(), 131071).n, 131071u);
  EXPECT_EQ(core->window_update(*s), std::nullopt);
  ASSERT_EQ(core->read(*s, out.data(), 1).n, 1u);
  EXPECT_EQ(core->window_update(*s), wu(2, 131072));
  EXPECT_EQ(s->recv_window, 262144u - 200000u + 131072u);
  // The example with a 150,000-byte read.
  auto t = peer_opens(4);
  feed(data(4, 200000));
  ASSERT_EQ(core->read(*t, out.data(), 150000).n, 150000u);
  EXPECT_EQ(core->window_update(*t), wu(4, 150000));
  EXPECT_EQ(t->recv_window, 212144u);
}

TEST_F(Fixture, DataBeyondTheReceiveWindowEndsTheSession) {
  auto s = peer_opens(2);
  // 262145 is one byte over the 262144 window. The header alone is enough to end the session, so
  // none of the payload is kept.
  feed(data(2, 262145));
  EXPECT_TRUE(core->ended());
  EXPECT_EQ(core->reason(), ErrRecvWindowExceeded);
  ASSERT_EQ(host.control.size(), 1u);
  EXPECT_EQ(host.control[0], make_header(FrameType::kGoAway, 0, 0, goaway::kProtocolError));
  EXPECT_TRUE(core->local_goaway());
  EXPECT_TRUE(host.logged("[ERR]", "262145"));
  EXPECT_EQ(host.ended_calls, 1);
  EXPECT_EQ(s->buffered(), 0u);  // nothing of the oversized payload was taken
}

// Version byte 1, and type bytes 4 and 255, are rejected. feed consumes exactly the 12 header
// bytes, and unlike the window overrun, no GOAWAY is queued.
TEST_F(Fixture, BadHeadersEndTheSessionWithoutGoAway) {
  struct Case {
    HeaderBytes bytes;
    base::Error reason;
  };
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, ErrInvalidVersion},
      {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, ErrInvalidMsgType},
      {{0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ErrInvalidMsgType},
  };
  for (const Case& c : cases) {
    make();
    host.control.clear();
    EXPECT_EQ(core->feed(c.bytes.data(), c.bytes.size()), kHeaderSize);
    EXPECT_EQ(core->reason(), c.reason) << core->reason().message();
    EXPECT_TRUE(host.control.empty());
  }
}

TEST_F(Fixture, DataForAStreamNotInTheTableIsThrownAwayAndTheSessionGoesOn) {
  auto s = peer_opens(2);
  // Payload for stream 9 followed, in the same bytes, by data for stream 2.
  std::vector<std::uint8_t> bytes(kHeaderSize + 5 + kHeaderSize + 3, 'y');
  encode_header(data(9, 5), bytes.data());
  encode_header(data(2, 3), bytes.data() + kHeaderSize + 5);
  // Overwrites stream 2's payload so it can be told apart from the skipped 'y' bytes.
  std::fill_n(bytes.end() - 3, 3, 'z');
  EXPECT_EQ(core->feed(bytes.data(), bytes.size()), bytes.size());
  EXPECT_FALSE(core->ended());
  EXPECT_EQ(read_all(*s), "zzz");
  EXPECT_TRUE(host.logged("[WARN]", "9"));
  EXPECT_TRUE(host.control.empty());
  // The message names the stream as "StreamID:11", which the check below relies on.
  feed(wu(11, 100));  // window update for an unknown stream: a diagnostic only
  EXPECT_FALSE(core->ended());
  EXPECT_TRUE(host.logged("[WARN]", "StreamID:11"));
}

TEST_F(Fixture, FramesSplitAtAnyByteGiveTheSameResult) {
  // Two streams opened, data on both, a ping, a FIN: fed whole and fed one byte at a time.
  std::vector<std::uint8_t> bytes;
  // Payload bytes are appended raw after the header; the callers give one only for DATA.
  auto add = [&](const Header& h, std::string payload = {}) {
    HeaderBytes b = encode_header(h);
    bytes.insert(bytes.end(), b.begin(), b.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
  };
  // DATA with SYN opens stream 2 and carries its first bytes in the same frame.
  add(data(2, 5, flag::kSyn), "hello");
  add(make_header(FrameType::kPing, flag::kSyn, 0, 7));
  add(data(4, 3, flag::kSyn), "abc");
  add(data(2, 6, flag::kFin), " world");
  // Chunk sizes are the whole buffer, 1, 5 and 13. With 12-byte headers, a 13-byte chunk puts cut
  // points inside headers and inside payloads.
  for (std::size_t chunk : {bytes.size(), std::size_t{1}, std::size_t{5}, std::size_t{13}}) {
    make();
    host.control.clear();
    for (std::size_t off = 0; off < bytes.size(); off += chunk) {
      std::size_t n = std::min(chunk, bytes.size() - off);
      // Every chunk must be taken in full; a cut inside a frame is kept until the rest arrives.
      ASSERT_EQ(core->feed(bytes.data() + off, n), n);
    }
    auto a = core->pop_accept();
    auto b = core->pop_accept();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(read_all(*a), "hello world");
    EXPECT_EQ(a->status, StreamStatus::kRemoteClose);
    EXPECT_EQ(read_all(*b), "abc");
    // The ping ACK echoing 7 is the only control frame. Streams opened by DATA with SYN send
    // nothing here, because their ACK would come from window_update, which is not called.
    EXPECT_EQ(host.control, std::vector<Header>{make_header(FrameType::kPing, flag::kAck, 0, 7)});
  }
}

TEST_F(Fixture, PingRepliesCompleteTheMatchingPing) {
  // The first ping id on a new core is 0.
  std::uint32_t id = core->next_ping_id();
  EXPECT_EQ(id, 0u);
  PingWait pw;
  CountingNode n;
  pw.waiters.push_back(n);
  core->await_ping(id, pw);
  feed(make_header(FrameType::kPing, flag::kAck, 0, id + 1));  // someone else's value: ignored
  EXPECT_FALSE(pw.answered);
  // Only an ACK carrying the awaited value marks the ping answered and wakes its waiter once;
  // answering sends no frame.
  feed(make_header(FrameType::kPing, flag::kAck, 0, id));
  EXPECT_TRUE(pw.answered);
  EXPECT_EQ(n.wakes, 1);
  EXPECT_TRUE(host.control.empty());
}

TEST_F(Fixture, GoAwayByCode) {
  struct Case {
    std::uint32_t code;
    base::Error reason;  // none: the session goes on
  };
  // Code 0 keeps the session running. Codes 1 and 2 map to distinct remote errors, and 3 and any
  // other value, up to 0xFFFFFFFF, give ErrUnexpectedGoAway.
  const Case cases[] = {{0, {}},
                        {1, ErrRemoteProtocolError},
                        {2, ErrRemoteInternalError},
                        {3, ErrUnexpectedGoAway},
                        {0xFFFFFFFF, ErrUnexpectedGoAway}};
  for (const Case& c : cases) {
    make();
    auto incoming = peer_opens(2);
    feed(make_header(FrameType::kGoAway, 0, 0, c.code));
    EXPECT_EQ(core->reason(), c.reason) << c.code;
    if (!c.reason) {
      EXPECT_TRUE(core->remote_goaway());
      // After a normal GOAWAY from the peer, our opens are refused, but its data and its new SYNs
      // are still taken.
      EXPECT_EQ(core->open_stream().err, ErrRemoteGoAway);
      // Streams and accepting go on.
      feed(data(2, 4));
      EXPECT_EQ(read_all(*incoming), "xxxx");
      feed(wu(6, 0, flag::kSyn));
      EXPECT_TRUE(core->pop_accept());
    } else {
      EXPECT_TRUE(host.logged("[ERR]", "go away"));
    }
  }
}

TEST_F(Fixture, LocalGoAwayRefusesNewAndQueuedStreams) {
  auto served = peer_opens(2);
  feed(wu(4, 0, flag::kSyn));  // not accepted yet
  // GOAWAY goes out first, then an RST for stream 4, which waited unaccepted in the queue. The
  // queue is emptied, so pop_accept returns nothing.
  core->go_away(true);
  core->go_away(true);  // the GOAWAY goes out once
  EXPECT_EQ(host.control, (std::vector<Header>{make_header(FrameType::kGoAway, 0, 0, goaway::kNormal),
                                               wu(4, 0, flag::kRst)}));
  EXPECT_EQ(core->pop_accept(), nullptr);
  host.control.clear();
  // A SYN after our GOAWAY gets an RST, and its 3 payload bytes are skipped so parsing stays
  // aligned.
  feed(data(6, 3, flag::kSyn));  // refused, its payload thrown away
  EXPECT_EQ(host.control, std::vector<Header>{wu(6, 0, flag::kRst)});
  feed(data(2, 2));  // the accepted stream goes on
  EXPECT_EQ(read_all(*served), "xx");
  EXPECT_FALSE(core->ended());
}

TEST_F(Fixture, AcceptBacklogRefusesTheStreamBeyondIt) {
  cfg.accept_backlog = 3;
  make();
  // Streams 2, 4 and 6 fill the backlog of 3 without any control frame, since their ACKs come only
  // from window_update.
  for (std::uint32_t id = 2; id <= 6; id += 2) feed(wu(id, 0, flag::kSyn));
  EXPECT_TRUE(host.control.empty());
  feed(data(8, 4, flag::kSyn));  // one too many, with a payload that must be thrown away
  EXPECT_EQ(host.control, std::vector<Header>{wu(8, 0, flag::kRst)});
  EXPECT_TRUE(host.logged("[WARN]", "backlog"));
  EXPECT_FALSE(core->find(8));
  EXPECT_EQ(core->accept_queue_size(), 3u);
  // Answered only if the 4 payload bytes of refused stream 8 were skipped; otherwise they would be
  // read as part of this header.
  feed(make_header(FrameType::kPing, flag::kSyn, 0, 1));  // still in step after the payload
  EXPECT_EQ(host.control.back(), make_header(FrameType::kPing, flag::kAck, 0, 1));
  EXPECT_FALSE(core->ended());
}

TEST_F(Fixture, DuplicateStreamEndsTheSession) {
  // The ACK for stream 2 comes back through window_update, so the GOAWAY below is the only control
  // frame.
  peer_opens(2);
  feed(wu(2, 0, flag::kSyn));
  EXPECT_EQ(core->reason(), ErrDuplicateStream);
  EXPECT_EQ(host.control, std::vector<Header>{make_header(FrameType::kGoAway, 0, 0, goaway::kProtocolError)});
}

TEST_F(Fixture, FinAndRstMoveStreamsThroughTheirStates) {
  // FIN from the peer, then ours: closed and removed.
  auto a = peer_opens(2);
  CountingNode reader;
  a->readers.push_back(reader);
  // The peer's FIN wakes waiting readers. Buffered bytes stay readable, and EOF comes only after
  // they are drained.
  feed(data(2, 2, flag::kFin));
  EXPECT_EQ(a->status, StreamStatus::kRemoteClose);
  EXPECT_GE(reader.wakes, 1);
  EXPECT_EQ(read_all(*a), "xx");
  // A zero-length read with a null buffer serves as a probe of the stream's read outcome.
  EXPECT_EQ(core->read(*a, nullptr, 0).outcome, ReadOutcome::kEOF);
  EXPECT_FALSE(core->write_error(*a));  // half-closed: writing goes on
  // Our close returns the FIN for the caller to send. With both sides closed, the stream leaves
  // the table.
  EXPECT_EQ(core->close_stream(*a), wu(2, 0, flag::kFin));
  EXPECT_EQ(a->status, StreamStatus::kClosed);
  EXPECT_FALSE(core->find(2));

  // Our FIN first: reads go on until the peer's.
  auto b = we_open();
  // The peer's ACK moves our opened stream to kEstablished.
  feed(wu(b->id, 0, flag::kAck));
  EXPECT_EQ(b->status, StreamStatus::kEstablished);
  EXPECT_EQ(core->close_stream(*b), wu(b->id, 0, flag::kFin));
  EXPECT_EQ(core->close_stream(*b), std::nullopt);  // a second close sends nothing
  // After our FIN, writes fail but reads continue until the peer's FIN closes the stream.
  EXPECT_EQ(core->write_error(*b), ErrStreamClosed);
  feed(data(b->id, 3));
  EXPECT_EQ(read_all(*b), "xxx");
  feed(wu(b->id, 0, flag::kFin));
  EXPECT_EQ(b->status, StreamStatus::kClosed);
  EXPECT_FALSE(core->find(b->id));

  // RST: reads and writes fail, the stream leaves the table.
  auto c = peer_opens(4);
  feed(data(4, 3));
  CountingNode writer;
  c->writers.push_back(writer);
  // The RST wakes the writer once, and reads report kReset although 3 bytes arrived before it.
  feed(wu(4, 0, flag::kRst));
  EXPECT_EQ(c->status, StreamStatus::kReset);
  EXPECT_EQ(writer.wakes, 1);
  EXPECT_EQ(core->read(*c, nullptr, 0).outcome, ReadOutcome::kReset);
  EXPECT_EQ(core->write_error(*c), ErrConnectionReset);
  EXPECT_FALSE(core->find(4));
  EXPECT_FALSE(core->ended());
}

TEST_F(Fixture, EndOfStreamWaitsForThePayloadOfTheFinFrame) {
  auto s = peer_opens(2);
  HeaderBytes h = encode_header(data(2, 5, flag::kFin));
  // The FIN is in the header, so the status changes before any payload arrives.
  core->feed(h.data(), h.size());
  std::uint8_t part[] = {'a', 'b'};
  core->feed(part, 2);
  EXPECT_EQ(s->status, StreamStatus::kRemoteClose);
  EXPECT_EQ(read_all(*s), "ab");
  // Until all 5 bytes named by the header have arrived, an empty buffer means kWait, not EOF.
  EXPECT_EQ(core->read(*s, nullptr, 0).outcome, ReadOutcome::kWait);  // 3 bytes still due
  std::uint8_t rest[] = {'c', 'd', 'e'};
  core->feed(rest, 3);
  EXPECT_EQ(read_all(*s), "cde");
  EXPECT_EQ(core->read(*s, nullptr, 0).outcome, ReadOutcome::kEOF);
}

TEST_F(Fixture, FinInAStateThatAllowsNoneIsAProtocolError) {
  peer_opens(2);
  // The first FIN moves stream 2 to kRemoteClose. A second FIN in that state ends the session.
  feed(wu(2, 0, flag::kFin));
  feed(wu(2, 0, flag::kFin));
  EXPECT_EQ(core->reason(), ErrUnexpectedFlag);
  EXPECT_EQ(host.control, std::vector<Header>{make_header(FrameType::kGoAway, 0, 0, goaway::kProtocolError)});
  EXPECT_TRUE(host.logged("[ERR]", "remote close"));
}

TEST_F(Fixture, UnacknowledgedStreamsAreLimited) {
  std::vector<std::shared_ptr<StreamState>> opened;
  while (core->open_place_free()) opened.push_back(we_open());
  EXPECT_EQ(opened.size(), Core::kMaxUnacked);
  CountingNode opener;
  core->open_waiters.push_back(opener);
  // An ACK for any one pending stream, here the sixth, frees a place and wakes the waiting opener
  // once.
  feed(wu(opened[5]->id, 0, flag::kAck));
  EXPECT_TRUE(core->open_place_free());
  EXPECT_EQ(opener.wakes, 1);
  // A second ACK is out of step: a diagnostic, no change.
  feed(wu(opened[5]->id, 0, flag::kAck));
  EXPECT_EQ(core->unacked(), Core::kMaxUnacked - 1);
  EXPECT_TRUE(host.logged("[ERR]", "ACK"));
}

TEST_F(Fixture, OpenTimerEndsTheSessionWhenNoAckCame) {
  cfg.stream_open_timeout = 75s;
  make();
  // Time is set an hour past the clock's zero, and every deadline below is measured from it.
  host.t = Clock::time_point{} + 1h;
  auto acked = we_open();
  auto closed = we_open();
  feed(wu(acked->id, 0, flag::kAck));
  // Both streams drop out of the open timer, one by its ACK and one by our close, so expiring at
  // their 75 s deadline ends nothing.
  core->close_stream(*closed);  // closed by this side before the ACK: no longer counts
  host.t += 75s;
  core->expire(host.t);
  EXPECT_FALSE(core->ended());
  auto silent = we_open();
  // The new stream, opened at T + 75 s, gets its deadline at T + 150 s. expire fires at exactly
  // that time but not 1 ms before.
  EXPECT_EQ(core->next_deadline(), host.t + 75s);
  core->expire(host.t + 75s - 1ms);
  EXPECT_FALSE(core->ended());
  core->expire(host.t + 75s);
  EXPECT_EQ(core->reason(), ErrTimeout);
  // The timeout message names the remote address from host.
  EXPECT_TRUE(host.logged("[ERR]", "198.51.100.7:443"));
}

TEST_F(Fixture, CloseTimerResetsAStreamWhoseFinNeverCame) {
  host.t = Clock::time_point{} + 1h;
  auto a = peer_opens(2);
  auto b = peer_opens(4);
  // The closes return FIN headers for the caller, so they do not appear in host.control.
  core->close_stream(*a);
  core->close_stream(*b);
  feed(wu(4, 0, flag::kFin));  // b's peer answers; a's never does
  // Stream b was closed by the peer's FIN. Stream a still waits, and its timer fires exactly 5
  // minutes after the close, not 1 ms before.
  core->expire(host.t + 5min - 1ms);
  EXPECT_EQ(a->status, StreamStatus::kLocalClose);
  core->expire(host.t + 5min);
  EXPECT_EQ(a->status, StreamStatus::kClosed);
  EXPECT_FALSE(core->find(2));
  // The only control frame is the RST for stream a. Reads on it then give EOF rather than kReset.
  EXPECT_EQ(host.control, std::vector<Header>{wu(2, 0, flag::kRst)});
  EXPECT_EQ(core->read(*a, nullptr, 0).outcome, ReadOutcome::kEOF);
  EXPECT_FALSE(core->ended());
}

TEST_F(Fixture, SessionEndWakesEveryoneAndReadsDrainThenEnd) {
  auto s = peer_opens(2);
  feed(data(2, 4));
  feed(wu(6, 0, flag::kSyn));  // still in the accept queue
  CountingNode reader, writer, acceptor, opener;
  s->readers.push_back(reader);
  s->writers.push_back(writer);
  core->accept_waiters.push_back(acceptor);
  core->open_waiters.push_back(opener);
  // fail wakes every waiter of every kind once and calls ended once. A later fail changes neither
  // the reason nor the call count.
  core->fail(ErrSessionShutdown);
  core->fail(ErrKeepAliveTimeout);  // the first reason stays
  EXPECT_EQ(core->reason(), ErrSessionShutdown);
  EXPECT_EQ(host.ended_calls, 1);
  EXPECT_EQ(reader.wakes + writer.wakes + acceptor.wakes + opener.wakes, 4);
  EXPECT_EQ(core->open_stream().err, ErrSessionShutdown);
  // Emptying the table leaves s readable: its 4 buffered bytes come first, then EOF.
  core->close_all_streams();
  EXPECT_EQ(core->num_streams(), 0u);
  EXPECT_EQ(read_all(*s), "xxxx");
  EXPECT_EQ(core->read(*s, nullptr, 0).outcome, ReadOutcome::kEOF);
  EXPECT_EQ(core->write_error(*s), ErrStreamClosed);
  std::uint8_t junk[kHeaderSize] = {};
  // After the end, feed consumes nothing, even a full header.
  EXPECT_EQ(core->feed(junk, sizeof junk), 0u);  // nothing more is taken in
}

TEST_F(Fixture, PayloadGoesStraightIntoALentReaderBuffer) {
  auto s = peer_opens(2);
  std::uint8_t lent[8] = {};
  // A reader's buffer is lent: payload for the stream can be written straight into it up to
  // direct_cap bytes.
  s->direct = lent;
  s->direct_cap = sizeof lent;
  CountingNode reader;
  s->readers.push_back(reader);
  // An empty DATA frame does not touch the loan or wake the reader.
  feed(data(2, 0));  // an empty DATA frame leaves the loan alone
  HeaderBytes h = encode_header(data(2, 12));
  ASSERT_EQ(core->feed(h.data(), h.size()), kHeaderSize);
  // After a DATA header, the payload target is the free part of the lent buffer: 8 bytes here,
  // though the frame holds 12.
  std::span<std::uint8_t> target = core->payload_target();
  ASSERT_EQ(target.data(), lent);
  ASSERT_EQ(target.size(), 8u);
  std::fill_n(target.data(), 5, 'a');
  // The target moves forward by what was written, so the next target starts at lent + 5 with 3
  // bytes.
  core->payload_written(5);  // a short read: the loan goes on, the reader sleeps on
  EXPECT_EQ(s->direct_n, 5u);
  EXPECT_EQ(reader.wakes, 0);
  target = core->payload_target();
  ASSERT_EQ(target.data(), lent + 5);
  ASSERT_EQ(target.size(), 3u);
  std::fill_n(target.data(), 3, 'b');
  core->payload_written(3);  // the lent buffer is full: the loan ends, the reader wakes
  EXPECT_EQ(s->direct, nullptr);
  EXPECT_EQ(s->direct_n, 8u);
  EXPECT_EQ(reader.wakes, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(lent), 8), "aaaaabbb");
  // The rest of the payload goes to the receive buffer, behind the lent bytes.
  std::uint8_t rest[4] = {'c', 'c', 'c', 'c'};
  EXPECT_EQ(core->feed(rest, 4), 4u);
  // buffered() counts the 8 lent bytes as well as the 4 in the receive buffer. A read returns only
  // the 4.
  EXPECT_EQ(s->buffered(), 12u);
  EXPECT_EQ(read_all(*s), "cccc");
  // Clearing direct_n stands for the lending reader having taken its bytes.
  s->direct_n = 0;  // the reader took its bytes
  EXPECT_EQ(core->window_update(*s), std::nullopt);
  // All 12 bytes count against the window. 12 is far under half of 262144, so no update is due.
  EXPECT_EQ(s->recv_window + s->buffered(), 262144u - 12u);

  // A frame that ends before the loan is full wakes the reader at its end.
  CountingNode again;
  s->readers.push_back(again);
  s->direct = lent;
  s->direct_cap = sizeof lent;
  // A 3-byte frame ends before the 8-byte loan is full. The loan ends with the frame and the
  // reader is woken.
  feed(data(2, 3));
  EXPECT_EQ(s->direct_n, 3u);
  EXPECT_EQ(s->direct, nullptr);
  EXPECT_EQ(again.wakes, 1);
}

TEST_F(Fixture, ConnectionCutMidFrame) {
  auto s = peer_opens(2);
  HeaderBytes h = encode_header(data(2, 10));
  core->feed(h.data(), h.size());
  // The first 4 bytes of the header array serve as 4 of the 10 payload bytes; only their number
  // matters.
  core->feed(h.data(), 4);  // 4 of 10 payload bytes
  // EOF inside a payload becomes ErrUnexpectedEOF, is logged, and queues a protocol-error GOAWAY.
  core->receive_failed(base::ErrEOF);
  EXPECT_EQ(core->reason(), base::ErrUnexpectedEOF);
  EXPECT_TRUE(host.logged("[ERR]", "payload"));
  EXPECT_EQ(host.control, std::vector<Header>{make_header(FrameType::kGoAway, 0, 0, goaway::kProtocolError)});
  host.control.clear();
  make();
  // 5 of 12 header bytes, so the cut falls inside a header.
  core->feed(h.data(), 5);  // inside a header
  core->receive_failed(base::ErrEOF);
  EXPECT_EQ(core->reason(), base::ErrUnexpectedEOF);
  make();
  // EOF at a frame boundary is kept as the reason unchanged.
  core->receive_failed(base::ErrEOF);  // between frames: the clean end
  EXPECT_EQ(core->reason(), base::ErrEOF);
  EXPECT_TRUE(host.control.empty());  // a cut header sends nothing
}

TEST_F(Fixture, ReadFailuresBetweenFramesAreLoggedUnlessTheyAreAnOrdinaryEnd) {
  struct Case {
    base::Error err;
    bool logged;
  };
  // The reason is stored as given in every case. Only the timeout is logged; EOF, a wrapped cancel
  // and a peer reset count as ordinary ends.
  const Case cases[] = {
      {base::ErrEOF, false},
      {base::errorf("websocket: {}", base::ErrCanceled), false},  // our own Ctrl+C
      {base::make_error("read tcp: connection reset by peer"), false},
      {base::make_error("read tcp: connection timed out"), true},
  };
  for (const Case& c : cases) {
    make();
    host.logs.clear();
    core->receive_failed(c.err);
    EXPECT_EQ(core->reason(), c.err);
    EXPECT_EQ(host.logged("[ERR]", "failed to read header"), c.logged) << c.err.message();
  }
}

}  // namespace
}  // namespace gorv::mux::detail
