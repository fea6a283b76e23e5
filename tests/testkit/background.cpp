/*
 * Runs helper programs in the background for a test and polls for conditions with deadlines. The
 * constructor opens /dev/null as stdin and a log file for output, hands them to spawn, then closes
 * its own copies. pid_ holds the child until it is reaped and is -1 after; running, stop and
 * wait_exit each reap through waitpid and reset pid_, so later calls return at once. wait_for_port
 * and wait_for_text retry every 20 ms until true or the deadline passes.
 */
#include "testkit/background.hpp"

#include "testkit/testkit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>


namespace gorv::testkit {

namespace {
using Clock = std::chrono::steady_clock;

// Turns fractional seconds into a steady-clock deadline; for example, after(0.5) is 500 ms from
// now.
Clock::time_point after(double s) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}
}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& log_path,
                                     const std::map<std::string, std::optional<std::string>>& env)
    : log_path_(log_path) {
  const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Output and error share this one fd; O_APPEND keeps their writes, and those of earlier runs,
  // from overwriting each other.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (in_fd < 0 || log_fd < 0) {
    if (in_fd >= 0) ::close(in_fd);
    if (log_fd >= 0) ::close(log_fd);
    throw std::runtime_error("open " + log_path + ": " + std::strerror(errno));
  }
  // The parent's copies are closed whether spawn succeeds or throws, since the child holds its own
  // duplicates.
  try {
    pid_ = spawn(argv, env, in_fd, log_fd, log_fd);
  } catch (...) {
    ::close(in_fd);
    ::close(log_fd);
    throw;
  }
  ::close(in_fd);
  ::close(log_fd);
}

BackgroundProcess::~BackgroundProcess() { stop(); }

// WNOHANG makes waitpid return 0 while the child lives. A waitpid error also counts as running
// here.
bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The child gets a 3 second grace period after SIGTERM, polled every 10 ms. A waitpid error
  // other than EINTR is taken to mean the child is already gone.
  const auto deadline = after(3);
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  // A blocking wait after SIGKILL, retried on EINTR, so no zombie is left behind.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void BackgroundProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

// For example, a child ended by SIGTERM (15) gives 143. -1 is also returned once the child has
// already been reaped.
int BackgroundProcess::wait_exit(double timeout_s) {
  if (pid_ <= 0) return -1;
  const auto deadline = after(timeout_s);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string BackgroundProcess::log() const { return read_file(log_path_); }

bool wait_for_port(std::uint16_t port, double timeout_s) {
  const auto deadline = after(timeout_s);
  while (Clock::now() < deadline) {
    // A fresh socket is used for each attempt and closed at once, so the listener sees only a
    // connect followed by a close.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool wait_for_text(const std::string& path, const std::string& text, double timeout_s) {
  const auto deadline = after(timeout_s);
  while (Clock::now() < deadline) {
    // The whole file is reread each time, so text split across several writes is still found.
    if (read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace gorv::testkit
