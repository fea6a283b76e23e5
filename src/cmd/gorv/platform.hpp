// What the self-update needs from the operating system: the names this build reports for itself,
// the running executable's path, symbolic-link resolution and the access-denied condition.
// Everything that differs between operating systems stays in this file and platform.cpp.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace gorv::cmd::platform {

#if defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
inline constexpr std::string_view kExeSuffix = ".exe";
#elif defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
inline constexpr std::string_view kExeSuffix = "";
#else
inline constexpr std::string_view kOS = "linux";
inline constexpr std::string_view kExeSuffix = "";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#else
#error "unknown processor: add its name here"
#endif

// The path of the running executable as the operating system reports it.
base::Result<std::string> executablePath();

// The path with every symbolic link in it resolved (an absolute path).
base::Result<std::string> resolveSymlinks(const std::string& path);

// Whether the error, or one it wraps, is the operating system's "access denied" (EACCES or EPERM).
bool isAccessDenied(const base::Error& err);

// Whether the file descriptor is an interactive terminal.
bool isTerminal(int fd);

}  // namespace gorv::cmd::platform
