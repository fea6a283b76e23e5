// The server connection: the authenticated WebSocket to the tunnel server with the client side
// of the multiplexed session over it.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "mux/session.hpp"
#include "transport/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace gorv::transport {

// Opens a WebSocket to url (from ConnectURL) with the header "Authorization: Bearer <token>",
// and starts the client side of the multiplexed session over it. ctx governs the connection's
// life: cancelling it tears the connection down. A null http_client means a fresh client with
// the default settings; the handshake must finish within the client's overall time-out. The
// session's diagnostic lines go to logger at debug level (none when null).
//
// Errors: ErrUnauthorized (401), StatusError (another status than 101), or "failed to WebSocket
// dial: ..." for every other failure of the handshake.
boost::asio::awaitable<base::Result<mux::SessionPtr>> Dial(std::shared_ptr<base::Context> ctx, std::string url,
                                                           std::string token, HttpClientPtr http_client,
                                                           base::LoggerPtr logger);

}  // namespace gorv::transport
