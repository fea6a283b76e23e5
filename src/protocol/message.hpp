// Control messages: the one record every control message uses, the refusal a server reports,
// and the pure JSON line codec. The stream side (Write, Reader) is in protocol/io.hpp.
//
// This header and codec.cpp stay free of Asio so the codec can be fuzzed on its own.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace gorv::protocol {

// The largest message line, its newline included.
inline constexpr std::size_t MaxMessageSize = 65536;

extern const base::Error ErrMessageTooLarge;  // "protocol: message too large"
extern const base::Error ErrUnknownType;      // "protocol: unknown message type"

// One record for "register", "ack" and "error". Members are written in this order; all but
// Type are left out when zero or empty.
//
// Kept an aggregate (no constructors): a data member may only share the class's name then.
struct Message {
  std::string Type;                  // "type"
  std::int64_t ProtocolVersion = 0;  // "protocol_version"
  std::string Subdomain;             // "subdomain"
  std::string HostHeader;            // "host_header"
  std::string ClientVersion;         // "client_version"
  std::string URL;                   // "url"
  std::string LatestVersion;         // "latest_version"
  std::string Code;                  // "code"

  // For Type "error", the refusal as a protocol::Error; no error otherwise.
  base::Error Err() const;
  bool operator==(const struct Message&) const = default;

  std::string Message;  // "message"
};

// The refusal a server reported; found in a wrapped chain with base::as<protocol::Error>.
class Error final : public base::ErrorNode {
 public:
  Error(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
  // "<code>: <message>"
  std::string message() const override;

  std::string Code;
  std::string Message;
};

// The compact JSON text of m, without the newline.
std::string Encode(const Message& m);

// Decodes one line (newline optional) holding exactly one JSON value. Fails with
// "protocol: decode: ..." when it is not an object that fits the record, and with
// ErrUnknownType when Type is not "register", "ack" or "error".
base::Result<Message> Decode(std::string_view line);

}  // namespace gorv::protocol
