// What the whole program shares: its version text and the built-in default tunnel server.
#pragma once

#include <string>
#include <string_view>

namespace gorv::cmd {

// The program's version, resolved from the build's stamped text on first use (main makes that
// its first step) and read-only afterwards.
const std::string& programVersion();

// The tunnel server used when neither a flag, the environment nor the configuration file names
// one (a build setting).
std::string_view defaultServer();

}  // namespace gorv::cmd
