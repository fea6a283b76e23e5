/*
 * Turns the encoded last part of a /bin/ request into a plain file name and opens that name inside
 * one folder. bin_file_name decodes and screens the name. open_bin_file opens it relative to a
 * descriptor of the folder and returns the descriptor with the file's size, while Fd closes any
 * descriptor left behind on an early return.
 */
#include "server/files.hpp"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace gorv::server {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string bin_file_name(std::string_view encoded) {
  std::string name;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // A '%' needs two more characters: "a%4" ends one short and gives the empty string.
      if (i + 2 >= encoded.size()) return {};
      const int hi = hex_value(encoded[i + 1]);
      const int lo = hex_value(encoded[i + 2]);
      if (hi < 0 || lo < 0) return {};
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, so "%2F" is refused just like a literal slash.
    if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
    name += c;
  }
  if (name.empty() || name.front() == '.') return {};
  return name;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

base::Result<OpenFile> open_bin_file(const std::string& dir, const std::string& name) {
  using R = base::Result<OpenFile>;
  if (dir.empty() || name.empty()) return R{{}, base::from_errno(ENOENT)};
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return R{{}, base::from_errno(errno)};
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the S_ISREG check below
  // then refuses it.
  Fd f{::openat(d.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  // ELOOP is what O_NOFOLLOW gives for a symbolic link; it is reported as ENOENT, like anything
  // else that is not served.
  if (f.fd < 0) return R{{}, base::from_errno(errno == ELOOP ? ENOENT : errno)};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return R{{}, base::from_errno(errno)};
  if (!S_ISREG(st.st_mode)) return R{{}, base::from_errno(ENOENT)};
  OpenFile out{f.fd, static_cast<std::uint64_t>(st.st_size)};
  // Ownership passes to the caller: the field is cleared so the Fd destructor does not close the
  // returned descriptor.
  f.fd = -1;
  return R{out, {}};
}

}  // namespace gorv::server
