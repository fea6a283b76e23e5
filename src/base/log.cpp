/*
 * Turns integer levels into names and back, and formats records as single key=value lines. log
 * checks the threshold first. It then builds the whole line, passing message, keys and values
 * through log_value. The line goes out in one write call, so concurrent records stay whole.
 */
#include "base/log.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>

namespace gorv::base {

std::string level_name(int lvl) {
  auto name = [](const char* base, int off) {
    // {:+d} always prints a sign: level 6 gives "WARN+2", level -5 gives "DEBUG-1".
    return off == 0 ? std::string(base) : fmt::format("{}{:+d}", base, off);
  };
  if (lvl < level::kInfo) return name("DEBUG", lvl - level::kDebug);
  if (lvl < level::kWarn) return name("INFO", lvl - level::kInfo);
  if (lvl < level::kError) return name("WARN", lvl - level::kWarn);
  return name("ERROR", lvl - level::kError);
}

std::optional<int> parse_level(std::string_view text) {
  std::string_view name = text;
  std::string_view offset;
  // The first '+' or '-' splits the name from the offset, so "info+-2" gets the offset "+-2".
  if (const auto i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    offset = text.substr(i);
  }
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  int lvl;
  if (lower == "debug") {
    lvl = level::kDebug;
  } else if (lower == "info") {
    lvl = level::kInfo;
  } else if (lower == "warn") {
    lvl = level::kWarn;
  } else if (lower == "error") {
    lvl = level::kError;
  } else {
    return std::nullopt;
  }
  if (!offset.empty()) {
    // A sign and at least one digit, nothing else.
    std::string_view digits = offset.substr(1);
    // from_chars would accept a leading '-', so a digit must come first; this refuses "info+-2".
    if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0]))) return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // A level must stay an int; a larger offset is no level at all.
    const std::int64_t sum = std::int64_t{lvl} + (offset[0] == '-' ? -v : v);
    if (sum < std::numeric_limits<int>::min() || sum > std::numeric_limits<int>::max()) return std::nullopt;
    lvl = static_cast<int>(sum);
  }
  return lvl;
}

std::string log_value(std::string_view v) {
  bool plain = !v.empty();
  // The scan stops at the first character that forces quoting; an empty value is always quoted as
  // "".
  for (std::string_view s = v; plain && !s.empty();) {
    const Rune r = decode_rune(s);
    if (!r.valid || r.cp == ' ' || r.cp == '=' || r.cp == '"' || is_space(r.cp) || !is_print(r.cp)) plain = false;
    s.remove_prefix(r.len);
  }
  return plain ? std::string(v) : quote(v);
}

void Logger::log(int lvl, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!enabled(lvl)) return;
  // A clock given at construction replaces the system clock, which gives fixed timestamps.
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::string line = "time=" + rfc3339_millis(now) + " level=" + level_name(lvl) + " msg=" + log_value(msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    line += log_value(a.key);
    line.push_back('=');
    line += log_value(a.value);
  }
  line.push_back('\n');
  (void)out_->write(line);
}

}  // namespace gorv::base
