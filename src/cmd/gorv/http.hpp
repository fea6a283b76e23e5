// gorv http: the local target as typed, normalised to the host:port that every forwarded
// connection dials.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace gorv::cmd {

// "3000" and ":3000" give "localhost:3000", "[::1]:8080" stays, "https://app.test" gives
// "app.test:443" (only http and https URLs; user information, path and query are ignored). The
// port must be a decimal number from 1 to 65535 and is kept as written ("08080" stays).
base::Result<std::string> localAddr(std::string_view typed);

}  // namespace gorv::cmd
