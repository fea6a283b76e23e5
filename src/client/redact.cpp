#include "client/redact.hpp"

namespace gorv::client {

std::string redactURL(std::string_view address) {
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

}  // namespace gorv::client
