// The download's progress on an interactive standard error: one line redrawn in place with "\r"
// (no other control sequences, so it also works on simple terminals) and blanked out at the end,
// so that nothing of it stays behind on the screen.
#pragma once

#include "base/io.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace gorv::cmd {

// "Downloaded 1.5 MiB of 3.0 MiB (50%)" when the length is known, else "Downloaded 1.5 MiB".
std::string progressText(std::uint64_t done, std::optional<std::uint64_t> total);

class DownloadProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // term null: no progress at all (standard error is not a terminal).
  DownloadProgress(base::Writer* term, std::optional<std::uint64_t> total) : term_(term), total_(total) {}
  ~DownloadProgress() { clear(); }
  DownloadProgress(const DownloadProgress&) = delete;
  DownloadProgress& operator=(const DownloadProgress&) = delete;

  // Counts n more bytes. The line is redrawn when its percentage changes, otherwise at most
  // every 100 ms.
  void add(std::uint64_t n, Clock::time_point now = Clock::now());

  // Blanks the line out and returns the cursor to its start; safe to call more than once.
  void clear();

 private:
  base::Writer* term_;
  std::optional<std::uint64_t> total_;
  std::uint64_t done_ = 0;
  std::size_t shown_ = 0;  // length of the line on screen, 0 when there is none
  std::optional<std::uint64_t> shown_percent_;
  Clock::time_point drawn_at_{};
};

}  // namespace gorv::cmd
