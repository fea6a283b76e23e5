/*
 * Converts frame headers between the Header struct and the 12-byte big-endian wire layout from
 * frame.hpp, and formats them for diagnostics. encode_header and decode_header write and read the
 * same field offsets.
 */
#include "mux/frame.hpp"

#include <fmt/format.h>

namespace gorv::mux {

namespace {
// Writes the high byte first, so 0x0102 becomes {0x01, 0x02}.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to uint32 before shifting, so a byte of 0x80 or more shifted by 24 cannot
// overflow a signed int.
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
}  // namespace

void encode_header(const Header& h, std::uint8_t* out) {
  out[0] = h.version;
  out[1] = h.type;
  put16(out + 2, h.flags);
  put32(out + 4, h.stream_id);
  put32(out + 8, h.length);
}

// Reads kHeaderSize bytes from in without checking the version or type; callers validate those.
Header decode_header(const std::uint8_t* in) {
  return Header{in[0], in[1], get16(in + 2), get32(in + 4), get32(in + 8)};
}

std::string describe(const Header& h) {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", h.version, h.type, h.flags, h.stream_id,
                     h.length);
}

}  // namespace gorv::mux
