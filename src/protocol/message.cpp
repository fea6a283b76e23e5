/*
 * Defines the protocol's error values and turns a decoded "error" message into a protocol::Error
 * that carries its code and text.
 */
#include "protocol/message.hpp"

#include <fmt/format.h>

namespace gorv::protocol {

const base::Error ErrMessageTooLarge = base::make_error("protocol: message too large");
const base::Error ErrUnknownType = base::make_error("protocol: unknown message type");

std::string Error::message() const { return fmt::format("{}: {}", Code, Message); }

base::Error Message::Err() const {
  // Any other Type gives an empty error, so callers can test m.Err() directly.
  if (Type != "error") return {};
  return base::make_typed<Error>(Code, Message);
}

}  // namespace gorv::protocol
