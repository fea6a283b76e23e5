/*
 * Checks the text helpers in base/text.hpp by comparing each function's output with an expected
 * text. The functions covered are quoting, the two duration formats, local timestamps,
 * Unicode-aware trimming, escaping of control characters, and padding that counts characters
 * rather than bytes.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace gorv::base {
namespace {

using namespace std::chrono_literals;

TEST(Text, Quote) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"-help", R"("-help")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"\x1b[2J\x7f", R"("\x1b[2J\x7f")"},
      {std::string("\0", 1), R"("\x00")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                 // truncated sequence
      {"\xc2\x85", R"("\u0085")"},          // C1 control
      {"\xc2\xa0", R"("\u00a0")"},          // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},      // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},      // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Text, DurationForms) {
  const struct {
    Duration in;
    // full is format_duration at full precision and shown is display_duration, which rounds half
    // up to whole milliseconds. For example, 400us gives "0s", 500us gives "1ms", 1234500us gives
    // "1.235s" and 999999999ns gives "1s".
    std::string full, shown;
  } cases[] = {
      {0ns, "0s", "0s"},
      {400us, "400\xc2\xb5s", "0s"},
      {500us, "500\xc2\xb5s", "1ms"},
      {250ms, "250ms", "250ms"},
      {12345600ns, "12.3456ms", "12ms"},
      {1500ms, "1.5s", "1.5s"},
      {1234500us, "1.2345s", "1.235s"},
      {2min, "2m0s", "2m0s"},
      {120250ms, "2m0.25s", "2m0.25s"},
      {1h, "1h0m0s", "1h0m0s"},
      {61s, "1m1s", "1m1s"},
      {-1500ms, "-1.5s", "-1.5s"},
      {999999999ns, "999.999999ms", "1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(c.in), c.full) << c.full;
    EXPECT_EQ(display_duration(c.in), c.shown) << c.full;
  }
}

// Both functions use the local zone from TZ. POSIX TZ offsets have the opposite sign, so
// "XYZ-01:30" moves the clock forward by 1h30m and gives the suffix "+01:30".
TEST(Text, TimeOfDayAndTimestampForm) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1765807509)) + 7ms;  // 2025-12-15 14:05:09 UTC
  EXPECT_EQ(time_of_day(t), "14:05:09");
  EXPECT_EQ(rfc3339_millis(t), "2025-12-15T14:05:09.007Z");
  setenv("TZ", "XYZ-01:30", 1);
  tzset();
  EXPECT_EQ(rfc3339_millis(t), "2025-12-15T15:35:09.007+01:30");
  unsetenv("TZ");
  tzset();
}

TEST(Text, TrimSpace) {
  EXPECT_EQ(trim_space("  v1.2.3\t\n"), "v1.2.3");
  // Multi-byte whitespace characters at either end are trimmed too, while a space inside the text
  // is kept.
  EXPECT_EQ(trim_space("\xe3\x80\x80x\xc2\xa0"), "x");
  EXPECT_EQ(trim_space("   "), "");
  EXPECT_EQ(trim_space("a b"), "a b");
}

TEST(Text, EscapeControls) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"/index.html?q=caf\xc3\xa9", "/index.html?q=caf\xc3\xa9"},  // printable text, UTF-8 included, unchanged
      {"\x1b]0;pwned\x07/x\x1b[2J", R"(\x1b]0;pwned\x07/x\x1b[2J)"},
      {"a\tb\r\nc", R"(a\x09b\x0d\x0ac)"},
      {std::string("nul\0del\x7f", 8), R"(nul\x00del\x7f)"},
      {"\xc2\x9b" "31m", R"(\u009b31m)"},  // encoded C1 CSI
      {"\xc2\x85", R"(\u0085)"},
      {"\x9b" "2J", R"(\x9b2J)"},          // stray C1 byte
      {"\xff\xc3", "\xff\xc3"},             // other invalid bytes are not controls
      {"\xc2\xa0", "\xc2\xa0"},             // no-break space is not a control
      {R"(back\slash)", R"(back\slash)"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.want) << quote(c.in);
}

// pad_right counts characters, not bytes. A multi-byte character counts as one, and so does an
// invalid byte such as 0xff. A text already at least as long as the width is returned uncut.
TEST(Text, PadRightCountsCharacters) {
  EXPECT_EQ(pad_right("GET", 7), "GET    ");
  EXPECT_EQ(pad_right("stream", 7), "stream ");
  EXPECT_EQ(pad_right("OPTIONSX", 7), "OPTIONSX");  // never cut
  EXPECT_EQ(pad_right("caf\xc3\xa9", 6), "caf\xc3\xa9  ");
  EXPECT_EQ(pad_right("\xe6\x97\xa5", 3), "\xe6\x97\xa5  ");
  EXPECT_EQ(pad_right("a\xff", 3), "a\xff ");
  EXPECT_EQ(pad_right("", 2), "  ");
}

}  // namespace
}  // namespace gorv::base
