#include "transport/url.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cctype>

namespace gorv::transport {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

base::Error check_escapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
      return base::errorf("invalid URL escape {}", base::quote(s.substr(i, std::min<std::size_t>(3, s.size() - i))));
    }
    i += 2;
  }
  return {};
}

// Characters allowed in a registered name or IPv4 address (unreserved, sub-delims, '%').
bool host_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

base::Error parse_authority(std::string_view auth, Url& u) {
  u.has_authority = true;
  const auto at = auth.rfind('@');
  if (at != std::string_view::npos) {
    u.has_userinfo = true;
    u.userinfo = std::string(auth.substr(0, at));
    if (auto err = check_escapes(u.userinfo)) return err;
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth, port;
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return base::make_error("missing ']' in host");
    host = auth.substr(0, close + 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::errorf("invalid port {} after host", base::quote(rest));
      port = rest.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!is_hex(c) && c != ':' && c != '.' && c != '%' && !is_alpha(c) && !is_digit(c)) {
        return base::errorf("invalid character {} in host name", base::quote(std::string(1, c)));
      }
    }
  } else {
    const auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon);
      for (char c : port.substr(1)) {
        if (!is_digit(c)) return base::errorf("invalid port {} after host", base::quote(port));
      }
      port.remove_prefix(1);
    }
    for (char c : host) {
      if (!host_char(c)) return base::errorf("invalid character {} in host name", base::quote(std::string(1, c)));
    }
    if (auto err = check_escapes(host)) return err;
  }
  if (port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535)) {
    return base::errorf("invalid port {} after host", base::quote(std::string(":") + std::string(port)));
  }
  u.host = std::string(host);
  u.port = std::string(port);
  return {};
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto next = in.find('/', in.front() == '/' ? 1 : 0);
      const auto seg = in.substr(0, next);
      out.append(seg);
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

}  // namespace

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size() || !is_hex(in[i + 1]) || !is_hex(in[i + 2])) return false;
    out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return true;
}

std::string Url::hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

int Url::port_number() const { return port.empty() ? default_port(scheme) : std::stoi(port); }

std::string Url::authority() const { return port.empty() ? host : host + ":" + port; }

std::string Url::host_port() const { return host + ":" + std::to_string(port_number()); }

std::string Url::request_target() const {
  std::string t = path.empty() ? "/" : path;
  if (has_query) t += "?" + query;
  return t;
}

std::string Url::username() const {
  std::string out;
  percent_decode(userinfo.substr(0, userinfo.find(':')), out);
  return out;
}

std::string Url::password() const {
  const auto colon = userinfo.find(':');
  std::string out;
  if (colon != std::string::npos) percent_decode(userinfo.substr(colon + 1), out);
  return out;
}

std::string Url::str() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (has_authority) {
    s += "//";
    if (has_userinfo) s += userinfo + "@";
    s += authority();
  }
  s += path;
  if (has_query) s += "?" + query;
  if (has_fragment) s += "#" + fragment;
  return s;
}

std::string redact_url(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t end = address.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = address.size();
  const std::string_view authority = address.substr(start, end - start);
  // The user information ends at the authority's last '@'; the password follows its first ':'.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start + colon + 1));
  out += "xxxxx";
  out += address.substr(start + at);
  return out;
}

base::Result<Url> parse_url(std::string_view text) {
  auto fail = [&](const base::Error& why) {
    return base::Result<Url>{{}, base::errorf("parse {}: {}", base::quote(redact_url(text)), why)};
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail(base::make_error("invalid control character in URL"));
  }
  Url u;
  std::string_view rest = text;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto err = check_escapes(u.fragment)) return fail(err);
  }
  // Scheme: a letter, then letters, digits, '+', '-' or '.', up to the first ':'.
  const auto colon = rest.find(':');
  const auto delim = rest.find_first_of("/?");
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    const std::string_view sch = rest.substr(0, colon);
    if (sch.empty()) return fail(base::make_error("missing protocol scheme"));
    const bool valid = is_alpha(sch.front()) && std::all_of(sch.begin(), sch.end(), [](char c) {
      return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    });
    if (!valid) return fail(base::make_error("first path segment in URL cannot contain colon"));
    u.scheme = lower(sch);
    rest.remove_prefix(colon + 1);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
    if (auto err = check_escapes(u.query)) return fail(err);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (auto err = parse_authority(rest.substr(0, slash), u)) return fail(err);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (auto err = check_escapes(rest)) return fail(err);
  u.path = std::string(rest);
  return {std::move(u), {}};
}

base::Result<Url> resolve_url(const Url& base, std::string_view ref) {
  auto [r, err] = parse_url(ref);
  if (err) return {{}, err};
  Url t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = remove_dot_segments(r.path);
    return {std::move(t), {}};
  }
  t.scheme = base.scheme;
  if (r.has_authority) {
    t.has_authority = true;
    t.has_userinfo = r.has_userinfo;
    t.userinfo = r.userinfo;
    t.host = r.host;
    t.port = r.port;
    t.path = remove_dot_segments(r.path);
    t.has_query = r.has_query;
    t.query = r.query;
  } else {
    t.has_authority = base.has_authority;
    t.has_userinfo = base.has_userinfo;
    t.userinfo = base.userinfo;
    t.host = base.host;
    t.port = base.port;
    if (r.path.empty()) {
      t.path = base.path;
      t.has_query = r.has_query || base.has_query;
      t.query = r.has_query ? r.query : base.query;
    } else {
      if (r.path.front() == '/') {
        t.path = remove_dot_segments(r.path);
      } else {
        std::string merged;
        if (base.has_authority && base.path.empty()) {
          merged = "/" + r.path;
        } else {
          const auto slash = base.path.rfind('/');
          merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + r.path;
        }
        t.path = remove_dot_segments(merged);
      }
      t.has_query = r.has_query;
      t.query = r.query;
    }
  }
  t.has_fragment = r.has_fragment;
  t.fragment = r.fragment;
  return {std::move(t), {}};
}

}  // namespace gorv::transport
