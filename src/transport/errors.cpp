/*
 * Defines the transport error values; StatusError's text names the handshake's HTTP status, e.g.
 * 403.
 */
#include "transport/errors.hpp"

#include <fmt/format.h>

namespace gorv::transport {

const base::Error ErrUnauthorized = base::make_error("transport: unauthorized");

std::string StatusError::message() const { return fmt::format("transport: unexpected handshake status {}", StatusCode); }

}  // namespace gorv::transport
