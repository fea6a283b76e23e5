// The console display of a tunnel run: status, public URL, local target, the update notice and
// the ten newest request rows.
//
// Two modes, chosen afresh on every call: on an interactive terminal a full-screen dashboard on
// the alternate screen, redrawn in place (each frame built in memory and handed over in one
// write); anywhere else plain timestamped lines. Every text that comes from outside (request
// and status lines, the public URL, versions, error messages) has its control characters
// escaped before it is shown, so a request path cannot drive the user's terminal.
//
// In the program the writer is a base::BackgroundWriter over standard output: the display may
// fall behind a stalled terminal, but its callers (stream tasks on the event loop) never wait.
#pragma once

#include "base/background_writer.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace gorv::client {

// Whether w is an interactive terminal that may receive escape sequences: not when NO_COLOR is
// set to a non-empty value, not when TERM is "dumb", not when w has no file handle or its
// status cannot be read; otherwise when the handle is a character device.
bool IsTerminal(const base::Writer& w);

// A non-blocking writer over a file descriptor for the display (see above).
std::unique_ptr<base::BackgroundWriter> consoleWriter(int fd);

class output {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // localTarget is shown as given (the caller puts "http://" in front where needed). now may be
  // empty for the system clock; isTerm, when given, replaces the terminal test.
  output(base::Writer& w, std::string localTarget, std::string clientVersion, Clock now = {},
         std::optional<bool> isTerm = std::nullopt);
  output(const output&) = delete;
  output& operator=(const output&) = delete;

  // The tunnel is about to dial addr.
  void setConnecting(std::string_view addr);
  // The tunnel is registered under publicURL.
  void setOnline(std::string_view publicURL, std::string_view localTarget);
  // The tunnel was lost (err) and the next attempt follows after delay.
  void setReconnecting(const base::Error& err, base::Duration delay);
  // The tunnel has stopped for good; err may be empty.
  void setOffline(const base::Error& err);
  // The newest release the server knows of.
  void setLatestVersion(std::string_view version);
  // Gives the terminal back (leaves the alternate screen, shows the cursor) when a dashboard
  // was drawn. A later terminal-mode call draws it again.
  void close();

  // One finished connection: its first request line, first status line and whole duration.
  void printRequest(std::string_view requestLine, std::string_view statusLine, base::Duration d);
  // A short message from the stream handling, e.g. an unreachable local service.
  template <class... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) {
    printMessage(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  friend struct outputTestAccess;

  bool isTerminal() const;
  std::string timeOfDay() const;
  // Draws the dashboard once; mu must be held.
  void redrawTerminalLocked();
  void printMessage(std::string message);
  void recordLocked(std::string row);

  std::mutex mu;
  base::Writer& w;
  Clock now;
  std::string status;
  std::string statusMsg;
  std::string publicURL;
  std::string localTarget;
  std::string clientVersion;
  std::string latestVersion;
  std::deque<std::string> requests;  // newest first, at most kMaxRows
  bool hasBanner = false;
  bool altScreen = false;
  std::optional<bool> isTerm;
  std::string frame;  // reused between redraws

 public:
  static constexpr std::size_t kMaxRows = 10;
};

}  // namespace gorv::client
