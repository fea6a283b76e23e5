// A helper program run in the background for the length of a test (a proxy, a WebSocket
// server), with its output collected in a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gorv::testkit {

class BackgroundProcess {
 public:
  // Starts argv[0] (a path) with the environment of this process changed by env; its standard
  // output and standard error go to log_path.
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& log_path,
                    const std::map<std::string, std::optional<std::string>>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL after a grace period; waits for the process.
  void stop();
  // Sends a signal and returns at once.
  void signal(int sig);
  // Waits up to timeout_s for the process to end by itself: its exit status (128 + the signal
  // number when a signal ended it), or -1 while it still runs.
  int wait_exit(double timeout_s);
  // Everything it has written so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

// Waits until something accepts TCP connections on 127.0.0.1:port; false after timeout_s.
bool wait_for_port(std::uint16_t port, double timeout_s = 10);

// Waits until the file holds `text`; false after timeout_s.
bool wait_for_text(const std::string& path, const std::string& text, double timeout_s = 10);

}  // namespace gorv::testkit
