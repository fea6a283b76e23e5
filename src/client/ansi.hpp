// Terminal control and colour sequences of the console display.
#pragma once

namespace gorv::client::ansi {

// Alternate screen on, cleared, cursor hidden; and the way back.
inline constexpr const char* kEnter = "\033[?1049h\033[2J\033[?25l";
inline constexpr const char* kRestore = "\033[?25h\033[?1049l\033[0m";

inline constexpr const char* kHome = "\033[H";
inline constexpr const char* kEraseLine = "\033[K";
inline constexpr const char* kEraseBelow = "\033[J";

inline constexpr const char* kReset = "\033[0m";
inline constexpr const char* kGrey = "\033[90m";
inline constexpr const char* kWhite = "\033[37m";
inline constexpr const char* kBoldGreen = "\033[1;32m";
inline constexpr const char* kBoldYellow = "\033[1;33m";
inline constexpr const char* kBoldRed = "\033[1;31m";
inline constexpr const char* kBoldBlue = "\033[1;34m";
inline constexpr const char* kBoldCyan = "\033[1;36m";
inline constexpr const char* kBoldWhite = "\033[1;37m";

}  // namespace gorv::client::ansi
