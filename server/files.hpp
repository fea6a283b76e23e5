// The files of --bin-dir, served at /bin/NAME: NAME is one plain file name inside that folder,
// never a path, a dot file or a symbolic link, so nothing outside the folder is ever served.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace gorv::server {

// The file name a /bin/ request asks for, percent-decoded; empty when it is not a plain name.
std::string bin_file_name(std::string_view encoded);

// Opens dir/name for reading when it is a regular file (no symbolic link is followed); gives
// the descriptor and its size, or an error (ENOENT for anything that is not served).
struct OpenFile {
  int fd = -1;
  std::uint64_t size = 0;
};
base::Result<OpenFile> open_bin_file(const std::string& dir, const std::string& name);

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd();
};

}  // namespace gorv::server
