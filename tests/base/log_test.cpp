/*
 * Checks the logger: level names with offsets and their parsing, including overflow, the line
 * format with quoting and the level threshold, and a default Logger that writes nothing.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

namespace gorv::base {
namespace {

using namespace std::chrono_literals;

TEST(Log, LevelNamesAndParsing) {
  EXPECT_EQ(level_name(level::kDebug), "DEBUG");
  EXPECT_EQ(level_name(level::kWarn), "WARN");
  // Levels are integers: debug -4, info 0, warn 4, error 8. A level between them takes the name of
  // the nearest named level below it plus the offset: kError - 1 is 7, which gives "WARN+3", and
  // -6 is below debug, so it gives "DEBUG-2".
  EXPECT_EQ(level_name(level::kDebug + 2), "DEBUG+2");
  EXPECT_EQ(level_name(level::kError - 1), "WARN+3");
  EXPECT_EQ(level_name(level::kError + 4), "ERROR+4");
  EXPECT_EQ(level_name(-6), "DEBUG-2");

  const struct {
    const char* in;
    std::optional<int> want;
  } cases[] = {
      {"debug", -4}, {"INFO", 0},         {"Warn", 4},          {"error", 8},        {"debug+2", -2},
      {"error-4", 4}, {"verbose", {}},    {"warn+", {}},        {"", {}},            {"info+-2", {}},
      {"info++2", {}}, {"info+2x", {}},   {"warn-0", 4},
      // Offsets that would carry the level outside an int are refused, not wrapped around.
      {"warn+2147483643", 2147483647}, {"warn+2147483644", {}}, {"debug-2147483644", -2147483647 - 1},
      {"debug-2147483645", {}}, {"info+99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_level(c.in), c.want) << c.in;
}

// TZ is set to UTC so the timestamp ends in "Z" whatever the machine's zone is. The fixed clock
// makes the milliseconds predictable. The info line falls below the kWarn threshold and is
// dropped.
TEST(Log, LineFormQuotingAndThreshold) {
  setenv("TZ", "UTC", 1);
  tzset();
  StringWriter out;
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1765807509)) + 123ms;
  Logger log(&out, level::kWarn, [t] { return t; });
  log.info("hidden");
  log.warn("disconnected", {{"err", make_error("connection to server lost")}, {"retry_in", Duration(1200ms)}});
  log.log(level::kDebug + 10, "k=v", {{"empty", ""}, {"plain", "localhost:3000"}, {"ctl", "a\x1b"}, {"q", "\""}});
  // Values are quoted when empty or when they hold '=', a quote mark or a control byte, the
  // message too; a plain host:port stays bare, and the Duration prints as "1.2s".
  EXPECT_EQ(out.str(),
            "time=2025-12-15T14:05:09.123Z level=WARN msg=disconnected err=\"connection to server lost\" "
            "retry_in=1.2s\n"
            "time=2025-12-15T14:05:09.123Z level=WARN+2 msg=\"k=v\" empty=\"\" plain=localhost:3000 "
            "ctl=\"a\\x1b\" q=\"\\\"\"\n");
  unsetenv("TZ");
  tzset();
}

TEST(Log, DefaultLoggerDiscards) {
  Logger log;
  // A default-constructed Logger reports no level as enabled, not even error, and its calls write
  // nothing.
  EXPECT_FALSE(log.enabled(level::kError));
  log.error("nothing happens");
}

}  // namespace
}  // namespace gorv::base
