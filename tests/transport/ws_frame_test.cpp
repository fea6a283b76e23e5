/*
 * Tests the WebSocket frame decoder and its header and masking helpers by building wire bytes by
 * hand and checking what the decoder reports. The frame and masked_frame helpers build unmasked
 * (server-style) and masked (client-style) frames, and cat joins them. decode feeds the joined
 * bytes to a Decoder in pieces of a chosen size, gathering payload bytes into one string and every
 * other event as a tagged text. Most tests replay one wire at several piece and buffer sizes and
 * expect the same result, so the point where input is cut must never change what is decoded.
 */
#include "transport/ws_frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace gorv::transport::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame as a server writes it: first byte as given (FIN, RSV, opcode), unmasked.
Bytes frame(std::uint8_t b0, std::string_view payload) {
  // The first byte is taken as given, so tests can set any FIN, RSV and opcode bits, including
  // invalid ones.
  Bytes out{b0};
  // Only the 7-bit and 16-bit length forms are written, so payloads must stay below 65536 bytes;
  // e.g. 300 gives 126, 0x01, 0x2C.
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Seen {
  std::string data;
  std::vector<std::string> events;  // "ping:..", "pong:..", "close:code:reason", "text:..", "violation:.."
};

// Feeds the bytes in pieces of `step` and records what the decoder reports.
Seen decode(Bytes wire, std::size_t step, Role role = Role::kClient, std::size_t max_data = 1 << 20) {
  Decoder d(role);
  Seen seen;
  // The output buffer holds max_data bytes, which caps each kData event; the check inside the loop
  // relies on that cap.
  std::vector<std::uint8_t> out(max_data);
  for (std::size_t off = 0; off < wire.size(); off += step) {
    std::span<const std::uint8_t> in(wire.data() + off, std::min(step, wire.size() - off));
    // The same span is passed again and again, and next shrinks it as it consumes bytes; kNeedMore
    // means this piece is used up.
    for (;;) {
      auto ev = d.next(in, out);
      if (ev.kind == Decoder::Event::kNeedMore) break;
      switch (ev.kind) {
        case Decoder::Event::kData:
          EXPECT_LE(ev.data.size(), max_data);
          seen.data.append(reinterpret_cast<const char*>(ev.data.data()), ev.data.size());
          break;
        case Decoder::Event::kPing:
        case Decoder::Event::kPong:
          seen.events.push_back(std::string(ev.kind == Decoder::Event::kPing ? "ping:" : "pong:") +
                                std::string(ev.data.begin(), ev.data.end()));
          break;
        case Decoder::Event::kClose:
          seen.events.push_back("close:" + std::to_string(ev.code) + ":" + ev.reason);
          break;
        case Decoder::Event::kText:
        case Decoder::Event::kViolation:
          seen.events.push_back(std::string(ev.kind == Decoder::Event::kText ? "text:" : "violation:") + ev.reason);
          // Stopping here leaves the text or violation as the last recorded event, which the
          // violation tests read with back().
          return seen;  // the decoder stays failed
        default:
          break;
      }
    }
  }
  return seen;
}

TEST(WsDecoder, JoinsBinaryMessagesAndFragmentsWhateverTheInputSplit) {
  // "hello" as one message, " big" in three fragments with a ping between them, an empty
  // message, then a 300-byte message (16-bit length) and a close.
  const std::string big(300, 'x');
  // 0x82 is a final binary frame, 0x02 starts a binary message, 0x00 continues it, and 0x80 ends
  // it. 0x89 is a ping inside the fragments and 0x8A a pong. The 0x88 close carries 0x03E8 = 1000
  // and "bye".
  const Bytes wire = cat({frame(0x82, "hello"), frame(0x02, " "), frame(0x00, "bi"), frame(0x89, "p1"),
                          frame(0x80, "g"), frame(0x82, ""), frame(0x82, big), frame(0x8A, "ignored"),
                          frame(0x88, std::string("\x03\xe8", 2) + "bye")});
  // Steps of 1, 3 and 7 cut headers, lengths and payloads at different points; wire.size() feeds
  // the wire in a single piece.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, wire.size()}) {
    SCOPED_TRACE(step);
    const Seen s = decode(wire, step);
    EXPECT_EQ(s.data, "hello big" + big);
    EXPECT_EQ(s.events, (std::vector<std::string>{"ping:p1", "pong:ignored", "close:1000:bye"}));
  }
}

// A frame as a client writes it: masked with key.
Bytes masked_frame(std::uint8_t b0, std::string_view payload, std::uint32_t key) {
  // The buffer is sized for the largest header, then shrunk to the count encode_header returns.
  Bytes out(kMaxHeaderSize);
  out.resize(encode_header(out.data(), static_cast<Opcode>(b0 & 0x0F), payload.size(), true, key));
  // Only the opcode reaches encode_header, so b0 is written back to keep its FIN and RSV bits.
  out[0] = b0;
  const std::size_t h = out.size();
  out.resize(h + payload.size());
  // Phase 0 because the payload starts at the first key byte.
  mask_copy(out.data() + h, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), key, 0);
  return out;
}

TEST(WsDecoder, MaskedPayloadsUnmaskAcrossPiecesAndSmallReads) {
  std::string text(1000, '\0');
  // 13 is odd, so i * 13 runs through all 256 byte values, zero included.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 13);
  // The 1000 bytes are split 333 and 667 across a starting frame and a final continuation, each
  // with its own key, around a masked ping.
  const Bytes wire = cat({masked_frame(0x02, text.substr(0, 333), 0x11223344), masked_frame(0x89, "hi", 0x55667788),
                          masked_frame(0x80, text.substr(333), 0x99AABBCC)});
  for (std::size_t step : {std::size_t{1}, std::size_t{5}, wire.size()}) {
    // Reads of 3 or 7 bytes end in the middle of the 4-byte key, so unmasking has to resume at the
    // right key position.
    for (std::size_t max_data : {std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
      const Seen s = decode(wire, step, Role::kServer, max_data);
      EXPECT_TRUE(s.data == text) << "step " << step << " reads of " << max_data;
      EXPECT_EQ(s.events, std::vector<std::string>{"ping:hi"});
    }
  }
  // Skipped payload (no output buffer) leaves the decoder in step for what follows.
  Decoder d(Role::kServer);
  const Bytes two = cat({masked_frame(0x82, "skip me", 0x01020304), masked_frame(0x82, "keep", 0x0A0B0C0D)});
  std::span<const std::uint8_t> in(two);
  std::uint8_t out[16];
  // An empty output span still yields a kData event, and the next call must decode "keep" from the
  // following frame.
  EXPECT_EQ(d.next(in, {}).kind, Decoder::Event::kData);
  const auto ev = d.next(in, out);
  ASSERT_EQ(ev.kind, Decoder::Event::kData);
  EXPECT_EQ(std::string(ev.data.begin(), ev.data.end()), "keep");
}

TEST(WsDecoder, DataEventsRespectTheReadersBufferSize) {
  const Seen s = decode(frame(0x82, "abcdefghij"), 64, Role::kClient, 3);
  EXPECT_EQ(s.data, "abcdefghij");
}

TEST(WsDecoder, CloseFramesWithoutAndWithStatus) {
  EXPECT_EQ(decode(frame(0x88, ""), 1).events, std::vector<std::string>{"close:1005:"});
  EXPECT_EQ(decode(frame(0x88, std::string("\x03\xf3", 2) + "boom"), 1).events,
            std::vector<std::string>{"close:1011:boom"});
}

TEST(WsDecoder, ViolationsAndTextMessages) {
  // Length code 127 selects the 64-bit form; a set top bit means 2^63, which the decoder must
  // reject.
  Bytes huge{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0};  // 2^63
  const std::pair<Bytes, std::string> cases[] = {
      {frame(0xC2, "x"), "violation:unexpected reserved bits set in frame header"},
      {frame(0x92, "x"), "violation:unexpected reserved bits set in frame header"},
      {frame(0x83, "x"), "violation:unknown opcode 3"},
      {frame(0x8B, ""), "violation:unknown opcode 11"},
      {huge, "violation:invalid frame payload length"},
      {frame(0x89, std::string(126, 'p')), "violation:control frame payload longer than 125 bytes"},
      {frame(0x09, "p"), "violation:fragmented control frame"},
      {frame(0x80, "x"), "violation:continuation frame without a message to continue"},
      {cat({frame(0x02, "a"), frame(0x82, "b")}), "violation:new data message before the previous one ended"},
      {frame(0x88, "\x03"), "violation:close frame payload of 1 byte"},
      {frame(0x88, std::string("\x03\xed", 2)), "violation:invalid close status code 1005"},
      {frame(0x88, std::string("\x00\x10", 2)), "violation:invalid close status code 16"},
      {frame(0x88, std::string("\x03\xe8\xff", 3)), "violation:close reason is not valid UTF-8"},
      {frame(0x81, "hi"), "text:expected binary message, got text message"},
  };
  for (const auto& [wire, want] : cases) {
    SCOPED_TRACE(want);
    const Seen s = decode(wire, 1);
    // Asserting first keeps back() from running on an empty list.
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events.back(), want);
  }
  // A masked frame is a violation from a server, and required from a client.
  Bytes masked{0x82, 0x81, 1, 2, 3, 4, static_cast<std::uint8_t>('a' ^ 1)};
  EXPECT_EQ(decode(masked, 1).events.back(), "violation:masked frame from server");
  EXPECT_EQ(decode(masked, 1, Role::kServer).data, "a");
  EXPECT_EQ(decode(frame(0x82, "a"), 1, Role::kServer).events.back(), "violation:unmasked frame from client");
}

TEST(WsDecoder, ViolationIsSticky) {
  Decoder d(Role::kClient);
  // A frame with RSV1 set is followed by a valid frame; the second call must still report the
  // violation.
  Bytes wire = cat({frame(0xC2, "x"), frame(0x82, "ok")});
  std::span<const std::uint8_t> in(wire);
  std::uint8_t out[100];
  EXPECT_EQ(d.next(in, out).kind, Decoder::Event::kViolation);
  EXPECT_EQ(d.next(in, out).kind, Decoder::Event::kViolation);
}

TEST(WsFrame, HeaderLengthEncodings) {
  struct Case {
    std::uint64_t len;
    std::size_t header_len;
  };
  // 125, 126, 65535 and 65536 sit on the edges between the 2-, 4- and 10-byte headers.
  for (const Case c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}, Case{1ull << 40, 10}}) {
    std::uint8_t h[kMaxHeaderSize];
    EXPECT_EQ(encode_header(h, kBinary, c.len, false, 0), c.header_len) << c.len;
    EXPECT_EQ(encode_header(h, kBinary, c.len, true, 0x04030201), c.header_len + 4) << c.len;
    // h[0] is checked after the masked call, which rewrote the buffer.
    EXPECT_EQ(h[0], 0x82);
    EXPECT_EQ(h[1] & 0x80, 0x80);
    // The key 0x04030201 must appear right after the length field as bytes 01 02 03 04.
    EXPECT_EQ(std::memcmp(h + c.header_len, "\x01\x02\x03\x04", 4), 0);
    // The server-side decoder reads back the same length.
    Decoder d(Role::kServer);
    // Only the header and key are fed, so no payload is consumed and payload_left should equal the
    // full length.
    std::span<const std::uint8_t> in(h, c.header_len + 4);
    std::uint8_t out[1];
    d.next(in, out);
    EXPECT_EQ(d.payload_left(), c.len);
  }
}

TEST(WsFrame, MaskCopyMatchesBytewiseMaskingAtAnyOffsetAndLength) {
  const std::uint8_t key_bytes[4] = {0xA1, 0x5B, 0x3C, 0xF0};
  std::uint32_t key;
  // memcpy gives key the in-memory byte order that masking uses, so key_bytes[i] masks byte i of
  // each 4-byte group.
  std::memcpy(&key, key_bytes, 4);
  std::vector<std::uint8_t> src(200);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t len : {0, 1, 3, 8, 31, 32, 33, 100, 200}) {
    for (std::size_t phase = 0; phase < 4; ++phase) {
      std::vector<std::uint8_t> dst(len);
      const std::size_t next = mask_copy(dst.data(), src.data(), len, key, phase);
      // The return value is the key position for the next call; e.g. phase 3 with length 8 gives
      // 11 % 4 = 3.
      EXPECT_EQ(next, (phase + len) % 4);
      for (std::size_t i = 0; i < len; ++i) {
        ASSERT_EQ(dst[i], src[i] ^ key_bytes[(phase + i) % 4]) << "len " << len << " phase " << phase << " i " << i;
      }
    }
  }
  // Masking in pieces equals masking in one go.
  std::vector<std::uint8_t> whole(src.size()), pieces(src.size());
  mask_copy(whole.data(), src.data(), src.size(), key, 0);
  std::size_t phase = 0;
  // Pieces of 13 bytes, 15 full plus a last one of 5, start at shifting key positions, so each
  // call depends on the phase the previous one returned.
  for (std::size_t off = 0; off < src.size(); off += 13) {
    const std::size_t n = std::min<std::size_t>(13, src.size() - off);
    phase = mask_copy(pieces.data() + off, src.data() + off, n, key, phase);
  }
  EXPECT_EQ(whole, pieces);
}

}  // namespace
}  // namespace gorv::transport::ws
