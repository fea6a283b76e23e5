// Which session errors end the tunnel for good, and the error of a session that lost its link.
#pragma once

#include "base/error.hpp"

namespace gorv::client {

// "connection to server lost": a session that had come online ended without being cancelled.
extern const base::Error errServerLost;

// Whether the run must stop after a session ended with err. online: some session of this run
// has been assigned a subdomain. A refused token is always fatal; of the server's refusals,
// "forbidden", "client_deprecated", "invalid_subdomain" and "unsupported_version" always are,
// "tunnel_limit" and "subdomain_taken" only before the tunnel first came online (afterwards the
// old registration may simply not have expired yet). Everything else is retried.
bool IsFatal(const base::Error& err, bool online);

}  // namespace gorv::client
