// A server address as it may be shown or logged: a password in it becomes "xxxxx".
#pragma once

#include <string>
#include <string_view>

namespace gorv::client {

// "https://user:secret@host/x" gives "https://user:xxxxx@host/x"; a bare "user:secret@host" is
// read the same way. Addresses without a password come back unchanged. Only for display: the
// connection itself uses the address as given.
std::string redactURL(std::string_view address);

}  // namespace gorv::client
