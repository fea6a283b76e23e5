// URLs as the HTTP client and the server address handling need them: parsing (scheme in lower
// case, the other parts kept as written), writing out again, and resolving a redirect target.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace gorv::transport {

struct Url {
  std::string scheme;    // lower case; empty for a relative reference
  bool has_authority = false;
  bool has_userinfo = false;
  std::string userinfo;  // as written (percent-encoded)
  std::string host;      // as written; an IPv6 literal keeps its brackets
  std::string port;      // digits, or empty
  std::string path;      // as written (percent-encoded)
  bool has_query = false;
  std::string query;     // after '?', as written
  bool has_fragment = false;
  std::string fragment;  // after '#', as written

  // The host without IPv6 brackets: what name resolution, SNI and certificates see.
  std::string hostname() const;
  // The port as written, else the scheme's default (80 for http/ws, 443 for https/wss, 0 for
  // others).
  int port_number() const;
  // host[:port] as written: the Host header.
  std::string authority() const;
  // host:port with the default port filled in: the target of CONNECT.
  std::string host_port() const;
  // Path (or "/") and query: the request target of an origin-form request.
  std::string request_target() const;
  // The user name and password of the user information, percent-decoded.
  std::string username() const;
  std::string password() const;

  std::string str() const;
};

// Parses a URL or relative reference. Errors name the text (its password shown as xxxxx) and
// what is wrong with it.
base::Result<Url> parse_url(std::string_view text);

// An address as it may be shown or logged: "https://user:secret@host/x" gives
// "https://user:xxxxx@host/x"; a bare "user:secret@host" is read the same way. Addresses
// without a password come back unchanged; the text need not be a valid URL.
std::string redact_url(std::string_view address);

// Resolves a reference (a Location header) against a base URL.
base::Result<Url> resolve_url(const Url& base, std::string_view ref);

// Default port of a scheme: 80 for http and ws, 443 for https and wss, 0 otherwise.
int default_port(std::string_view scheme);

// Decodes %XX escapes; false on a malformed escape.
bool percent_decode(std::string_view in, std::string& out);

}  // namespace gorv::transport
