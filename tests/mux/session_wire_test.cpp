// What a session puts on the wire and how it takes what comes back, checked against a raw peer
// that speaks frames byte by byte over a local socket pair.
#include "mux/errors.hpp"
#include "mux/harness.hpp"

#include <gtest/gtest.h>

// GCC 12 misreads Asio's coroutine frame allocation (its own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gorv::mux::testing {
namespace {

using asio::awaitable;

// The GOAWAY header expected when the session ends itself for a protocol error. It is compared
// whole against what the raw peer reads, so any change to flags, stream or code fails the
// comparison.
const Header kGoAwayProtocol = make_header(FrameType::kGoAway, 0, 0, goaway::kProtocolError);

// Opens a stream from the session and acknowledges it from the raw side.
awaitable<StreamPtr> open_acked(RawSetup& t) {
  // The session's open returns before any ACK, so the SYN can only be read from the raw side after
  // this call.
  auto [s, err] = co_await t.session->open();
  EXPECT_FALSE(err) << err.message();
  // A SYN travels as a window-update header with a zero delta and the SYN flag. The ACK written
  // back below uses the same shape.
  Frame syn = co_await t.peer->read_frame();
  EXPECT_EQ(syn.h, wu_h(s->id(), 0, flag::kSyn));
  co_await t.peer->write(wu_h(s->id(), 0, flag::kAck));
  co_return s;
}

// The raw side opens stream id; the session accepts it.
awaitable<StreamPtr> accepted(RawSetup& t, std::uint32_t id) {
  // The SYN goes first because accept waits for an incoming stream. The ACK is read only after
  // accept returns, because the session sends it when it hands the stream out.
  co_await t.peer->write(wu_h(id, 0, flag::kSyn));
  auto [s, err] = co_await t.session->accept();
  EXPECT_FALSE(err) << err.message();
  Frame ack = co_await t.peer->read_frame();
  EXPECT_EQ(ack.h, wu_h(id, 0, flag::kAck));
  co_return s;
}

TEST(SessionWire, OpenSendsOneSynFrameAndReturnsBeforeTheAck) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RawSetup t = raw_setup(ex, test_config());
    // quiet_for reports whether no frame arrived in the given time. A fresh session must stay
    // silent until used.
    EXPECT_TRUE(co_await t.peer->quiet_for(50ms));  // starting sends nothing
    auto [s1, err1] = co_await t.session->open();
    CO_ASSERT(!err1);
    // A client-role session numbers its streams from 1 in steps of two, so the second open below
    // gets 3.
    EXPECT_EQ(s1->id(), 1u);
    Frame f = co_await t.peer->read_frame();
    EXPECT_EQ(f.h, wu_h(1, 0, flag::kSyn));
    // Nothing follows the SYN until data is written, so no second frame or retry goes out.
    EXPECT_TRUE(co_await t.peer->quiet_for(50ms));
    // Written at once, without an ACK.
    auto [n, werr] = co_await s1->write(asio::buffer("hi", 2));
    // The write completes without waiting for the ACK, which is never sent in this test.
    EXPECT_EQ(n, 2u);
    EXPECT_FALSE(werr);
    f = co_await t.peer->read_frame();
    EXPECT_EQ(f.h, data_h(1, 2));
    EXPECT_EQ(f.payload, "hi");
    auto [s2, err2] = co_await t.session->open();
    CO_ASSERT(!err2);
    EXPECT_EQ(s2->id(), 3u);
    EXPECT_EQ((co_await t.peer->read_frame()).h, wu_h(3, 0, flag::kSyn));
    t.session->close();
  });
}

TEST(SessionWire, ServerRoleOpensEvenIDs) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RawSetup t = raw_setup(ex, test_config(), Role::kServer);
    auto [s, err] = co_await t.session->open();
    CO_ASSERT(!err);
    // The server role takes even ids, so its first stream is 2.
    EXPECT_EQ((co_await t.peer->read_frame()).h, wu_h(2, 0, flag::kSyn));
    t.session->close();
  });
}

TEST(SessionWire, AcceptSendsTheAckBeforeHandingTheStreamOut) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RawSetup t = raw_setup(ex, test_config());
    // Id 2 is an even id, the kind the remote server side would open toward this client-role
    // session.
    StreamPtr s = co_await accepted(t, 2);
    CO_ASSERT(s);
    EXPECT_EQ(s->id(), 2u);
    EXPECT_EQ(s->remote_address(), "0.0.0.0:0");  // a socket pair has no address
    t.session->close();
  });
}

TEST(SessionWire, LargeWriteIsSplitByTheSendWindow) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RawSetup t = raw_setup(ex, test_config());
    StreamPtr s = co_await open_acked(t);
    // 300000 bytes is more than the 262144-byte send window, so the write must stop partway.
    std::string msg = pattern(300000, 1);
    // wr starts with an error so the check after the quiet period can tell that the write has not
    // returned yet.
    base::Result<std::size_t> wr{0, base::make_error("not done")};
    asio::co_spawn(ex, [&]() -> awaitable<void> { wr = co_await s->write(asio::buffer(msg)); }, asio::detached);
    Frame f1 = co_await t.peer->read_frame();
    // The first frame carries exactly the whole window, 262144 bytes.
    EXPECT_EQ(f1.h, data_h(1, 262144));
    EXPECT_TRUE(co_await t.peer->quiet_for(100ms));  // the window is spent
    EXPECT_TRUE(wr.err);
    // Granting another 262144 bytes lets the rest go out: 300000 - 262144 = 37856 bytes, which is
    // all that remains.
    co_await t.peer->write(wu_h(1, 262144));
    Frame f2 = co_await t.peer->read_frame();
    EXPECT_EQ(f2.h, data_h(1, 37856));
    // The two payloads joined must equal the message, so nothing was reordered, dropped or sent
    // twice.
    EXPECT_TRUE(f1.payload + f2.payload == msg);
    co_await sleep(10ms);
    // The short sleep lets the spawned write task resume and store its result before it is
    // checked.
    EXPECT_EQ(wr.value, 300000u);
    EXPECT_FALSE(wr.err);
    t.session->close();
  });
}

TEST(SessionWire, WindowUpdateAfterHalfTheWindowIsRead) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RawSetup t = raw_setup(ex, test_config());
    StreamPtr s = co_await accepted(t, 2);
    std::string sent = pattern(200000, 2);
    // 200000 bytes fit in the 262144-byte receive window, so the session takes the frame without
    // complaint.
    co_await t.peer->write(data_h(2, 200000), sent);
    // Reading 131071 bytes stays one short of half the window, so no window update may be sent
    // yet.
    auto [a, err1] = co_await read_exact(*s, 131071);
    EXPECT_FALSE(err1);
    EXPECT_TRUE(co_await t.peer->quiet_for(100ms));
    auto [b, err2] = co_await read_exact(*s, 1);
    EXPECT_FALSE(err2);
    // The byte that brings the total read to 131072, half the window, triggers an update that
    // returns exactly that amount.
    EXPECT_EQ((co_await t.peer->read_frame()).h, wu_h(2, 131072));
    // The remaining 68928 bytes are below half the window, so the quiet check after them expects
    // no second update.
    auto [c, err3] = co_await read_exact(*s, 200000 - 131072);
    EXPECT_TRUE(a + b + c == sent);
    EXPECT_TRUE(co_await t.peer->quiet_for(50ms));
    t.session->close();
  });
}

TEST(SessionWire, DataBeyondTheWindowSendsGoAwayAndEndsTheSession) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto log = std::make_shared<LogLines>();
    RawSetup t = raw_setup(ex, test_config(log));
    StreamPtr s = co_await accepted(t, 2);
    // The header alone condemns the frame; the session reads none of its payload.
    co_await t.peer->write(data_h(2, 262145), std::string(1000, 'x'));
    std::vector<Frame> frames;
    // closed_within collects every frame seen before the connection closes. Exactly one is
    // allowed: the GOAWAY.
    EXPECT_TRUE(co_await t.peer->closed_within(2s, &frames));
    CO_ASSERT(frames.size() == 1u);
    EXPECT_EQ(frames[0].h, kGoAwayProtocol);
    co_await t.session->wait_closed();
    EXPECT_EQ(t.session->shutdown_reason(), ErrRecvWindowExceeded);
    EXPECT_EQ(t.session->shutdown_reason().message(), "recv window exceeded");
    // The error line in the log must name the offending length.
    EXPECT_TRUE(log->has("[ERR]", "262145"));
    // Waiting callers learn of the end.
    std::string buf(16, '\0');
    // A stream's waiting read sees plain end of stream, while accept below reports the session's
    // shutdown reason.
    auto [n, rerr] = co_await s->read_some(asio::buffer(buf));
    EXPECT_EQ(rerr, base::ErrEOF);
    auto [acc, aerr] = co_await t.session->accept();
    EXPECT_EQ(aerr, ErrRecvWindowExceeded);
  });
}

TEST(SessionWire, BadHeadersEndTheSessionWithoutAFrame) {
  struct Case {
    std::string bytes;
    base::Error reason;
  };
  // Each case pairs twelve raw header bytes with the shutdown reason the session must record for
  // them.
  const Case cases[] = {
      {std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12), ErrInvalidVersion},
      {std::string("\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12), ErrInvalidMsgType},
  };
  for (const Case& c : cases) {
    // Each case gets its own run and its own fresh session, since the previous one has ended.
    run([&](asio::any_io_executor ex) -> awaitable<void> {
      RawSetup t = raw_setup(ex, test_config());
      co_await t.peer->write_bytes(c.bytes);
      std::vector<Frame> frames;
      EXPECT_TRUE(co_await t.peer->closed_within(2s, &frames));
      // Unlike the receive-window overflow, these malformed headers end the session without
      // sending a GOAWAY.
      EXPECT_TRUE(frames.empty());
      co_await t.session->wait_closed();
      EXPECT_EQ(t.session->shutdown_reason(), c.reason);
    });
  }
}

TEST(SessionWire, UnknownStreamDataIsDiscardedAndPingsAreAnswered) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto log = std::make_shared<LogLines>();
    RawSetup t = raw_setup(ex, test_config(log));
    // Stream 99 was never opened. Its 7000 payload bytes must still be consumed so the next header
    // is read at the right offset.
    co_await t.peer->write(data_h(99, 7000), std::string(7000, 'q'));
    co_await t.peer->write(make_header(FrameType::kPing, flag::kSyn, 0, 7));
    // The ping answer carries the same value, 7, with ACK in place of SYN. This shows the session
    // parsed the header after the discarded payload correctly.
    EXPECT_EQ((co_await t.peer->read_frame()).h, make_header(FrameType::kPing, flag::kAck, 0, 7));
    EXPECT_FALSE(t.session->is_closed());
    // The discarded frame is logged as a warning that names the unknown stream id.
    EXPECT_TRUE(log->has("[WARN]", "99"));
    // And the session still takes new streams after the thrown-away bytes.
    StreamPtr s = co_await accepted(t, 2);
    EXPECT_TRUE(s);
    t.session->close();
  });
}

TEST(SessionWire, NormalGoAwayStopsOpenButNotAccept) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RawSetup t = raw_setup(ex, test_config());
    StreamPtr before = co_await open_acked(t);
    // A GOAWAY with the normal code only stops new streams from this side; it does not end the
    // session.
    co_await t.peer->write(make_header(FrameType::kGoAway, 0, 0, goaway::kNormal));
    // The sleep lets the session read the GOAWAY before open is tried.
    co_await sleep(20ms);
    auto [s, err] = co_await t.session->open();
    EXPECT_EQ(err, ErrRemoteGoAway);
    EXPECT_EQ(err.message(), "remote end is not accepting connections");
    // Streams opened by the remote are still accepted after its GOAWAY.
    StreamPtr in = co_await accepted(t, 2);
    EXPECT_TRUE(in);
    // A stream opened before the GOAWAY keeps working for data in both directions.
    auto [n, werr] = co_await before->write(asio::buffer("ok", 2));
    EXPECT_FALSE(werr);
    EXPECT_EQ((co_await t.peer->read_frame()).payload, "ok");
    t.session->close();
  });
}

TEST(SessionWire, FinGivesBufferedBytesThenEndWhileWritingGoesOn) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RawSetup t = raw_setup(ex, test_config());
    StreamPtr s = co_await accepted(t, 2);
    // The FIN rides on the data frame itself, so the five bytes and the end of stream arrive
    // together.
    co_await t.peer->write(data_h(2, 5, flag::kFin), "hello");
    auto [got, err] = co_await read_all(*s, 2);
    EXPECT_FALSE(err);
    EXPECT_EQ(got, "hello");
    std::string buf(16, '\0');
    auto [n, rerr] = co_await s->read_some(asio::buffer(buf));
    EXPECT_EQ(rerr, base::ErrEOF);  // and stays so
    // The remote's FIN only closes its direction; this side can still send.
    auto [w, werr] = co_await s->write(asio::buffer("reply", 5));
    EXPECT_FALSE(werr);
    EXPECT_EQ((co_await t.peer->read_frame()).payload, "reply");
    co_await s->close();
    // The local close sends a bare FIN. With FINs now sent both ways, the stream leaves the
    // session's table.
    EXPECT_EQ((co_await t.peer->read_frame()).h, wu_h(2, 0, flag::kFin));
    EXPECT_EQ(t.session->num_streams(), 0u);
    t.session->close();
  });
}

// A close from another task while a write waits for its frame: the frame goes out before the
// FIN and the write reports every byte sent.
TEST(SessionWire, CloseDuringAWriteLetsTheWriteFinish) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RawSetup t = raw_setup(ex, test_config());
    StreamPtr s = co_await accepted(t, 2);
    base::Result<std::size_t> wr{0, base::make_error("not done")};
    // The write is spawned before the close so it is already waiting for its frame when the close
    // runs.
    asio::co_spawn(ex, [&]() -> awaitable<void> { wr = co_await s->write(asio::buffer("last words", 10)); },
                   asio::detached);
    asio::co_spawn(ex, [&]() -> awaitable<void> { co_await s->close(); }, asio::detached);
    Frame d = co_await t.peer->read_frame();
    // The data frame must precede the FIN; a FIN first would end the stream with the ten bytes
    // unsent.
    EXPECT_EQ(d.h, data_h(2, 10));
    EXPECT_EQ((co_await t.peer->read_frame()).h, wu_h(2, 0, flag::kFin));
    co_await sleep(10ms);
    EXPECT_EQ(wr.value, 10u);
    EXPECT_FALSE(wr.err) << wr.err.message();
    // Once closed, further writes fail with the stream-closed error rather than sending.
    EXPECT_EQ((co_await s->write(asio::buffer("x", 1))).err, ErrStreamClosed);
    t.session->close();
  });
}

TEST(SessionWire, RstFailsReadsAndWrites) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RawSetup t = raw_setup(ex, test_config());
    StreamPtr s = co_await accepted(t, 2);
    base::Error read_err;
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          std::string buf(16, '\0');
          read_err = (co_await s->read_some(asio::buffer(buf))).err;
        },
        asio::detached);
    // The sleep makes sure the spawned read is already waiting when the RST arrives.
    co_await sleep(10ms);
    co_await t.peer->write(wu_h(2, 0, flag::kRst));
    co_await sleep(20ms);
    // A waiting read is woken by the RST with a connection-reset error, not end of stream.
    EXPECT_EQ(read_err, ErrConnectionReset);
    EXPECT_EQ(read_err.message(), "connection reset");
    auto [n, werr] = co_await s->write(asio::buffer("x", 1));
    EXPECT_EQ(werr, ErrConnectionReset);
    // A reset stream is removed from the table at once, without any FIN exchange.
    EXPECT_EQ(t.session->num_streams(), 0u);
    t.session->close();
  });
}

TEST(SessionWire, CloseTimerResetsAStreamWhoseFinNeverCame) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Config cfg = test_config();
    // The close timeout starts at the local FIN and bounds the wait for the remote's FIN.
    cfg.stream_close_timeout = 150ms;
    RawSetup t = raw_setup(ex, cfg);
    StreamPtr s = co_await accepted(t, 2);
    co_await s->close();
    EXPECT_EQ((co_await t.peer->read_frame()).h, wu_h(2, 0, flag::kFin));
    // Reads go on after our FIN.
    co_await t.peer->write(data_h(2, 3), "abc");
    // Data from the remote is still delivered while waiting for its FIN.
    auto [got, err] = co_await read_exact(*s, 3);
    EXPECT_EQ(got, "abc");
    auto start = Clock::now();
    EXPECT_EQ((co_await t.peer->read_frame()).h, wu_h(2, 0, flag::kRst));
    // The bound sits below the 150ms timeout because part of it already passed between the close
    // and this clock reading.
    EXPECT_GE(Clock::now() - start, 100ms);
    std::string buf(16, '\0');
    auto [n, rerr] = co_await s->read_some(asio::buffer(buf));
    // After a timer-driven reset, reads report end of stream rather than a reset error.
    EXPECT_EQ(rerr, base::ErrEOF);
    // The timeout resets only this stream; the session stays up.
    EXPECT_FALSE(t.session->is_closed());
    t.session->close();
  });
}

TEST(SessionWire, OpenTimerClosesTheWholeSession) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto log = std::make_shared<LogLines>();
    Config cfg = test_config(log);
    cfg.stream_open_timeout = 100ms;
    RawSetup t = raw_setup(ex, cfg);
    // The acknowledged stream shows that only the stream lacking an ACK triggers the timeout.
    StreamPtr acked = co_await open_acked(t);
    auto [s, err] = co_await t.session->open();  // never acknowledged
    CO_ASSERT(!err);
    auto start = Clock::now();
    co_await t.session->wait_closed();
    // 80ms leaves slack below the 100ms open timeout. Unlike the close timer, the whole session
    // ends here.
    EXPECT_GE(Clock::now() - start, 80ms);
    EXPECT_TRUE(base::is_timeout(t.session->shutdown_reason()));
    EXPECT_TRUE(log->has("[ERR]", "i/o deadline reached"));
  });
}

TEST(SessionWire, KeepAlivePingsAndItsTimeout) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto log = std::make_shared<LogLines>();
    Config cfg = test_config(log);
    cfg.enable_keepalive = true;
    // With a 50ms interval the three answered pings arrive quickly; the loop below checks their
    // values are 0, 1 and 2.
    cfg.keepalive_interval = 50ms;
    cfg.connection_write_timeout = 100ms;
    RawSetup t = raw_setup(ex, cfg);
    // Answered pings keep the session up; the values count up from 0.
    for (std::uint32_t i = 0; i < 3; ++i) {
      Frame ping = co_await t.peer->read_frame();
      EXPECT_EQ(ping.h, make_header(FrameType::kPing, flag::kSyn, 0, i));
      co_await t.peer->write(make_header(FrameType::kPing, flag::kAck, 0, i));
    }
    auto start = Clock::now();
    Frame unanswered = co_await t.peer->read_frame();
    // The fourth ping, value 3, is left unanswered on purpose.
    EXPECT_EQ(unanswered.h, make_header(FrameType::kPing, flag::kSyn, 0, 3));
    co_await t.session->wait_closed();
    // The lower bound sits just below the 100ms connection_write_timeout set above.
    EXPECT_GE(Clock::now() - start, 90ms);
    EXPECT_EQ(t.session->shutdown_reason(), ErrKeepAliveTimeout);
    EXPECT_EQ(t.session->shutdown_reason().message(), "keepalive timeout");
    EXPECT_TRUE(log->has("[ERR]", "i/o deadline reached"));
  });
}

TEST(SessionWire, AcceptBacklogRefusesTheStreamBeyondIt) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto log = std::make_shared<LogLines>();
    Config cfg = test_config(log);
    cfg.accept_backlog = 2;
    RawSetup t = raw_setup(ex, cfg);
    // With a backlog of 2, the third SYN (id 6) finds the backlog full while none has been
    // accepted.
    for (std::uint32_t id : {2u, 4u, 6u}) co_await t.peer->write(wu_h(id, 0, flag::kSyn));
    // The overflow stream is refused with an RST. Ids 2 and 4 get no frame yet, since their ACKs
    // wait for accept.
    EXPECT_EQ((co_await t.peer->read_frame()).h, wu_h(6, 0, flag::kRst));
    EXPECT_TRUE(log->has("[WARN]", "backlog"));
    // Accept hands the queued streams out in arrival order, each followed by its ACK.
    for (std::uint32_t id : {2u, 4u}) {
      auto [s, err] = co_await t.session->accept();
      CO_ASSERT(!err);
      EXPECT_EQ(s->id(), id);
      EXPECT_EQ((co_await t.peer->read_frame()).h, wu_h(id, 0, flag::kAck));
    }
    t.session->close();
  });
}

TEST(SessionWire, AfterCloseEverythingFailsButBufferedBytesAreStillRead) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RawSetup t = raw_setup(ex, test_config());
    StreamPtr s = co_await accepted(t, 2);
    co_await t.peer->write(data_h(2, 6), "buffer");
    // The sleep lets the six bytes reach the stream's buffer before the session closes.
    co_await sleep(20ms);
    base::Error accept_err;
    asio::co_spawn(
        ex, [&]() -> awaitable<void> { accept_err = (co_await t.session->accept()).err; }, asio::detached);
    co_await sleep(10ms);
    t.session->close();
    co_await t.session->wait_closed();
    EXPECT_EQ(accept_err, ErrSessionShutdown);
    EXPECT_EQ(t.session->shutdown_reason(), ErrSessionShutdown);
    // A local close just drops the connection without sending a GOAWAY first.
    EXPECT_TRUE(co_await t.peer->closed_within(1s));  // no GOAWAY on a local close
    // Bytes buffered before the close are still readable, followed by a clean end with no error.
    auto [got, err] = co_await read_all(*s);
    EXPECT_FALSE(err);
    EXPECT_EQ(got, "buffer");
    EXPECT_EQ((co_await s->write(asio::buffer("x", 1))).err, ErrStreamClosed);
    // Once the session is shut down, both open and accept fail at once with the shutdown reason.
    EXPECT_EQ((co_await t.session->open()).err, ErrSessionShutdown);
    EXPECT_EQ((co_await t.session->accept()).err, ErrSessionShutdown);
  });
}

TEST(SessionWire, ConnectionCutMidFrameEndsTheSession) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RawSetup t = raw_setup(ex, test_config());
    StreamPtr s = co_await accepted(t, 2);
    base::Result<std::string> got;
    bool read_done = false;
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          got = co_await read_all(*s);
          read_done = true;
        },
        asio::detached);
    HeaderBytes h = encode_header(data_h(2, 100));
    // The header promises 100 payload bytes but only 10 follow, so the session is left mid-frame
    // when the peer closes.
    co_await t.peer->write_bytes(std::string(reinterpret_cast<const char*>(h.data()), h.size()) + "0123456789");
    co_await sleep(10ms);
    t.peer->close();
    co_await t.session->wait_closed();
    // Losing the connection inside a frame is recorded as an unexpected end, not a plain one.
    EXPECT_EQ(t.session->shutdown_reason(), base::ErrUnexpectedEOF);
    co_await sleep(10ms);
    EXPECT_TRUE(read_done);
    // The ten bytes that did arrive reach the reader, which then sees a normal end.
    EXPECT_EQ(got.value, "0123456789");
    EXPECT_FALSE(got.err);
  });
}

TEST(SessionWire, DeadlinesLimitWaitingOnly) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RawSetup t = raw_setup(ex, test_config());
    StreamPtr s = co_await open_acked(t);
    std::string buf(8, '\0');
    // No data will come, so the read can only end by its deadline. 40ms below allows for timer
    // slack.
    s->set_read_deadline(Clock::now() + 50ms);
    auto start = Clock::now();
    auto [n, err] = co_await s->read_some(asio::buffer(buf));
    EXPECT_GE(Clock::now() - start, 40ms);
    EXPECT_EQ(err, ErrTimeout);
    EXPECT_TRUE(base::is_timeout(err));
    EXPECT_EQ(err.message(), "i/o deadline reached");
    // Buffered bytes are given even after the deadline.
    co_await t.peer->write(data_h(1, 3), "abc");
    co_await sleep(10ms);
    // The deadline is still in the past, yet buffered bytes are returned without error; the
    // deadline only limits waiting.
    auto [n2, err2] = co_await s->read_some(asio::buffer(buf));
    EXPECT_EQ(n2, 3u);
    EXPECT_FALSE(err2);
    // A deadline moved while a read waits is seen by it.
    s->set_read_deadline(Clock::now() + 10s);
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          co_await sleep(30ms);
          // Moving the deadline into the past wakes the waiting read, long before the earlier 10s
          // deadline.
          s->set_read_deadline(Clock::now() - 1ms);
        },
        asio::detached);
    start = Clock::now();
    EXPECT_EQ((co_await s->read_some(asio::buffer(buf))).err, ErrTimeout);
    EXPECT_LT(Clock::now() - start, 5s);
    // Writing with the send window spent.
    std::string big(262144, 'w');
    base::Error big_err = base::make_error("not done");
    asio::co_spawn(
        ex, [&]() -> awaitable<void> { big_err = (co_await s->write(asio::buffer(big))).err; }, asio::detached);
    EXPECT_EQ((co_await t.peer->read_frame()).h.length, 262144u);
    co_await sleep(10ms);
    EXPECT_FALSE(big_err);
    s->set_write_deadline(Clock::now() + 50ms);
    // With no window left, this write can only wait; its 50ms deadline ends it with nothing sent.
    auto [w, werr] = co_await s->write(asio::buffer("more", 4));
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(werr, ErrTimeout);
    t.session->close();
  });
}

TEST(SessionWire, EmptyReadWaitsWithoutTakingAnything) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    RawSetup t = raw_setup(ex, test_config());
    StreamPtr s = co_await accepted(t, 2);
    bool woke = false;
    base::Result<std::size_t> r;
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          // An empty buffer still waits for data or end of stream instead of returning at once.
          r = co_await s->read_some(asio::mutable_buffer());
          woke = true;
        },
        asio::detached);
    co_await sleep(30ms);
    EXPECT_FALSE(woke);
    co_await t.peer->write(data_h(2, 4), "data");
    co_await sleep(20ms);
    EXPECT_TRUE(woke);
    // The wake-up reports zero bytes and no error, and the four bytes stay buffered for read_exact
    // below.
    EXPECT_EQ(r.value, 0u);
    EXPECT_FALSE(r.err);
    auto [got, err] = co_await read_exact(*s, 4);
    EXPECT_EQ(got, "data");
    co_await t.peer->write(wu_h(2, 0, flag::kFin));
    // After the FIN, an empty read reports end of stream right away.
    EXPECT_EQ((co_await s->read_some(asio::mutable_buffer())).err, base::ErrEOF);
    t.session->close();
  });
}

// A read abandoned through Asio cancellation (here by a timer winning an ||) ends at once and
// leaves nothing behind: bytes that arrive afterwards go to the next read.
TEST(SessionWire, CancelledReadLosesNoBytes) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    RawSetup t = raw_setup(ex, test_config());
    StreamPtr s = co_await accepted(t, 2);
    std::string lent(64, '\0');
    asio::steady_timer timer(ex, 30ms);
    auto start = Clock::now();
    // Whichever operand finishes first cancels the other. Index 1 means the timer won and the read
    // was cancelled.
    auto r = co_await (s->read_some(asio::buffer(lent)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_LT(Clock::now() - start, 2s);
    co_await t.peer->write(data_h(2, 5), "after");
    auto [got, err] = co_await read_exact(*s, 5);
    EXPECT_EQ(got, "after");
    // The cancelled read never wrote into the buffer it was given.
    EXPECT_EQ(lent, std::string(64, '\0'));
    t.session->close();
  });
}

TEST(SessionWire, StuckConnectionGivesWriteTimeout) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    Config cfg = test_config();
    cfg.connection_write_timeout = 200ms;
    RawSetup t = raw_setup(ex, cfg);
    StreamPtr s = co_await open_acked(t);
    // The window update grants far more than the write needs, so only the stalled connection can
    // stop it.
    co_await t.peer->write(wu_h(1, 64u << 20));  // plenty of window; the raw side reads nothing more
    std::string big(8u << 20, 'b');
    auto start = Clock::now();
    // The 8 MiB write outgrows what the unread connection can absorb. The write stalls until the
    // 200ms connection write timeout fires.
    auto [n, err] = co_await s->write(asio::buffer(big));
    EXPECT_EQ(err, ErrConnectionWriteTimeout);
    EXPECT_EQ(err.message(), "connection write timeout");
    // Part of the data may have gone out before the stall, but never all of it.
    EXPECT_LT(n, big.size());
    EXPECT_GE(Clock::now() - start, 150ms);
    co_await t.session->wait_closed();
    // The write timeout is fatal for the session as a whole, not just this stream.
    EXPECT_EQ(t.session->shutdown_reason(), ErrConnectionWriteTimeout);
  });
}

}  // namespace
}  // namespace gorv::mux::testing
