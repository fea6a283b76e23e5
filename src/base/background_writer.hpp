// A writer that never blocks its caller: pieces go into a bounded queue and a thread of the
// writer's own does the blocking writes. Console output goes through it so that a stalled
// terminal or a full pipe nobody reads never holds up the event loop.
//
//   * write(): queued in order; once the queued bytes would pass the bound, pieces are dropped
//     and a note "[... N lines dropped]" takes their place in the output.
//   * write_snapshot(): a whole screen; it replaces any snapshot still queued, so a slow terminal
//     only ever gets the newest one and the queue does not grow.
#pragma once

#include "base/io.hpp"
#include "base/text.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace gorv::base {

class BackgroundWriter final : public Writer {
 public:
  struct Options {
    // Bound on the bytes of queued plain writes (a snapshot is always accepted).
    std::size_t max_queued_bytes = 1 << 20;
    // How long destruction waits for the queue to drain before leaving the thread behind.
    Duration close_timeout = std::chrono::seconds(2);
  };

  explicit BackgroundWriter(std::unique_ptr<Writer> inner) : BackgroundWriter(std::move(inner), Options{}) {}
  BackgroundWriter(std::unique_ptr<Writer> inner, Options opts);
  // Waits up to close_timeout for what is queued to be written. A thread still blocked after
  // that is detached; it owns the inner writer and ends with the process.
  ~BackgroundWriter() override;
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Both return at once; errors of the inner writer are not reported back.
  Error write(std::string_view data) override;
  Error write_snapshot(std::string_view data) override;
  int native_handle() const override { return fd_; }

  // Waits until everything queued so far has been written; false when timeout passed first.
  bool flush(Duration timeout);
  // Plain writes dropped so far because the queue was full.
  std::uint64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int fd_;
  Duration close_timeout_;
};

}  // namespace gorv::base
