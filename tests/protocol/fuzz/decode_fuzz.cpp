// libFuzzer target for the control-message codec. Any input line either decodes to a message
// that survives Encode and Decode unchanged, or fails with an empty record; and any bytes put
// into a text field encode to one line of valid UTF-8 that decodes again.
#include "base/text.hpp"
#include "protocol/message.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using gorv::protocol::Decode;
using gorv::protocol::Encode;
using gorv::protocol::Message;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto r = gorv::base::decode_rune(s.substr(i));
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto [m, err] = Decode(input);
  if (err) {
    check(m == Message{}, "failed decode left fields set");
    const std::string text = err.message();
    check(text.starts_with("protocol: decode: ") || text.starts_with("protocol: unknown message type: "),
          "unexpected error text");
  } else {
    check(m.Type == "register" || m.Type == "ack" || m.Type == "error", "unknown type accepted");
    const std::string line = Encode(m);
    check(valid_utf8(line), "encoded line is not valid UTF-8");
    auto [again, err2] = Decode(line);
    check(!err2, "re-encoded message does not decode");
    check(again == m, "round trip changed the message");
  }

  Message raw;
  raw.Type = "ack";
  raw.Message = std::string(input);
  const std::string line = Encode(raw);
  check(valid_utf8(line), "encoded raw text is not valid UTF-8");
  for (char c : line) check(static_cast<unsigned char>(c) >= 0x20, "control byte in the encoded line");
  auto [back, err3] = Decode(line);
  check(!err3, "encoded raw text does not decode");
  check(back.Type == "ack", "type lost");
  if (valid_utf8(input)) check(back.Message == raw.Message, "valid text changed on the way");
  return 0;
}
