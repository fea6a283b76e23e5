/*
 * Host-name helpers for routing. normalize_host reduces a Host value to the form that
 * classify_host compares against the base domain. valid_subdomain checks, and random_subdomain
 * produces, the single labels a tunnel is reached by.
 */
#include "server/names.hpp"

#include <openssl/rand.h>

#include <array>

namespace gorv::server {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string normalize_host(std::string_view host) {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    // An IPv6 literal keeps its brackets; a port may follow them.
    const auto close = h.find(']');
    if (close != std::string_view::npos) h = h.substr(0, close + 1);
  } else if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  std::string out(h);
  for (char& c : out) c = lower(c);
  return out;
}

Route classify_host(std::string_view host, std::string_view domain) {
  if (host == domain) return {};
  // The byte before the domain must be a dot. With domain "example.com", "app.example.com" is the
  // tunnel "app", "a.b.example.com" is kUnknown with name "a.b", and "myexample.com" falls to
  // kBase.
  if (host.size() > domain.size() + 1 && host.ends_with(domain) &&
      host[host.size() - domain.size() - 1] == '.') {
    std::string_view label = host.substr(0, host.size() - domain.size() - 1);
    if (label.find('.') != std::string_view::npos) return {Route::kUnknown, std::string(label)};
    return {Route::kTunnel, std::string(label)};
  }
  return {};
}

bool valid_subdomain(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string random_subdomain() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // 252 is the largest multiple of 36 below 256: bytes above it are drawn again so that every
  // character is equally likely.
  std::string out;
  std::array<unsigned char, 32> pool{};
  while (out.size() < kRandomSubdomainLength) {
    // Draws 32 bytes at a time; with 252 of 256 values kept, about 31 characters come from each
    // draw, so one draw usually suffices.
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) return {};
    for (unsigned char b : pool) {
      if (b >= 252) continue;
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == kRandomSubdomainLength) break;
    }
  }
  return out;
}

}  // namespace gorv::server
