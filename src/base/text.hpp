// Text helpers shared by the units: quoting, UTF-8, durations and times of day.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace gorv::base {

using Duration = std::chrono::nanoseconds;

// Decodes one UTF-8 sequence at the start of s. Returns the code point and its length in bytes;
// an invalid or truncated sequence gives {kInvalidRune, 1}. s must not be empty.
inline constexpr char32_t kInvalidRune = 0xFFFD;
struct Rune {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Rune decode_rune(std::string_view s);

// Appends the UTF-8 encoding of cp.
void append_utf8(std::string& out, char32_t cp);

// Whether a code point is printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Control, format, private-use and separator characters other than U+0020 are not.
bool is_print(char32_t cp);
// Whether a code point is white space in the Unicode sense.
bool is_space(char32_t cp);

// The text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t \v, \xHH for
// other control bytes and for bytes that are not valid UTF-8, \uHHHH or \UHHHHHHHH for other
// characters that are not printable. Printable characters, non-ASCII ones too, stand as they are.
std::string quote(std::string_view s);

// A duration in the compact unit form: 0s, 400µs, 250ms, 1.5s, 2m0.25s, 1h0m0s (full precision).
std::string format_duration(Duration d);
// The duration as shown to the user: rounded to the nearest millisecond (half away from zero),
// then in the compact unit form (0s, 1ms, 1.235s, 2m0s).
std::string display_duration(Duration d);

// Local time of day, 24-hour clock: 14:05:09.
std::string time_of_day(std::chrono::system_clock::time_point t);
// Local time with milliseconds and zone offset: 2026-12-15T14:05:09.123+01:00 (Z for UTC).
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

// Removes leading and trailing Unicode white space.
std::string_view trim_space(std::string_view s);

// Makes outside text safe to print on a terminal: every control character (C0 including tab and
// newline, DEL, C1) becomes a visible escape, \x1b for a byte, \u009b for an encoded C1 code
// point. Stray bytes 0x80-0x9F outside any UTF-8 sequence are escaped too, since 8-bit terminals
// read them as C1 controls. Everything else stays as it is.
std::string escape_controls(std::string_view s);

// The text left-justified and filled with blanks to width characters (code points; a byte that
// is not valid UTF-8 counts as one). A longer text is not cut.
std::string pad_right(std::string_view s, std::size_t width);

}  // namespace gorv::base
