// The server side of the WebSocket opening handshake: for the companion server, the tests and
// the benchmarks.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "transport/conn.hpp"
#include "transport/ws_conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace gorv::transport {

struct AcceptedWebSocket {
  std::unique_ptr<WebSocketConn> conn;
  std::string target;  // the request target ("/_connect")
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads an upgrade request from conn and answers it with 101 (or 400 when it is not a valid
// upgrade, then fails). Extensions and subprotocols are never accepted.
boost::asio::awaitable<base::Result<AcceptedWebSocket>> accept_websocket(
    std::unique_ptr<NetConn> conn, const std::shared_ptr<base::Context>& ctx, WebSocketLimits limits = {});

}  // namespace gorv::transport
