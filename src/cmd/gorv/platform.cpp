/*
 * Wraps the Linux system calls the update command needs. The running executable's path is read
 * from the /proc/self/exe link, and symbolic links are resolved with realpath. Errors keep their
 * errno, which lets isAccessDenied test for EACCES or EPERM.
 */
#include "cmd/gorv/platform.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace gorv::cmd::platform {

base::Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return {{}, base::errorf("readlink /proc/self/exe: {}", base::from_errno(errno))};
  // readlink does not say when it cuts a name short, so a result that fills the whole PATH_MAX
  // buffer is treated as too long and reported as ENAMETOOLONG.
  if (static_cast<std::size_t>(n) >= buf.size()) {
    return {{}, base::errorf("readlink /proc/self/exe: {}", base::from_errno(ENAMETOOLONG))};
  }
  buf.resize(static_cast<std::size_t>(n));
  return {buf, {}};
}

base::Result<std::string> resolveSymlinks(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return {{}, base::errorf("realpath {}: {}", path, base::from_errno(errno))};
  return {std::string(resolved.get()), {}};
}

bool isAccessDenied(const base::Error& err) { return base::has_errno(err, EACCES) || base::has_errno(err, EPERM); }

bool isTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

}  // namespace gorv::cmd::platform
