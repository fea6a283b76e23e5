/*
 * Shared test helpers. They locate the build and source folders from the environment or the
 * working folder, create temporary folders that are removed with their contents, read and write
 * files, and start programs. spawn builds the child's arguments and environment and wires three
 * fds; run builds on it with pipes and a poll loop that feeds stdin, collects output and kills the
 * child at a deadline. free_port asks the kernel for an unused loopback port.
 */
#include "testkit/testkit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace gorv::testkit {

namespace {
// An empty variable counts as unset.
std::string env_or_cwd(const char* name) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  return std::filesystem::current_path().string();
}
}  // namespace

std::string build_dir() { return env_or_cwd("GORV_BUILD_DIR"); }
std::string source_dir() { return env_or_cwd("GORV_SOURCE_DIR"); }

std::string program(const std::string& name) {
  // Programs are placed in bin/ of the build folder.
  return build_dir() + "/bin/" + name;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "gorv-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX suffix in place, which is why a mutable string buffer is passed
  // and then stored.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again first, in case a test took permissions away.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  // The error_code overloads keep the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened reads as empty, which lets wait_for_text poll a log not yet
  // created.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

int file_mode(const std::string& path) {
  struct stat st {};
  // lstat reports a symlink's own mode, not its target's. The 07777 mask keeps the permission,
  // setuid, setgid and sticky bits; -1 means the path does not exist.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
            int in_fd, int out_fd, int err_fd, const std::string& cwd) {
  // The current environment is copied, then each override is applied: a value sets the variable
  // and nullopt removes it.
  std::map<std::string, std::string> envmap;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) envmap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      envmap[k] = *v;
    } else {
      envmap.erase(k);
    }
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : envmap) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawn takes non-const char* arrays, so the strings are copied into buffers that outlive
  // the call.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 onto 0, 1 and 2 clears close-on-exec on those copies, so they survive exec while the
  // O_CLOEXEC originals close.
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and the default action for SIGINT, SIGTERM and
  // SIGPIPE, so a mask or ignore set in the test process does not leak into it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
  // instead of setting errno.
  const int rc = ::posix_spawn(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these pipe ends out of every other child started meanwhile.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = -1;
  try {
    pid = spawn(argv, opts.env, in_pipe[0], out_pipe[1], err_pipe[1], opts.cwd);
  } catch (...) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw;
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProcessResult res;
  std::string_view to_write = opts.stdin_data;
  // The write end is made non-blocking (next line) so a large stdin cannot stall the loop while
  // the child waits for its own output to be drained. Empty input is closed at once so the child
  // sees end of file.
  int in_fd = in_pipe[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (to_write.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  // Reading ends only when both pipes reach end of file, which works because the child's write
  // ends were closed above.
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(opts.timeout_s);
  bool killed = false;
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // The 100 ms timeout lets the deadline be checked even when nothing happens.
    const int pr = ::poll(fds, static_cast<nfds_t>(n), 100);
    if (pr < 0 && errno != EINTR) break;
    // SIGKILL is sent once at the deadline; the loop then keeps draining until the pipes close.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        // A write may be partial, so the sent prefix is dropped. Any error other than EAGAIN
        // abandons the remaining input.
        const ssize_t w = ::write(in_fd, to_write.data(), to_write.size());
        if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
        if (w < 0 && errno != EAGAIN) to_write = {};
        if (to_write.empty()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      // A read of 0 is end of file, so that pipe is closed and dropped from polling.
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::string& dst = fds[i].fd == out_fd ? res.out : res.err;
      if (r > 0) {
        dst.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  // stdin may still be open if output ended before all input was written.
  if (in_fd >= 0) ::close(in_fd);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A timed-out child killed by SIGKILL (9) gets status 137.
  if (WIFEXITED(wstatus)) {
    res.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    res.status = 128 + WTERMSIG(wstatus);
  }
  return res;
}

// Binding to port 0 lets the kernel pick, and getsockname reads the choice. The socket is closed
// before returning, so the port can be taken again before use; ServerProcess retries for that
// reason.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace gorv::testkit
