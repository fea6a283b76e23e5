// WebSocket framing (RFC 6455) without I/O: frame headers, masking, and a decoder fed with the
// bytes that arrive, which reports data, control frames and violations one event at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace gorv::transport::ws {

enum class Role { kClient, kServer };

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline constexpr std::size_t kMaxHeaderSize = 14;
inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kMaxCloseReason = kMaxControlPayload - 2;

// Close status codes used here.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseUnsupportedData = 1003;
inline constexpr std::uint16_t kCloseNoStatus = 1005;

// Writes the header of one frame with FIN set into out (room for kMaxHeaderSize bytes) and gives
// its length. With masked, key is the masking key in wire order.
std::size_t encode_header(std::uint8_t* out, Opcode op, std::uint64_t payload_len, bool masked, std::uint32_t key);

// dst[i] = src[i] ^ key[(phase + i) % 4], eight bytes at a time; dst may equal src. Gives the
// phase for the bytes that follow. key holds the 4 key bytes in wire order (as loaded from
// memory).
std::size_t mask_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint32_t key, std::size_t phase);

// The payload of a close frame: status code and reason; empty for kCloseNoStatus.
std::string close_payload(std::uint16_t code, std::string_view reason);

// Whether a received close frame may carry this status code.
bool valid_close_code(std::uint16_t code);

class Decoder {
 public:
  struct Event {
    enum Kind {
      kNeedMore,   // all input consumed; feed more
      kData,       // payload bytes of a binary message, copied (unmasked) to the front of `out`
      kPing,       // payload in `data`
      kPong,       // payload in `data`
      kClose,      // `code` (kCloseNoStatus for an empty payload) and `reason`
      kText,       // a text message began (this side takes binary messages only)
      kViolation,  // the peer broke RFC 6455; `reason` says how
    } kind = kNeedMore;
    std::span<const std::uint8_t> data;
    std::uint16_t code = 0;
    std::string reason;
  };

  explicit Decoder(Role role) : role_(role) {}

  // Consumes bytes from the front of `in` and gives the next event. Payload bytes are copied to
  // `out` (unmasked on the way, in one pass), at most out.size() of them per event; with a null
  // `out` they are skipped. After kText or kViolation the decoder stays failed and gives the
  // same event again.
  Event next(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out);

  // Payload bytes of the current binary frame that have not arrived yet; a caller may read up to
  // this many straight into its own buffer and then hand them to take_payload.
  std::uint64_t payload_left() const { return state_ == State::kData ? left_ : 0; }
  void take_payload(std::uint8_t* p, std::size_t n);

 private:
  enum class State { kHeader, kData, kControl, kFailed };
  Event fail(Event::Kind kind, std::string reason);

  Role role_;
  State state_ = State::kHeader;
  Event failed_;
  std::uint8_t header_[kMaxHeaderSize] = {};
  std::size_t header_have_ = 0;
  bool in_message_ = false;  // a fragmented binary message awaits continuation frames
  Opcode control_op_ = kClose;
  bool masked_ = false;
  std::uint32_t key_ = 0;
  std::size_t key_phase_ = 0;
  std::uint64_t left_ = 0;
  std::uint8_t control_[kMaxControlPayload] = {};
  std::size_t control_len_ = 0;
  std::size_t control_have_ = 0;
};

}  // namespace gorv::transport::ws
