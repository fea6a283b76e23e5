#include "client/errors.hpp"

#include "protocol/message.hpp"
#include "transport/errors.hpp"

namespace gorv::client {

const base::Error errServerLost = base::make_error("connection to server lost");

bool IsFatal(const base::Error& err, bool online) {
  if (base::is(err, transport::ErrUnauthorized)) return true;
  if (const auto* refusal = base::as<protocol::Error>(err)) {
    const std::string& code = refusal->Code;
    if (code == "forbidden" || code == "client_deprecated" || code == "invalid_subdomain" ||
        code == "unsupported_version") {
      return true;
    }
    if (code == "tunnel_limit" || code == "subdomain_taken") return !online;
  }
  return false;
}

}  // namespace gorv::client
