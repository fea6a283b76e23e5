// The client's WebSocket opening handshake (RFC 6455) over the HTTP client.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "transport/http_client.hpp"
#include "transport/ws_conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace gorv::transport {

// The Sec-WebSocket-Accept value that answers a key.
std::string websocket_accept(std::string_view key);

// Performs the handshake with the given extra headers and gives the WebSocket as a byte
// connection bound to ctx. A null client means the default settings. Errors:
//   - "failed to WebSocket dial: ..." for no answer or a failed check of the answer;
//   - ErrUnauthorized for 401, StatusError for another status than 101.
boost::asio::awaitable<base::Result<std::unique_ptr<WebSocketConn>>> dial_websocket(
    std::shared_ptr<base::Context> ctx, std::string url, std::vector<std::pair<std::string, std::string>> headers,
    HttpClientPtr client, WebSocketLimits limits = {});

}  // namespace gorv::transport
