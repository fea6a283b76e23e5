// The server address that the user gave, as the WebSocket URL of the server's connect endpoint.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace gorv::client {

// "localhost:8443" gives "wss://localhost:8443/_connect", "http://10.0.0.5" gives
// "ws://10.0.0.5/_connect". A text without "://" is taken as https; http and https become ws and
// wss; "/_connect" is appended to the path unless it ends in it already. User information,
// port, query and fragment come through unchanged. No input or output happens.
base::Result<std::string> ConnectURL(std::string_view server);

}  // namespace gorv::client
