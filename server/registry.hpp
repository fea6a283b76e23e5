// The live tunnels, by subdomain, and the rules that grant or refuse a registration. No I/O:
// the connect endpoint asks decide(), then add()s the tunnel once its ack is on the way.
#pragma once

#include "mux/session.hpp"
#include "protocol/message.hpp"
#include "server/tokens.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gorv::server {

// Refusal codes the client knows.
namespace code {
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kClientDeprecated = "client_deprecated";
inline constexpr std::string_view kInvalidSubdomain = "invalid_subdomain";
inline constexpr std::string_view kUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kTunnelLimit = "tunnel_limit";
inline constexpr std::string_view kSubdomainTaken = "subdomain_taken";
// Not fatal for the client: it tries again later.
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kServerError = "server_error";
}  // namespace code

inline constexpr std::int64_t kProtocolVersion = 1;

struct Tunnel {
  std::string subdomain;
  std::string owner;  // the token's digest (TokenStore::Match::owner)
  std::string host_header;
  std::string url;
  std::string remote;
  std::string client_version;
  mux::SessionPtr session;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};
using TunnelPtr = std::shared_ptr<Tunnel>;

struct Policy {
  std::size_t max_tunnels = 10;
  std::string min_client_version;  // empty: every version is welcome
};

struct Decision {
  // Empty when granted.
  std::string code;
  std::string message;
  // Granted: the subdomain, and the owner's own tunnel that the new one takes over (or null).
  std::string subdomain;
  TunnelPtr replaces;

  bool granted() const { return code.empty(); }
};

class Registry {
 public:
  Decision decide(const protocol::Message& reg, TokenStore::Status status, const std::string& owner,
                  const Policy& policy) const;

  // Enters a granted tunnel; a tunnel it replaces leaves the table (its session is the
  // caller's to close).
  void add(const TunnelPtr& t);
  // Removes the tunnel if it is still the one registered under its subdomain.
  bool remove(const TunnelPtr& t);
  TunnelPtr find(std::string_view subdomain) const;
  std::size_t count_of(const std::string& owner) const;
  std::size_t size() const { return by_name_.size(); }
  std::vector<TunnelPtr> all() const;

 private:
  std::map<std::string, TunnelPtr, std::less<>> by_name_;
  std::map<std::string, std::size_t, std::less<>> per_owner_;
};

// Whether a client version is below the minimum. Only versions that read as releases (with a
// dot) are judged; an absent version or a development build passes.
bool below_minimum(std::string_view client_version, std::string_view minimum);

}  // namespace gorv::server
