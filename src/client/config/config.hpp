// The configuration file: the client token and, optionally, the tunnel server, kept between runs
// in a small YAML file (by default $XDG_CONFIG_HOME/gorv/config.yaml or
// ~/.config/gorv/config.yaml).
//
// Saves are atomic (a temporary file in the same directory renamed over the target) and
// private: the file is always 0600; a directory that Save creates, and the program's own
// configuration directory, are 0700. An existing directory that the user named elsewhere keeps
// its mode.
#pragma once

#include "base/error.hpp"

#include <string>

namespace gorv::client::config {

// The configuration record. An empty field is left out of the file.
struct File {
  std::string Server;
  std::string Token;

  bool operator==(const File&) const = default;
};

// The default location of the file; fails only when neither XDG_CONFIG_HOME nor the home
// directory is known.
base::Result<std::string> DefaultPath();

// Reads the file at path. A file that does not exist gives an empty record and no error; one
// that is not acceptable YAML fails with "config: parse <path>: ...".
base::Result<File> Load(const std::string& path);

// Replaces the file at path with the record (other keys the old file held are not kept).
// After a failure the old file is unchanged and no temporary file is left behind.
base::Error Save(const std::string& path, const File& file);

}  // namespace gorv::client::config
