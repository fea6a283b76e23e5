/*
 * Provides UTF-8 decoding and encoding, code point classes, quoting, and duration and time
 * formatting. decode_rune is the shared primitive: quote, trim_space, escape_controls and
 * pad_right step through text one sequence at a time with it, and an invalid byte always advances
 * exactly one byte. is_print and is_space classify code points from two fixed tables, and quote
 * chooses its escapes with them. display_duration rounds to milliseconds and then hands off to
 * format_duration.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>

namespace gorv::base {

// Lead bytes 0x80-0xC1 and those above 0xF4 never start a valid sequence and are refused at once.
Rune decode_rune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidRune, 1, false};
  }
  // A truncated sequence advances a single byte, so the caller resumes on the next byte.
  if (s.size() < need) return {kInvalidRune, 1, false};
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kInvalidRune, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates: E0 80 80 decodes to 0, below the
  // minimum 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalidRune, 1, false};
  return {cp, need, true};
}

// Picks one to four bytes by magnitude; U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

struct Range {
  char32_t lo, hi;
};

// Code points that are not printable: controls (Cc), format characters (Cf), separators other
// than U+0020 (Zs, Zl, Zp), private use (Co) and noncharacters. Unassigned code points are
// treated as printable; the table is small on purpose.
constexpr Range kNotPrint[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

constexpr char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of hex digits, most significant first and zero-padded: 0x1b with
// 2 digits gives "1b".
void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

bool is_print(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return true;
  // Noncharacters at the end of every plane.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  // upper_bound finds the first range starting above cp, so only the range before it can hold cp;
  // this needs the table sorted by lo and without overlaps. For U+00A0 the previous range is
  // {0x7F, 0xA0}, and 0xA0 is not above its hi, so the result is not printable.
  const auto it = std::upper_bound(std::begin(kNotPrint), std::end(kNotPrint), cp,
                                   [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == std::begin(kNotPrint)) return true;
  return cp > std::prev(it)->hi;
}

bool is_space(char32_t cp) { return std::find(std::begin(kSpaces), std::end(kSpaces), cp) != std::end(kSpaces); }

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const Rune r = decode_rune(s);
    // Invalid bytes are escaped singly: a C3 byte followed by 'a' becomes \xc3a.
    if (!r.valid) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const char32_t c = r.cp;
    // Tested before is_print, since both characters are printable and would otherwise pass
    // unescaped.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (is_print(c)) {
      out.append(s.substr(0, r.len));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            append_hex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            append_hex(out, c, 4);
          } else {
            out += "\\U";
            append_hex(out, c, 8);
          }
      }
    }
    s.remove_prefix(r.len);
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v / 10^prec with its fraction, trailing zeros (and a bare point) dropped.
void append_frac(std::string& out, std::uint64_t v, int prec) {
  // div is 10^prec; callers pass 3, 6 or 9.
  std::uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  out += std::to_string(v / div);
  std::uint64_t frac = v % div;
  if (frac == 0) return;
  // The fraction is zero-padded to prec places before trailing zeros go: v=1500, prec=3 gives "1",
  // then "500" trimmed to "5", so "1.5".
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out.push_back('.');
  out += digits;
}

}  // namespace

std::string format_duration(Duration d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Work on the magnitude as unsigned so that the most negative value is handled too.
  const bool neg = ns < 0;
  // Two's-complement negation in unsigned arithmetic: the most negative count yields 2^63, which a
  // signed negation could not hold.
  const std::uint64_t u = neg ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  if (neg) out.push_back('-');
  // The unit follows the magnitude: 400000 ns gives 400 with no fraction, so "400µs".
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    append_frac(out, u, 3);
    out += "\xC2\xB5s";  // µs
  } else if (u < 1000000000) {
    append_frac(out, u, 6);
    out += "ms";
  } else {
    // From one second up, hours and minutes are split off and seconds keep nanosecond precision:
    // 90.5 s gives "1m30.5s", 3600 s gives "1h0m0s".
    const std::uint64_t hours = u / 3600000000000ULL;
    const std::uint64_t rest = u % 3600000000000ULL;
    const std::uint64_t mins = rest / 60000000000ULL;
    const std::uint64_t secs_ns = rest % 60000000000ULL;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
    append_frac(out, secs_ns, 9);
    out += "s";
  }
  return out;
}

std::string display_duration(Duration d) {
  const std::int64_t ns = d.count();
  // Division truncates toward zero, so the remainder has the sign of ns and each sign rounds away
  // from zero on its own: -1500000 ns gives -1 and remainder -500000, so "-2ms".
  const std::int64_t ms = ns / 1000000;
  std::int64_t rem = ns % 1000000;
  std::int64_t rounded = ms;
  if (rem >= 500000) ++rounded;
  if (rem <= -500000) --rounded;
  return format_duration(std::chrono::milliseconds(rounded));
}

std::string time_of_day(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Uses the local time zone through the reentrant localtime_r.
  localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string rfc3339_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ms_total / 1000;
  std::int64_t ms = ms_total % 1000;
  // Before the epoch the remainder is negative, so one second is borrowed to keep ms in 0-999: a
  // total of -1 ms gives secs -1, ms 999.
  if (ms < 0) ms += 1000, secs -= 1;
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  // tm_gmtoff is the offset east of UTC in seconds: -16200 prints "-04:30".
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

std::string_view trim_space(std::string_view s) {
  // The leading loop stops at the first invalid byte, so invalid UTF-8 is never trimmed.
  while (!s.empty()) {
    const Rune r = decode_rune(s);
    if (!r.valid || !is_space(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 sequence.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The step back covers at most three continuation bytes. Trimming stops unless the bytes from
    // start decode as one space sequence reaching exactly the end.
    const Rune r = decode_rune(s.substr(start));
    if (!r.valid || r.len != s.size() - start || !is_space(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    // Bytes 0x80-0x9F are tested before decoding, so a lone continuation byte is escaped. A lead
    // byte with bad followers decodes as invalid and is copied as one byte.
    if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F)) {
      // A C0 control, DEL, or a stray continuation byte in the C1 range.
      out += "\\x";
      append_hex(out, b, 2);
      s.remove_prefix(1);
      continue;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      s.remove_prefix(1);
      continue;
    }
    const Rune r = decode_rune(s);
    if (r.valid && r.cp >= 0x80 && r.cp <= 0x9F) {
      out += "\\u";
      append_hex(out, r.cp, 4);
    } else {
      out.append(s.substr(0, r.len));
    }
    s.remove_prefix(r.len);
  }
  return out;
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::size_t chars = 0;
  // Counting stops at width, and each decode step counts as one character: padding "é" to 3 adds
  // two blanks.
  for (std::string_view rest = s; !rest.empty() && chars < width; ++chars) rest.remove_prefix(decode_rune(rest).len);
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace gorv::base
