/*
 * Implements two Writer sinks, one pushing bytes to a file descriptor until all are written,
 * retrying on EINTR, and one appending to an in-memory string; each call holds the writer's mutex,
 * so pieces never interleave.
 */
#include "base/io.hpp"

#include <cerrno>
#include <unistd.h>

namespace gorv::base {

Error FdWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return from_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Error StringWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  return Error();
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void StringWriter::clear() {
  std::lock_guard lock(mu_);
  buf_.clear();
}

}  // namespace gorv::base
