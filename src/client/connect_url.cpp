#include "client/connect_url.hpp"

#include "base/text.hpp"
#include "transport/url.hpp"

namespace gorv::client {

base::Result<std::string> ConnectURL(std::string_view server) {
  using R = base::Result<std::string>;
  std::string text(server);
  if (text.find("://") == std::string::npos) text = "https://" + text;

  // Errors show the address with any password as xxxxx: they end up on the user's screen.
  const std::string shown = transport::redact_url(text);
  auto [u, err] = transport::parse_url(text);
  if (err) return R{{}, base::errorf("invalid server {}: {}", base::quote(shown), err)};
  if (u.scheme == "http") {
    u.scheme = "ws";
  } else if (u.scheme == "https") {
    u.scheme = "wss";
  } else if (u.scheme != "ws" && u.scheme != "wss") {
    return R{{}, base::errorf("invalid server {}: unsupported scheme {}", base::quote(shown), base::quote(u.scheme))};
  }
  if (u.host.empty()) return R{{}, base::errorf("invalid server {}: missing host", base::quote(shown))};

  if (!u.path.ends_with("/_connect")) {
    if (u.path.ends_with("/")) u.path.pop_back();
    u.path += "/_connect";
  }
  return R{u.str(), {}};
}

}  // namespace gorv::client
