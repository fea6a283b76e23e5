// Helpers for the display tests: a writer that keeps every write apart, a fixed clock, and a
// way to reach the display's private state.
#pragma once

#include "base/io.hpp"
#include "client/output.hpp"

#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace gorv::client {

struct outputTestAccess {
  static void redraw(output& o) {
    std::lock_guard lock(o.mu);
    o.redrawTerminalLocked();
  }
  static std::deque<std::string> requests(output& o) {
    std::lock_guard lock(o.mu);
    return o.requests;
  }
};

namespace testing_display {

// Every write kept as its own entry, so tests see how output was split into writes.
class RecordingWriter final : public base::Writer {
 public:
  base::Error write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string all() const {
    std::string s;
    for (const auto& w : writes()) s += w;
    return s;
  }
  std::string last() const {
    auto w = writes();
    return w.empty() ? std::string() : w.back();
  }
  void clear() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// 14:05:09 UTC; the tests run with TZ=UTC.
inline std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1765807509));
}
inline void useUTC() {
  setenv("TZ", "UTC", 1);
  tzset();
}

// The text a person sees: escape sequences of the form ESC [ ... letter removed.
inline std::string visible(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The lines of a frame (split at newlines).
inline std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

}  // namespace testing_display
}  // namespace gorv::client
