// The frame header on the wire: 12 bytes, multi-byte fields big-endian.
//
//   0: version (0)   1: type   2-3: flags   4-7: stream ID   8-11: length
//
// Only DATA carries a payload (length bytes right after the header). For WINDOW_UPDATE the
// length is the window increment, for PING an opaque value echoed by the reply, for GOAWAY the
// code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace gorv::mux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtoVersion = 0;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
inline constexpr std::uint8_t kMaxFrameType = 3;

namespace flag {
inline constexpr std::uint16_t kSyn = 1;
inline constexpr std::uint16_t kAck = 2;
inline constexpr std::uint16_t kFin = 4;
inline constexpr std::uint16_t kRst = 8;
}  // namespace flag

namespace goaway {
inline constexpr std::uint32_t kNormal = 0;
inline constexpr std::uint32_t kProtocolError = 1;
inline constexpr std::uint32_t kInternalError = 2;
}  // namespace goaway

struct Header {
  std::uint8_t version = kProtoVersion;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

inline Header make_header(FrameType type, std::uint16_t flags, std::uint32_t stream_id, std::uint32_t length) {
  return Header{kProtoVersion, static_cast<std::uint8_t>(type), flags, stream_id, length};
}

void encode_header(const Header& h, std::uint8_t* out);
inline HeaderBytes encode_header(const Header& h) {
  HeaderBytes b;
  encode_header(h, b.data());
  return b;
}
Header decode_header(const std::uint8_t* in);

// "Vsn:0 Type:1 Flags:2 StreamID:3 Length:0" for diagnostics and test failures.
std::string describe(const Header& h);

}  // namespace gorv::mux
