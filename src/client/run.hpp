// The whole life of a tunnel: tunnel sessions one after another, with a randomised, growing
// delay between them, until the user cancels or the server refuses the client for good.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "transport/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace gorv::client {

struct Options {
  std::string Server;      // host, host:port or URL; turned into the connect URL by ConnectURL
  std::string Token;       // required
  std::string Local;       // host:port of the local service; required
  std::string Subdomain;   // asked for in the first session; empty lets the server choose
  std::string HostHeader;  // sent at every registration when not empty
  std::string Version;     // the client version sent to the server and shown
  transport::HttpClientPtr HTTPClient;  // null: Dial builds its own
  base::LoggerPtr Logger;               // null: diagnostics are discarded
  base::Writer* Out = nullptr;          // the display's writer; null: standard output
  std::function<void(std::string)> OnOnline;  // called with the public URL on every ack
  base::Duration MinBackoff{};  // first retry delay; 1 s when not positive
  base::Duration MaxBackoff{};  // longest base retry delay; 30 s when not positive
};

// Runs the tunnel until ctx is cancelled (no error) or the server refuses the client for good
// (that error, unchanged: transport::ErrUnauthorized or a protocol::Error). A missing token or
// local address, or an unusable server address, fail before anything is shown. Before it
// returns, every forwarded connection of the run has finished and the display is closed.
boost::asio::awaitable<base::Error> Run(std::shared_ptr<base::Context> ctx, Options opts);

}  // namespace gorv::client
