// Proxy selection from the environment, with the conventions users know from other tools:
// HTTPS_PROXY for https and wss, HTTP_PROXY for http and ws, NO_PROXY for exceptions, each
// also in lower case (the upper-case name wins when both are set).
#pragma once

#include "base/error.hpp"
#include "transport/url.hpp"

#include <optional>
#include <string>

namespace gorv::transport {

struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  // Comma-separated exceptions: "*" (everything), a host name (that name and its subdomains),
  // ".example.com" (subdomains only), an IP address, a CIDR range; a host name or IP address
  // may carry ":port" to match that port only.
  std::string no_proxy;

  static ProxyConfig from_env();
};

// Whether NO_PROXY exempts this host (as in Url::hostname) and port.
bool proxy_exempt(const std::string& no_proxy, const std::string& host, int port);

// The proxy for a target URL, or nothing for a direct connection. A proxy text without a scheme
// is an http proxy; only http proxies are supported.
base::Result<std::optional<Url>> proxy_for(const ProxyConfig& cfg, const Url& target);

}  // namespace gorv::transport
