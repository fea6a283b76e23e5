#include "transport/proxy.hpp"

#include "base/text.hpp"

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace gorv::transport {

namespace asio = boost::asio;

namespace {

std::string env_any(const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<asio::ip::address> parse_ip(std::string_view s) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  return a;
}

bool in_cidr(const asio::ip::address& ip, std::string_view cidr) {
  const auto slash = cidr.find('/');
  auto net = parse_ip(cidr.substr(0, slash));
  if (!net || net->is_v4() != ip.is_v4()) return false;
  const std::string bits_text(cidr.substr(slash + 1));
  if (bits_text.empty() || bits_text.find_first_not_of("0123456789") != std::string::npos) return false;
  int bits = std::atoi(bits_text.c_str());
  auto compare = [&](const auto& a, const auto& b) {
    if (bits > static_cast<int>(a.size() * 8)) return false;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
      const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
      if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
  };
  if (ip.is_v4()) return compare(ip.to_v4().to_bytes(), net->to_v4().to_bytes());
  return compare(ip.to_v6().to_bytes(), net->to_v6().to_bytes());
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare IPv6 address into host and port.
void split_entry(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (entry.starts_with("[")) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    if (entry.size() > close + 2 && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos || entry.find(':') != colon) return;  // none, or bare IPv6
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
}

}  // namespace

ProxyConfig ProxyConfig::from_env() {
  ProxyConfig c;
  c.http_proxy = env_any("HTTP_PROXY", "http_proxy");
  c.https_proxy = env_any("HTTPS_PROXY", "https_proxy");
  c.no_proxy = env_any("NO_PROXY", "no_proxy");
  return c;
}

bool proxy_exempt(const std::string& no_proxy, const std::string& host_in, int port) {
  std::string host = lower(host_in);
  while (!host.empty() && host.back() == '.') host.pop_back();  // "example.com." is example.com
  const auto ip = parse_ip(host);
  const std::string port_text = std::to_string(port);
  std::string_view list = no_proxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string entry = lower(base::trim_space(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && in_cidr(*ip, entry)) return true;
      continue;
    }
    std::string_view ehost, eport;
    split_entry(entry, ehost, eport);
    if (!eport.empty() && eport != port_text) continue;
    if (auto eip = parse_ip(ehost)) {
      if (ip && *ip == *eip) return true;
      continue;
    }
    std::string name(ehost);
    if (name.starts_with("*.")) name.erase(0, 1);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) continue;
    if (name.front() == '.') {
      // Subdomains only.
      if (host.size() > name.size() && host.ends_with(name)) return true;
    } else if (host == name || (host.size() > name.size() && host.ends_with("." + name))) {
      return true;
    }
  }
  return false;
}

base::Result<std::optional<Url>> proxy_for(const ProxyConfig& cfg, const Url& target) {
  const bool secure = target.scheme == "https" || target.scheme == "wss";
  std::string text = secure ? cfg.https_proxy : cfg.http_proxy;
  if (text.empty()) return {};
  if (proxy_exempt(cfg.no_proxy, target.hostname(), target.port_number())) return {};
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto [u, err] = parse_url(text);
  // The proxy text may hold credentials: errors name only its scheme and host.
  if (err) return {{}, base::make_error("invalid proxy address in the environment")};
  if (u.scheme != "http") {
    return {{}, base::errorf("proxy {}: unsupported proxy scheme {}", base::quote(u.authority()), base::quote(u.scheme))};
  }
  if (u.host.empty()) return {{}, base::make_error("invalid proxy address in the environment: missing host")};
  return {std::optional<Url>(std::move(u)), {}};
}

}  // namespace gorv::transport
