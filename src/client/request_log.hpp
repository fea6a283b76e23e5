// The request log: one row per finished connection (method, path, status, duration), built from
// the first line each side sent. Only HTTP/1.x text lines are understood; anything else is a
// "stream" row. printRequest and printf themselves are methods of output (output.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gorv::client {

struct RequestLine {
  std::string method;
  std::string target;
  bool ok = false;  // three fields, the third beginning with "HTTP/"
};
RequestLine parseRequestLine(std::string_view line);

struct StatusLine {
  std::int64_t code = 0;
  bool ok = false;  // "HTTP/..." followed by a decimal integer
};
StatusLine parseStatusLine(std::string_view line);

// A path longer than 50 bytes becomes its first 23 bytes, "..." and its last 24 bytes.
std::string truncatePath(std::string_view path);

// The reason phrase of a status code, empty when the code has none.
std::string_view reasonPhrase(std::int64_t code);

// What the status column shows: "404 Not Found", "299", or "-" for no status line.
std::string statusText(const StatusLine& s);

}  // namespace gorv::client
