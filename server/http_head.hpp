// HTTP/1.x request heads, without I/O: where a head ends, its request line and fields, the
// Host it names and how its body is framed. Everything refers into the caller's bytes.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace gorv::server::http {

// The largest request head taken, leading empty lines included.
inline constexpr std::size_t kMaxHeadSize = 64 * 1024;

// The length of the head at the start of data (through the blank line that ends it), or 0
// while that blank line has not arrived. Lines may end in CRLF or a bare LF; empty lines before
// the request line are part of the head. `from` is where an earlier call on a shorter prefix of
// the same bytes stopped looking; the scan picks up from there.
std::size_t find_head_end(std::string_view data, std::size_t from = 0);

struct Field {
  std::string_view name;
  std::string_view value;  // without surrounding blanks
  std::string_view line;   // the whole line, without its line end
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor = 1;  // HTTP/1.minor
  std::string_view request_line;
  std::vector<Field> fields;

  // The first field of that name (compared without regard to case), or null.
  const Field* find(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Whether any field of that name holds the token in its comma-separated list.
  bool has_token(std::string_view name, std::string_view token) const;
};

// Parses a head as found by find_head_end. Refuses folded lines, blanks before a colon,
// control characters and versions other than HTTP/1.x.
base::Result<RequestHead> parse_request_head(std::string_view head);

// The host a request is meant for: the authority of an absolute-form target, else the one Host
// field. Fails when there is none or more than one.
base::Result<std::string_view> request_host(const RequestHead& head);

// How the bytes after a head continue.
struct Framing {
  enum Kind {
    kNone,     // no body: the next head follows
    kLength,   // `length` bytes of body
    kChunked,  // chunked transfer coding
    kRaw,      // an upgrade or CONNECT: no more HTTP on this connection
  } kind = kNone;
  std::uint64_t length = 0;
};

// Refuses what a proxy cannot frame safely: a Transfer-Encoding that does not end in chunked,
// Transfer-Encoding together with Content-Length, and differing or malformed lengths.
base::Result<Framing> request_framing(const RequestHead& head);

bool iequals(std::string_view a, std::string_view b);

}  // namespace gorv::server::http
