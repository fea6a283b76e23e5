// The structured diagnostic logger: one key=value line per record on a Writer (standard error
// in the program):
//
//   time=2026-12-15T14:05:09.123+01:00 level=WARN msg=disconnected err="connection to server lost" retry_in=1.2s
//
// Levels are integers: debug -4, info 0, warn 4, error 8; records below the threshold are
// dropped before anything is formatted.
#pragma once

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/text.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gorv::base {

namespace level {
inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;
}  // namespace level

// "DEBUG", "INFO", "WARN", "ERROR", with an offset where the level lies between them
// ("WARN+2", "DEBUG-1").
std::string level_name(int lvl);
// Parses a level name in any letter case, optionally followed by a signed offset
// ("info", "DEBUG+2", "error-4"); nothing for anything else.
std::optional<int> parse_level(std::string_view text);

// One attribute of a record, its value already in text form.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e ? e.message() : "<nil>") {}
  Attr(std::string k, Duration d) : key(std::move(k)), value(format_duration(d)) {}
  Attr(std::string k, std::int64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
};

// Writes the value as it stands, or in double quotes with escapes when it is empty or holds a
// blank, '=', '"', a control or non-printable character, a Unicode space or invalid UTF-8.
std::string log_value(std::string_view v);

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A logger that discards everything.
  Logger() = default;
  Logger(Writer* out, int threshold, Clock clock = nullptr)
      : out_(out), threshold_(threshold), clock_(std::move(clock)) {}

  bool enabled(int lvl) const { return out_ != nullptr && lvl >= threshold_; }

  void log(int lvl, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(level::kDebug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(level::kInfo, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(level::kWarn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(level::kError, msg, attrs); }

 private:
  Writer* out_ = nullptr;
  int threshold_ = level::kWarn;
  Clock clock_;
};

// Loggers are shared by the tasks of a run; nullptr means "no logger" where one is optional.
using LoggerPtr = std::shared_ptr<const Logger>;

}  // namespace gorv::base
