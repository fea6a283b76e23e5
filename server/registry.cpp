/*
 * Keeps the live tunnels in two maps that must stay in step: by_name_ maps each subdomain to its
 * tunnel, and per_owner_ counts tunnels per owner, with an owner's entry erased when its count
 * reaches zero. decide() only reads both maps and checks a registration in a fixed order: message
 * type, token status, protocol version, minimum client version, the requested subdomain, the
 * per-owner limit, and last the choice of a random name. add() and remove() are the only writers,
 * and each adjusts the count along with the name map.
 */
#include "server/registry.hpp"

#include "base/text.hpp"
#include "server/names.hpp"
#include "version/version.hpp"

#include <fmt/format.h>

namespace gorv::server {

namespace {

// A refusal is a Decision with a non-empty code; its subdomain and replaces stay empty, so
// granted() is false.
Decision refuse(std::string_view c, std::string message) {
  Decision d;
  d.code = std::string(c);
  d.message = std::move(message);
  return d;
}

}  // namespace

bool below_minimum(std::string_view client_version, std::string_view minimum) {
  // An empty minimum, or a version with no dot such as "dev", is never judged. "1.2.0" against
  // "1.3" is below only when version::Compare gives a negative result.
  if (minimum.empty() || client_version.find('.') == std::string_view::npos) return false;
  return version::Compare(client_version, minimum) < 0;
}

Decision Registry::decide(const protocol::Message& reg, TokenStore::Status status, const std::string& owner,
                          const Policy& policy) const {
  if (reg.Type != "register") {
    return refuse(code::kBadRequest, fmt::format("expected a register message, got {}", base::quote(reg.Type)));
  }
  if (status != TokenStore::Status::kEnabled) return refuse(code::kForbidden, "this token has been disabled");
  if (reg.ProtocolVersion != kProtocolVersion) {
    return refuse(code::kUnsupportedVersion,
                  fmt::format("protocol version {} is not supported (this server speaks {})", reg.ProtocolVersion,
                              kProtocolVersion));
  }
  if (below_minimum(reg.ClientVersion, policy.min_client_version)) {
    return refuse(code::kClientDeprecated,
                  fmt::format("client {} is no longer supported; update to {} or later", reg.ClientVersion,
                              policy.min_client_version));
  }

  Decision d;
  if (!reg.Subdomain.empty()) {
    if (!valid_subdomain(reg.Subdomain)) {
      return refuse(code::kInvalidSubdomain,
                    fmt::format("invalid subdomain {}: use 1 to 63 of a-z, 0-9 and inner hyphens",
                                base::quote(reg.Subdomain)));
    }
    // A subdomain held by another owner is refused. One held by this owner is granted as a
    // takeover, not a duplicate.
    if (TunnelPtr held = find(reg.Subdomain)) {
      if (held->owner != owner) {
        return refuse(code::kSubdomainTaken, fmt::format("subdomain {} is taken", base::quote(reg.Subdomain)));
      }
      d.replaces = held;  // the same token reconnecting: its old tunnel is stale
    }
    d.subdomain = reg.Subdomain;
  }

  // The tunnel being taken over is not counted against the limit. With 3 tunnels, one of them
  // replaced, and max_tunnels 3: live is 3 - 1 = 2, and 2 < 3 grants it. Without the subtraction,
  // 3 >= 3 would refuse a plain reconnect.
  const std::size_t live = count_of(owner) - (d.replaces ? 1 : 0);
  if (live >= policy.max_tunnels) {
    return refuse(code::kTunnelLimit, fmt::format("this token already has {} tunnels (the limit is {})", live,
                                                  policy.max_tunnels));
  }

  if (d.subdomain.empty()) {
    // Up to 16 random names are tried, skipping any already registered. An empty name from
    // random_subdomain stops the search at once, and the loop falls through to the server_error
    // refusal.
    for (int attempt = 0; attempt < 16 && d.subdomain.empty(); ++attempt) {
      std::string name = random_subdomain();
      if (name.empty()) break;
      if (!find(name)) d.subdomain = std::move(name);
    }
    if (d.subdomain.empty()) return refuse(code::kServerError, "could not choose a subdomain; try again");
  }
  return d;
}

void Registry::add(const TunnelPtr& t) {
  // try_emplace fails only when the subdomain is already taken, as in a takeover. In that case the
  // old tunnel's owner loses one count before the slot is overwritten. Example: owner A with 2
  // tunnels replacing its own goes 2 -> 1 -> 2.
  auto [it, inserted] = by_name_.try_emplace(t->subdomain, t);
  if (!inserted) {
    if (auto c = per_owner_.find(it->second->owner); c != per_owner_.end() && --c->second == 0) per_owner_.erase(c);
    it->second = t;
  }
  ++per_owner_[t->owner];
}

bool Registry::remove(const TunnelPtr& t) {
  auto it = by_name_.find(t->subdomain);
  // Identity, not name, decides. An old tunnel that ends after it was replaced finds a different
  // pointer under its name and leaves the new one in place.
  if (it == by_name_.end() || it->second != t) return false;
  by_name_.erase(it);
  if (auto c = per_owner_.find(t->owner); c != per_owner_.end() && --c->second == 0) per_owner_.erase(c);
  return true;
}

TunnelPtr Registry::find(std::string_view subdomain) const {
  auto it = by_name_.find(subdomain);
  return it == by_name_.end() ? nullptr : it->second;
}

std::size_t Registry::count_of(const std::string& owner) const {
  auto it = per_owner_.find(owner);
  return it == per_owner_.end() ? 0 : it->second;
}

std::vector<TunnelPtr> Registry::all() const {
  std::vector<TunnelPtr> out;
  out.reserve(by_name_.size());
  for (const auto& [name, t] : by_name_) out.push_back(t);
  return out;
}

}  // namespace gorv::server
