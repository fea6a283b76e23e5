// A real terminal for tests: a tmux server of the test's own (its own socket, no user
// configuration) with one session "s", and a polling wait for what the pane shows.
#pragma once

#include "testkit/testkit.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace gorv::testkit {

class Tmux {
 public:
  // tag names the server's socket, so tests running at the same time do not meet.
  explicit Tmux(const std::string& tag);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  static bool available();
  // Runs one tmux command against this server.
  ProcessResult run(std::vector<std::string> args) const;
  // Starts the session "s" of the given size running command (a shell command line).
  bool start(int width, int height, const std::string& command) const;
  // Types text into the pane, then Enter when enter is set.
  void type(const std::string& text, bool enter = true) const;
  // The pane's visible text; with colours, the escape sequences too.
  std::string capture(bool colours = false) const;
  // A tmux format evaluated for the pane ("#{alternate_on}"), without its line feed.
  std::string format(const std::string& f) const;

 private:
  std::string socket_;
};

// Polls cond every 50 ms until it holds or limit has passed; the last answer.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The text in single quotes for /bin/sh.
std::string shell_quote(const std::string& s);

}  // namespace gorv::testkit
