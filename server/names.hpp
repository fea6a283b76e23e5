// Host names and subdomains: which tunnel (if any) a request's Host names, what a subdomain may
// look like, and the random names the server hands out.
#pragma once

#include <string>
#include <string_view>

namespace gorv::server {

// A Host value as routed: lower case, without the port and without one trailing dot.
// "App.Example.COM:8080" -> "app.example.com"; "[::1]:80" -> "[::1]".
std::string normalize_host(std::string_view host);

// Where a normalized host points, relative to the base domain.
struct Route {
  enum Kind {
    kBase,     // the base domain itself, or a host outside it (an address, another name)
    kTunnel,   // NAME.DOMAIN with NAME one label: the tunnel NAME
    kUnknown,  // under the domain but not a single label (a.b.DOMAIN): no tunnel can have it
  } kind = kBase;
  std::string name;  // kTunnel: the subdomain
};
Route classify_host(std::string_view normalized_host, std::string_view domain);

// 1 to 63 characters of a-z, 0-9 and hyphens, with no hyphen at either end.
bool valid_subdomain(std::string_view s);

// A fresh name of kRandomSubdomainLength characters of a-z and 0-9 from the system's
// cryptographic random source; empty when that source fails.
inline constexpr std::size_t kRandomSubdomainLength = 10;
std::string random_subdomain();

}  // namespace gorv::server
