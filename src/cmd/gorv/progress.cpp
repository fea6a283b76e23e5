/*
 * Builds the download progress text, with binary size units and a percentage capped at 100.
 * DownloadProgress redraws that text as one line on the terminal writer as bytes are counted. It
 * remembers the longest line shown, so that later shorter lines and the final clear cover it
 * completely.
 */
#include "cmd/gorv/progress.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace gorv::cmd {

namespace {

// Example: 1536 bytes gives 1.5 and prints "1.5 KiB". Sizes beyond the TiB range stay in TiB
// rather than running past the table.
std::string size_text(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  std::size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::optional<std::uint64_t> percent_of(std::uint64_t done, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  // done * 100 cannot overflow for any real file; the cap covers a server that sends too much.
  return std::min<std::uint64_t>(100, done * 100 / *total);
}

}  // namespace

std::string progressText(std::uint64_t done, std::optional<std::uint64_t> total) {
  const auto percent = percent_of(done, total);
  if (!percent) return "Downloaded " + size_text(done);
  return fmt::format("Downloaded {} of {} ({}%)", size_text(done), size_text(*total), *percent);
}

void DownloadProgress::add(std::uint64_t n, Clock::time_point now) {
  done_ += n;
  if (term_ == nullptr) return;
  const auto percent = percent_of(done_, total_);
  const bool changed = percent && percent != shown_percent_;
  // A redraw is skipped only when a line is already shown, the percentage is unchanged and less
  // than 100 ms have passed, so the first call always draws. With an unknown total the percent is
  // empty, so only the time limit applies.
  if (shown_ > 0 && !changed && now - drawn_at_ < std::chrono::milliseconds(100)) return;
  std::string line = progressText(done_, total_);
  const std::size_t len = line.size();
  // Blanks cover what is left of a longer earlier line.
  if (len < shown_) line.append(shown_ - len, ' ');
  (void)term_->write("\r" + line);
  shown_ = std::max(shown_, len);
  shown_percent_ = percent;
  drawn_at_ = now;
}

void DownloadProgress::clear() {
  if (term_ == nullptr || shown_ == 0) return;
  (void)term_->write("\r" + std::string(shown_, ' ') + "\r");
  shown_ = 0;
  shown_percent_.reset();
}

}  // namespace gorv::cmd
