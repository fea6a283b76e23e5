#include "client/request_log.hpp"

#include "base/text.hpp"
#include "client/ansi.hpp"
#include "client/output.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>
#include <vector>

namespace gorv::client {

namespace {

// Splits at runs of Unicode white space; blanks at either end give no empty field.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    const base::Rune r = base::decode_rune(s.substr(i));
    if (r.valid && base::is_space(r.cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool isHTTPVersion(std::string_view f) { return f.size() >= 5 && f.substr(0, 5) == "HTTP/"; }

// An optional sign and one or more decimal digits that fit in 64 bits.
bool parseDecimal(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Parse the magnitude as unsigned so that the most negative value fits too.
  std::uint64_t mag = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (mag > kMax + 1) return false;
    out = mag == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  } else {
    if (mag > kMax) return false;
    out = static_cast<std::int64_t>(mag);
  }
  return true;
}

constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
static_assert(std::size(kReasons) == 62);

const char* methodColour(std::string_view method) {
  if (method == "GET") return ansi::kBoldGreen;
  if (method == "POST") return ansi::kBoldBlue;
  if (method == "PUT" || method == "PATCH") return ansi::kBoldYellow;
  if (method == "DELETE") return ansi::kBoldRed;
  return ansi::kWhite;
}

const char* statusColour(const StatusLine& s) {
  if (!s.ok) return ansi::kGrey;
  if (s.code >= 200 && s.code <= 299) return ansi::kBoldGreen;
  if (s.code >= 300 && s.code <= 399) return ansi::kBoldCyan;
  if (s.code >= 400 && s.code <= 499) return ansi::kBoldYellow;
  if (s.code >= 500) return ansi::kBoldRed;
  return ansi::kGrey;
}

}  // namespace

RequestLine parseRequestLine(std::string_view line) {
  const auto f = fields(line);
  if (f.size() != 3 || !isHTTPVersion(f[2])) return {};
  return {std::string(f[0]), std::string(f[1]), true};
}

StatusLine parseStatusLine(std::string_view line) {
  const auto f = fields(line);
  if (f.size() < 2 || !isHTTPVersion(f[0])) return {};
  std::int64_t code = 0;
  if (!parseDecimal(f[1], code)) return {};
  return {code, true};
}

std::string truncatePath(std::string_view path) {
  if (path.size() <= 50) return std::string(path);
  std::string out(path.substr(0, 23));
  out += "...";
  out += path.substr(path.size() - 24);
  return out;
}

std::string_view reasonPhrase(std::int64_t code) {
  const auto it = std::lower_bound(std::begin(kReasons), std::end(kReasons), code,
                                   [](const auto& entry, std::int64_t c) { return entry.first < c; });
  if (it == std::end(kReasons) || it->first != code) return {};
  return it->second;
}

std::string statusText(const StatusLine& s) {
  if (!s.ok) return "-";
  const std::string_view reason = reasonPhrase(s.code);
  return reason.empty() ? fmt::format("{}", s.code) : fmt::format("{} {}", s.code, reason);
}

void output::printRequest(std::string_view requestLine, std::string_view statusLine, base::Duration d) {
  using namespace ansi;
  std::lock_guard lock(mu);
  const std::string tod = timeOfDay();
  const std::string dur = base::display_duration(d);
  const RequestLine req = parseRequestLine(requestLine);
  const bool term = isTerminal();

  if (!req.ok) {
    // Not HTTP/1.x text: a stream row; the status line is not looked at.
    const std::string plain =
        fmt::format("{} {} {} {}", base::pad_right("stream", 7), base::pad_right("-", 50), base::pad_right("-", 16), dur);
    if (term) {
      recordLocked(fmt::format("{}{}{}  {}{}{} {} {} {}{}{}", kGrey, tod, kReset, kGrey, base::pad_right("stream", 7),
                               kReset, base::pad_right("-", 50), base::pad_right("-", 16), kGrey, dur, kReset));
      redrawTerminalLocked();
    } else {
      (void)w.write(fmt::format("{}  {}\n", tod, plain));
      recordLocked(plain);
    }
    return;
  }

  const StatusLine st = parseStatusLine(statusLine);
  const std::string stText = statusText(st);
  // Outside text is escaped before it is measured; the second pass catches a UTF-8 sequence
  // that the cut split into stray bytes.
  const std::string method = base::escape_controls(req.method);
  const std::string path = base::escape_controls(truncatePath(base::escape_controls(req.target)));
  const std::string plain = fmt::format("{} {} {} {}", base::pad_right(method, 7), base::pad_right(path, 50),
                                        base::pad_right(stText, 16), dur);
  if (term) {
    recordLocked(fmt::format("{}{}{}  {}{}{} {} {}{}{} {}{}{}", kGrey, tod, kReset, methodColour(req.method),
                             base::pad_right(method, 7), kReset, base::pad_right(path, 50), statusColour(st),
                             base::pad_right(stText, 16), kReset, kGrey, dur, kReset));
    redrawTerminalLocked();
  } else {
    recordLocked(plain);
    (void)w.write(plain + "\n");
  }
}

void output::printMessage(std::string message) {
  std::lock_guard lock(mu);
  const std::string tod = timeOfDay();
  const std::string msg = base::escape_controls(message);
  if (isTerminal()) {
    recordLocked(fmt::format("{}{}{}  {}{}{}", ansi::kGrey, tod, ansi::kReset, ansi::kBoldYellow, msg, ansi::kReset));
    redrawTerminalLocked();
  } else {
    (void)w.write(fmt::format("{}  {}\n", tod, msg));
  }
}

}  // namespace gorv::client
