/*
 * Parses HTTP/1.x request heads without copying. find_head_end locates the blank line, and
 * parse_request_head splits the head into a request line and fields, all string_views into the
 * caller's bytes. request_host and request_framing then read the resulting RequestHead. A
 * RequestHead is only usable while the bytes it was parsed from stay alive and unchanged. Field
 * names are matched with ASCII case folding through iequals, and comma-separated values are walked
 * with for_each_item.
 */
#include "server/http_head.hpp"

#include <charconv>
#include <limits>

namespace gorv::server::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The token characters of HTTP: letters, digits and the listed symbols. Space, colon and the other
// separators are not among them.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits off the next line (without its CRLF or LF); false when no line end is left.
bool next_line(std::string_view& rest, std::string_view& line) {
  const auto nl = rest.find('\n');
  if (nl == std::string_view::npos) return false;
  line = rest.substr(0, nl);
  // Accepts both CRLF and a bare LF as a line end.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(nl + 1);
  return true;
}

// Calls fn for each comma-separated item with surrounding blanks removed; empty items are skipped,
// so "a, ,b," yields "a" and "b".
template <class Fn>
void for_each_item(std::string_view list, Fn fn) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = trim_ows(list.substr(0, comma));
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

// Case folding covers ASCII A-Z only; every other byte compares exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Example: in "GET / HTTP/1.1\r\nHost: a\r\n\r\n", the first LF at index 15 is followed by 'H'.
// The next LF, at 24, is followed by CR at 25 and LF at 26, so the head is 27 bytes.
std::size_t find_head_end(std::string_view data, std::size_t from) {
  std::size_t i = 0;
  while (i < data.size() && (data[i] == '\r' || data[i] == '\n')) {
    // Empty lines before the request line; a lone CR at the very end may still become one.
    if (data[i] == '\r' && (i + 1 >= data.size() || data[i + 1] != '\n')) break;
    i += data[i] == '\r' ? 2 : 1;
  }
  // A blank line is LF, then an optional CR, then LF; step back so one split by an earlier
  // call is seen whole.
  i = std::max(i, from >= 2 ? from - 2 : 0);
  for (;;) {
    const auto nl = data.find('\n', i);
    if (nl == std::string_view::npos) return 0;
    std::size_t j = nl + 1;
    if (j < data.size() && data[j] == '\r') ++j;
    if (j < data.size() && data[j] == '\n') {
      // Only a line end that follows text counts: the request line is never empty here.
      return j + 1;
    }
    i = nl + 1;
  }
}

const Field* RequestHead::find(std::string_view name) const {
  for (const Field& f : fields) {
    if (iequals(f.name, name)) return &f;
  }
  return nullptr;
}

std::size_t RequestHead::count(std::string_view name) const {
  std::size_t n = 0;
  for (const Field& f : fields) n += iequals(f.name, name) ? 1 : 0;
  return n;
}

// Items are gathered across every field of that name: "Connection: keep-alive" plus "Connection:
// Upgrade" holds "upgrade".
bool RequestHead::has_token(std::string_view name, std::string_view token) const {
  bool found = false;
  for (const Field& f : fields) {
    if (!iequals(f.name, name)) continue;
    for_each_item(f.value, [&](std::string_view item) { found = found || iequals(item, token); });
  }
  return found;
}

base::Result<RequestHead> parse_request_head(std::string_view head) {
  using R = base::Result<RequestHead>;
  RequestHead out;
  std::string_view rest = head;
  std::string_view line;
  // Empty lines before the request line are skipped.
  do {
    if (!next_line(rest, line)) return R{{}, base::make_error("incomplete request head")};
  } while (line.empty());

  out.request_line = line;
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The line needs exactly two spaces: "GET /a HTTP/1.1" splits into method, target and version,
  // while a missing or third space is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return R{{}, base::make_error("malformed request line")};
  }
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view ver = line.substr(sp2 + 1);
  if (!is_token(out.method) || out.target.empty()) return R{{}, base::make_error("malformed request line")};
  for (char c : out.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return R{{}, base::make_error("malformed request target")};
  }
  // Only "HTTP/1." followed by one digit is accepted, so "HTTP/1.1" gives minor 1 and "HTTP/2.0"
  // or "HTTP/1.10" is refused.
  if (ver.size() != 8 || !ver.starts_with("HTTP/1.") || ver[7] < '0' || ver[7] > '9') {
    return R{{}, base::make_error("unsupported HTTP version")};
  }
  out.minor = ver[7] - '0';

  while (next_line(rest, line)) {
    if (line.empty()) return R{std::move(out), {}};
    // A line starting with a blank would continue the previous field (obsolete folding); it is
    // refused rather than joined.
    if (line.front() == ' ' || line.front() == '\t') return R{{}, base::make_error("folded header line")};
    const auto colon = line.find(':');
    // The name must be a token, so "Host :" with a blank before the colon is refused.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return R{{}, base::make_error("malformed header line")};
    }
    const std::string_view value = trim_ows(line.substr(colon + 1));
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return R{{}, base::make_error("control character in a header")};
    }
    // Fields keep their order and their duplicates; callers count them where duplicates matter.
    out.fields.push_back(Field{line.substr(0, colon), value, line});
  }
  // The bytes ran out before a blank line.
  return R{{}, base::make_error("incomplete request head")};
}

base::Result<std::string_view> request_host(const RequestHead& head) {
  using R = base::Result<std::string_view>;
  std::string_view t = head.target;
  const auto scheme_end = t.find("://");
  if (scheme_end != std::string_view::npos && t.front() != '/') {
    std::string_view auth = t.substr(scheme_end + 3);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    if (const auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    if (auth.empty()) return R{{}, base::make_error("missing host in request target")};
    return R{auth, {}};
  }
  // Otherwise exactly one nonempty Host field is required.
  const std::size_t n = head.count("host");
  if (n == 0) return R{{}, base::make_error("missing Host header")};
  if (n > 1) return R{{}, base::make_error("more than one Host header")};
  const std::string_view host = head.find("host")->value;
  if (host.empty()) return R{{}, base::make_error("empty Host header")};
  return R{host, {}};
}

base::Result<Framing> request_framing(const RequestHead& head) {
  using R = base::Result<Framing>;
  // CONNECT, or a request asking for an upgrade, leaves no HTTP framing: the rest of the
  // connection is opaque.
  if (iequals(head.method, "CONNECT")) return R{{Framing::kRaw, 0}, {}};
  if (head.find("upgrade") != nullptr && head.has_token("connection", "upgrade")) return R{{Framing::kRaw, 0}, {}};

  const bool has_te = head.find("transfer-encoding") != nullptr;
  const bool has_cl = head.find("content-length") != nullptr;
  // Both framings at once are refused rather than letting one of them win.
  if (has_te && has_cl) return R{{}, base::make_error("both Transfer-Encoding and Content-Length")};
  if (has_te) {
    std::vector<std::string_view> codings;
    for (const Field& f : head.fields) {
      if (iequals(f.name, "transfer-encoding")) for_each_item(f.value, [&](std::string_view c) { codings.push_back(c); });
    }
    // chunked must be the final coding and must appear only once, with codings from several
    // Transfer-Encoding fields joined in order. "gzip, chunked" is accepted; "chunked, gzip" and
    // "chunked, chunked" are refused.
    bool chunked_last = !codings.empty() && iequals(codings.back(), "chunked");
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) chunked_last = chunked_last && !iequals(codings[i], "chunked");
    if (!chunked_last) return R{{}, base::make_error("unsupported Transfer-Encoding")};
    return R{{Framing::kChunked, 0}, {}};
  }
  if (has_cl) {
    std::uint64_t length = 0;
    bool seen = false;
    bool bad = false;
    for (const Field& f : head.fields) {
      if (!iequals(f.name, "content-length")) continue;
      // An empty value is refused outright; a value of only commas yields no items and is refused
      // by !seen below.
      if (f.value.empty()) bad = true;
      for_each_item(f.value, [&](std::string_view v) {
        std::uint64_t n = 0;
        const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // Every item of every Content-Length field must be a plain decimal no larger than the
        // int64 maximum, and all must agree: "5, 5" gives 5, while "5, 6" or "+5" is refused.
        if (ec != std::errc{} || p != v.data() + v.size() || n > std::uint64_t{std::numeric_limits<std::int64_t>::max()} ||
            (seen && n != length)) {
          bad = true;
          return;
        }
        seen = true;
        length = n;
      });
    }
    if (bad || !seen) return R{{}, base::make_error("invalid Content-Length")};
    // A length of 0 is reported as no body.
    return R{{length == 0 ? Framing::kNone : Framing::kLength, length}, {}};
  }
  return R{{Framing::kNone, 0}, {}};
}

}  // namespace gorv::server::http
