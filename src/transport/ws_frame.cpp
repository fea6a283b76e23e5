/*
 * Encodes WebSocket frame headers, masks payloads, and decodes incoming frames incrementally.
 * encode_header writes one unfragmented frame header into a caller buffer. mask_copy XORs a
 * payload with the 4-byte key and returns the key phase, so one payload can be masked across
 * several chunks. Decoder::next is a state machine (header, data, control, failed) that consumes
 * bytes from the front of the input span and returns one event per call. It keeps partial headers
 * and control payloads between calls, and once it fails it stays failed.
 */
#include "transport/ws_frame.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cstring>

namespace gorv::transport::ws {

namespace {

std::uint32_t rotate_key(std::uint32_t key, std::size_t phase) {
  // The key bytes as they lie in memory, starting at key byte `phase` (little-endian load).
  const unsigned shift = static_cast<unsigned>(phase & 3) * 8;
  return shift == 0 ? key : (key >> shift) | (key << (32 - shift));
}

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const base::Rune r = base::decode_rune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.len);
  }
  // An empty string counts as valid.
  return true;
}

}  // namespace

// Writes at most 14 bytes (2 + 8 + 4) and always sets FIN. For example, len 300 unmasked gives
// 0x82, 0x7E, 0x01, 0x2C for a binary frame.
std::size_t encode_header(std::uint8_t* out, Opcode op, std::uint64_t len, bool masked, std::uint32_t key) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | op);
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (len < 126) {
    out[n++] = static_cast<std::uint8_t>(mask_bit | len);
  } else if (len <= 0xFFFF) {
    out[n++] = mask_bit | 126;
    out[n++] = static_cast<std::uint8_t>(len >> 8);
    out[n++] = static_cast<std::uint8_t>(len);
  } else {
    out[n++] = mask_bit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(len >> shift);
  }
  if (masked) {
    // The key bytes are stored in memory order, the same order mask_copy reads them, so the header
    // and the masked payload agree.
    std::memcpy(out + n, &key, 4);
    n += 4;
  }
  return n;
}

// dst may equal src, as the in-place calls do. It returns the phase for the next chunk, e.g. phase
// 3 with n 6 gives (3+6)&3 = 1.
std::size_t mask_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint32_t key, std::size_t phase) {
  const std::uint32_t k32 = rotate_key(key, phase);
  // Doubling the rotated key lets each 8-byte word see key bytes 0 to 3 twice. Word steps are
  // multiples of 4, so the phase is unchanged until the byte tail.
  const std::uint64_t k64 = static_cast<std::uint64_t>(k32) | static_cast<std::uint64_t>(k32) << 32;
  std::size_t i = 0;
  // Four words per round lets the compiler use vector registers.
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, src + i, 32);
    w[0] ^= k64;
    w[1] ^= k64;
    w[2] ^= k64;
    w[3] ^= k64;
    std::memcpy(dst + i, w, 32);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k64;
    std::memcpy(dst + i, &w, 8);
  }
  std::uint8_t kb[4];
  std::memcpy(kb, &k32, 4);
  // The tail restarts at j = 0 because the rotation already accounts for the incoming phase.
  for (std::size_t j = 0; i < n; ++i, ++j) dst[i] = src[i] ^ kb[j & 3];
  return (phase + n) & 3;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  // kCloseNoStatus sends an empty payload, so any reason is dropped. Otherwise the code goes out
  // big-endian, followed by the reason.
  if (code == kCloseNoStatus) return {};
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  p.append(reason);
  return p;
}

bool valid_close_code(std::uint16_t code) {
  // Accepts 1000–1003, 1007–1014 and the 3000–4999 range, and nothing else.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The failure is stored in failed_, so every later next call returns the same event.
Decoder::Event Decoder::fail(Event::Kind kind, std::string reason) {
  state_ = State::kFailed;
  failed_ = Event{};
  failed_.kind = kind;
  failed_.reason = std::move(reason);
  return failed_;
}

void Decoder::take_payload(std::uint8_t* p, std::size_t n) {
  // Unmasks in place, then returns to header parsing once the frame's payload is used up.
  if (masked_) key_phase_ = mask_copy(p, p, n, key_, key_phase_);
  left_ -= n;
  if (left_ == 0) state_ = State::kHeader;
}

// Advances in past whatever it consumes and returns an empty Event when it needs more input. An
// out with null data means skip mode: payload bytes are consumed but not copied.
Decoder::Event Decoder::next(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out) {
  for (;;) {
    switch (state_) {
      case State::kFailed:
        return failed_;

      case State::kHeader: {
        auto take = [&](std::size_t want) {
          // header_have_ survives between calls, so a header split across inputs is assembled. The
          // inner min keeps want minus have from underflowing.
          const std::size_t n = std::min(want - std::min(want, header_have_), in.size());
          std::memcpy(header_ + header_have_, in.data(), n);
          header_have_ += n;
          in = in.subspan(n);
          return header_have_ >= want;
        };
        if (!take(2)) return {};
        const std::uint8_t len7 = header_[1] & 0x7F;
        const bool masked = (header_[1] & 0x80) != 0;
        // For example, second byte 0xFE means masked with len7 126, so need = 2 + 2 + 4 = 8.
        const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
        if (!take(need)) return {};
        // The count is reset here, before the checks, so the next header starts from an empty
        // buffer.
        header_have_ = 0;

        const bool fin = (header_[0] & 0x80) != 0;
        const unsigned rsv = header_[0] & 0x70;
        const unsigned op = header_[0] & 0x0F;
        std::uint64_t len = len7;
        std::size_t pos = 2;
        if (len7 == 126) {
          len = static_cast<std::uint64_t>(header_[2]) << 8 | header_[3];
          pos = 4;
        } else if (len7 == 127) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = len << 8 | header_[2 + i];
          pos = 10;
        }
        if (masked) std::memcpy(&key_, header_ + pos, 4);
        masked_ = masked;
        key_phase_ = 0;

        if (rsv != 0) return fail(Event::kViolation, "unexpected reserved bits set in frame header");
        const bool control = (op & 0x8) != 0;
        if (op != kContinuation && op != kText && op != kBinary && op != kClose && op != kPing && op != kPong) {
          return fail(Event::kViolation, "unknown opcode " + std::to_string(op));
        }
        if (role_ == Role::kClient && masked) return fail(Event::kViolation, "masked frame from server");
        if (role_ == Role::kServer && !masked) return fail(Event::kViolation, "unmasked frame from client");
        // A 64-bit length with the top bit set is refused.
        if ((len >> 63) != 0) return fail(Event::kViolation, "invalid frame payload length");
        if (control) {
          if (len > kMaxControlPayload) return fail(Event::kViolation, "control frame payload longer than 125 bytes");
          if (!fin) return fail(Event::kViolation, "fragmented control frame");
          control_op_ = static_cast<Opcode>(op);
          control_len_ = static_cast<std::size_t>(len);
          control_have_ = 0;
          state_ = State::kControl;
          // break leaves only the switch, so the loop goes on into kControl with the remaining
          // input.
          break;
        }
        if (op == kContinuation && !in_message_) {
          return fail(Event::kViolation, "continuation frame without a message to continue");
        }
        if (op != kContinuation && in_message_) {
          return fail(Event::kViolation, "new data message before the previous one ended");
        }
        if (op == kText) return fail(Event::kText, "expected binary message, got text message");
        // A frame with FIN clear leaves in_message_ set until a final continuation arrives.
        // Control frames in between do not touch it.
        in_message_ = !fin;
        left_ = len;
        // A zero-length data frame produces no event, and the loop reads the next header.
        state_ = len > 0 ? State::kData : State::kHeader;
        break;
      }

      case State::kData: {
        if (in.empty()) return {};
        const bool skip = out.data() == nullptr;
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({left_, in.size(), skip ? SIZE_MAX : out.size()}));
        if (!skip && masked_) {
          key_phase_ = mask_copy(out.data(), in.data(), n, key_, key_phase_);
        } else if (!skip) {
          std::memcpy(out.data(), in.data(), n);
        } else {
          // Skipped masked bytes still advance the phase, so later bytes in the frame unmask
          // correctly.
          key_phase_ = (key_phase_ + n) & 3;
        }
        in = in.subspan(n);
        left_ -= n;
        if (left_ == 0) state_ = State::kHeader;
        Event ev;
        ev.kind = Event::kData;
        if (!skip) ev.data = std::span<const std::uint8_t>(out.data(), n);
        return ev;
      }

      case State::kControl: {
        // The control payload (at most 125 bytes) accumulates in control_ across calls.
        const std::size_t n = std::min(control_len_ - control_have_, in.size());
        std::memcpy(control_ + control_have_, in.data(), n);
        control_have_ += n;
        in = in.subspan(n);
        if (control_have_ < control_len_) return {};
        // The whole control payload is unmasked at once, starting from phase 0.
        if (masked_) mask_copy(control_, control_, control_len_, key_, 0);
        state_ = State::kHeader;
        Event ev;
        if (control_op_ == kPing || control_op_ == kPong) {
          ev.kind = control_op_ == kPing ? Event::kPing : Event::kPong;
          // The span points into the decoder's own buffer and is overwritten by the next control
          // frame.
          ev.data = std::span<const std::uint8_t>(control_, control_len_);
          return ev;
        }
        ev.kind = Event::kClose;
        // A close frame with no payload is reported as kCloseNoStatus.
        if (control_len_ == 0) {
          ev.code = kCloseNoStatus;
          return ev;
        }
        if (control_len_ == 1) return fail(Event::kViolation, "close frame payload of 1 byte");
        // The code is big-endian, e.g. bytes 0x03 0xE8 give 1000.
        ev.code = static_cast<std::uint16_t>(control_[0] << 8 | control_[1]);
        ev.reason.assign(reinterpret_cast<const char*>(control_) + 2, control_len_ - 2);
        if (!valid_close_code(ev.code)) return fail(Event::kViolation, "invalid close status code " + std::to_string(ev.code));
        if (!valid_utf8(ev.reason)) return fail(Event::kViolation, "close reason is not valid UTF-8");
        return ev;
      }
    }
  }
}

}  // namespace gorv::transport::ws
