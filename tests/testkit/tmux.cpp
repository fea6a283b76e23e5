/*
 * Drives a private tmux server through its command-line program. Each call runs one tmux command
 * against a per-test socket with no configuration file, aimed at the session "s" that start()
 * creates, so start() must succeed first. The destructor kills the whole server.
 */
#include "testkit/tmux.hpp"

#include <unistd.h>

#include <thread>

namespace gorv::testkit {

namespace {
constexpr const char* kTmux = "/usr/bin/tmux";
}

// The socket name adds the process id to the tag, so the same tag in two test processes still gets
// two servers.
Tmux::Tmux(const std::string& tag) : socket_("gorv-" + tag + "-" + std::to_string(::getpid())) {}

Tmux::~Tmux() {
  if (available()) run({"kill-server"});
}

bool Tmux::available() { return ::access(kTmux, X_OK) == 0; }

ProcessResult Tmux::run(std::vector<std::string> args) const {
  args.insert(args.begin(), {kTmux, "-L", socket_, "-f", "/dev/null"});
  return testkit::run(args, {.timeout_s = 20});
}

bool Tmux::start(int width, int height, const std::string& command) const {
  return run({"new-session", "-d", "-s", "s", "-x", std::to_string(width), "-y", std::to_string(height), command})
             .status == 0;
}

void Tmux::type(const std::string& text, bool enter) const {
  run({"send-keys", "-t", "s", "-l", text});
  if (enter) run({"send-keys", "-t", "s", "Enter"});
}

std::string Tmux::capture(bool colours) const {
  return run(colours ? std::vector<std::string>{"capture-pane", "-p", "-e", "-t", "s"}
                     : std::vector<std::string>{"capture-pane", "-p", "-t", "s"})
      .out;
}

std::string Tmux::format(const std::string& f) const {
  std::string s = run({"display-message", "-p", "-t", "s", f}).out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that turns true during the final sleep still
  // counts.
  return cond();
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // Each single quote becomes '\'', e.g. it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace gorv::testkit
