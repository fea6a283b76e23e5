// The client tokens the operator configured. Tokens are kept only as SHA-256 digests and are
// compared in constant time, so neither a log line nor the timing of a refusal gives one away.
//
// Tokens file: one token a line; blank lines and lines starting with '#' are skipped; a line
// "!TOKEN" lists a disabled token (its connects are accepted, its registrations refused with
// "forbidden"). Surrounding white space is ignored.
#pragma once

#include "base/error.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace gorv::server {

using TokenDigest = std::array<unsigned char, 32>;

class TokenStore {
 public:
  enum class Status { kUnknown, kEnabled, kDisabled };
  struct Match {
    Status status = Status::kUnknown;
    // Who the token belongs to: its digest as 64 hex characters (never the token itself).
    std::string owner;
  };

  // Parses the text of a tokens file; fails on a line that holds white space inside a token.
  static base::Result<TokenStore> parse(std::string_view text);
  // Reads and parses a tokens file.
  static base::Result<TokenStore> load(const std::string& path);
  // Tokens from an environment variable: separated by commas or white space; "!" disables.
  static base::Result<TokenStore> from_list(std::string_view list);

  // Adds the tokens of another store (a token listed twice takes the later status).
  void merge(const TokenStore& other);

  // Looks a presented token up; every stored digest is compared, whatever matches.
  Match check(std::string_view token) const;
  // Whether the owner (a Match::owner) is still listed and enabled.
  bool owner_enabled(std::string_view owner) const;
  std::size_t size() const { return entries_.size(); }
  std::size_t enabled() const;

 private:
  struct Entry {
    TokenDigest digest;
    bool disabled;
  };
  base::Error add(std::string_view token, bool disabled);
  std::vector<Entry> entries_;
};

TokenDigest token_digest(std::string_view token);

}  // namespace gorv::server
