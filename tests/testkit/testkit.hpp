// Helpers shared by the tests: temporary folders, child processes, free loopback ports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gorv::testkit {

// The build folder (for built programs) and the source folder, from the environment that CTest
// sets, falling back to the current directory.
std::string build_dir();
std::string source_dir();
// Path of a program built by this project, e.g. program("gorv").
std::string program(const std::string& name);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
// The file's permission bits (mode & 07777), or -1 when it does not exist.
int file_mode(const std::string& path);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_data;
  std::string cwd;
  double timeout_s = 60;  // the child is killed after this long
};

// Runs a program to completion, feeding stdin_data and collecting both output streams.
ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Starts argv[0] (a path) with this process's environment changed by env, in cwd when it is not
// empty, with standard input, output and error on the given descriptors (which stay open here),
// SIGINT, SIGTERM and SIGPIPE at their defaults and no signal blocked. Throws when it cannot.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
            int in_fd, int out_fd, int err_fd, const std::string& cwd = {});

// A loopback TCP port that was free a moment ago.
std::uint16_t free_port();

}  // namespace gorv::testkit
