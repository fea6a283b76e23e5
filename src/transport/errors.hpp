// Errors that the server connection gives its callers.
#pragma once

#include "base/error.hpp"

#include <string>

namespace gorv::transport {

// The server answered the WebSocket upgrade with 401: the token was refused.
extern const base::Error ErrUnauthorized;  // "transport: unauthorized"

// The server answered the upgrade with a status other than 101 and 401.
class StatusError final : public base::ErrorNode {
 public:
  explicit StatusError(int status_code) : StatusCode(status_code) {}
  std::string message() const override;
  int StatusCode;
};

}  // namespace gorv::transport
