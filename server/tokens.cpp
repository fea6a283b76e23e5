/*
 * Keeps the configured client tokens as SHA-256 digests, each with an enabled or disabled flag, in
 * one vector that every operation scans from start to end. parse, load and from_list split text
 * into tokens and pass each one to add, which rejects empty tokens, white space and control
 * characters, and lets a repeated token overwrite the earlier status. merge folds another store in
 * by the same rule. check hashes a presented token and returns its status with the hex digest as
 * owner; owner_enabled later matches that owner string against the stored digests.
 */
#include "server/tokens.hpp"

#include "base/text.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace gorv::server {

namespace {

// The same six characters that isspace accepts in the C locale, tested without consulting any
// locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string hex(const TokenDigest& d) {
  // Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7", so a 32-byte
  // digest gives 64 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

TokenDigest token_digest(std::string_view token) {
  TokenDigest d{};
  // The digest depends only on the token's bytes, so the same token always maps to the same entry;
  // TokenDigest's 32 bytes match SHA-256's output size.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

base::Error TokenStore::add(std::string_view token, bool disabled) {
  if (token.empty()) return base::make_error("empty token");
  for (char c : token) {
    if (is_blank(c)) return base::make_error("white space inside a token");
    // Bytes below 0x20 and DEL are rejected; bytes from 0x80 up pass, because the cast makes them
    // compare as unsigned.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::make_error("control character inside a token");
  }
  const TokenDigest d = token_digest(token);
  // A token already present keeps its place and takes the new status, so "abc" followed by "!abc"
  // leaves one disabled entry.
  for (Entry& e : entries_) {
    if (e.digest == d) {
      e.disabled = disabled;
      return {};
    }
  }
  entries_.push_back(Entry{d, disabled});
  return {};
}

base::Result<TokenStore> TokenStore::parse(std::string_view text) {
  TokenStore store;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // With no newline left, the last line takes the rest of the text; a trailing newline leaves
    // text empty, so no extra empty line is counted.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    // line_no counts every physical line, skipped ones included, so an error points at the real
    // line of the file.
    if (line.empty() || line.front() == '#') continue;
    const bool disabled = line.front() == '!';
    // Space between '!' and the token is allowed: "!  abc" disables abc. A lone "!" trims to empty
    // and add refuses it.
    if (disabled) line = trim(line.substr(1));
    // The line number says where; the line itself is a secret and stays out of the message.
    if (base::Error err = store.add(line, disabled)) return {{}, base::errorf("line {}: {}", line_no, err)};
  }
  return {std::move(store), {}};
}

base::Result<TokenStore> TokenStore::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, base::errorf("read tokens file {}: {}", base::quote(path), base::from_errno(errno))};
  std::ostringstream ss;
  ss << in.rdbuf();
  // The whole file is read into memory before parsing; a parse error keeps its line number and
  // gains the quoted path in front.
  auto [store, err] = parse(ss.str());
  if (err) return {{}, base::errorf("tokens file {}: {}", base::quote(path), err)};
  return {std::move(store), {}};
}

base::Result<TokenStore> TokenStore::from_list(std::string_view list) {
  TokenStore store;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || is_blank(list[i]))) ++i;
    std::size_t j = i;
    while (j < list.size() && list[j] != ',' && !is_blank(list[j])) ++j;
    std::string_view tok = list.substr(i, j - i);
    i = j;
    if (tok.empty()) continue;
    const bool disabled = tok.front() == '!';
    if (disabled) tok.remove_prefix(1);
    // Unlike parse, the error carries no position.
    if (base::Error err = store.add(tok, disabled)) return {{}, err};
  }
  return {std::move(store), {}};
}

void TokenStore::merge(const TokenStore& other) {
  for (const Entry& e : other.entries_) {
    bool found = false;
    for (Entry& mine : entries_) {
      // For a digest both stores hold, the other store's status wins; new digests are appended
      // after the existing entries, in other's order.
      if (mine.digest == e.digest) {
        mine.disabled = e.disabled;
        found = true;
      }
    }
    if (!found) entries_.push_back(e);
  }
}

TokenStore::Match TokenStore::check(std::string_view token) const {
  const TokenDigest d = token_digest(token);
  // Every entry is compared with a constant-time compare, and the loop never stops early.
  const Entry* hit = nullptr;
  for (const Entry& e : entries_) {
    // Digests are unique within a store, because add and merge never append a duplicate, so at
    // most one entry can match.
    if (CRYPTO_memcmp(e.digest.data(), d.data(), d.size()) == 0) hit = &e;
  }
  // An unmatched token, an empty one included, gives the default Match: kUnknown with an empty
  // owner.
  if (hit == nullptr) return {};
  return Match{hit->disabled ? Status::kDisabled : Status::kEnabled, hex(d)};
}

bool TokenStore::owner_enabled(std::string_view owner) const {
  for (const Entry& e : entries_) {
    // Each entry's digest is hex-encoded on every call and compared with owner, so only a string
    // in the lowercase form that check produces can match.
    if (!e.disabled && hex(e.digest) == owner) return true;
  }
  return false;
}

std::size_t TokenStore::enabled() const {
  std::size_t n = 0;
  // size() counts disabled entries too; this counts only enabled ones.
  for (const Entry& e : entries_) n += e.disabled ? 0 : 1;
  return n;
}

}  // namespace gorv::server
