/*
 * Tests the helpers that turn a connection's first request line and first status line into a row,
 * and the rows output draws from them. parseRequestLine and parseStatusLine split and validate the
 * lines, while statusText and reasonPhrase build the status column. truncatePath fits a target
 * into 50 bytes. printRequest combines these into a plain line or a terminal frame row and records
 * the row for the Recent 10 list. A request line that fails to parse turns the row into a stream
 * row with - for target and status.
 */
#include "client/request_log.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "client/display_testing.hpp"
#include "client/output.hpp"

#include <gtest/gtest.h>

namespace gorv::client {
namespace {

using namespace std::chrono_literals;
using namespace testing_display;

// A valid line has exactly three fields separated by any run of Unicode white space. The last
// field must start with the upper-case HTTP/ prefix, even with nothing after it. The method keeps
// its case, and on failure method and target stay empty.
TEST(RequestLog, ParseRequestLine) {
  const struct {
    std::string line;
    bool ok;
    std::string method, target;
  } cases[] = {
      {"GET /api/items?page=2 HTTP/1.1", true, "GET", "/api/items?page=2"},
      {"get / HTTP/1.1", true, "get", "/"},
      {"BREW /pot HTTP/1.0", true, "BREW", "/pot"},
      {"  GET\t/x \xc2\xa0HTTP/1.1  ", true, "GET", "/x"},  // any Unicode white space separates
      {"GET / HTTP/", true, "GET", "/"},
      {"GET / HTTP/1.1 x", false, "", ""},
      {"GET /", false, "", ""},
      {"GET / http/1.1", false, "", ""},
      {"GET / HTTP", false, "", ""},
      {"", false, "", ""},
      {"\x16\x03\x01\x02\x00\x01", false, "", ""},  // TLS hello
  };
  for (const auto& c : cases) {
    const RequestLine r = parseRequestLine(c.line);
    EXPECT_EQ(r.ok, c.ok) << base::quote(c.line);
    EXPECT_EQ(r.method, c.method) << base::quote(c.line);
    EXPECT_EQ(r.target, c.target) << base::quote(c.line);
  }
}

// The code must be a whole signed 64-bit number after a first field starting with HTTP/. The text
// is the code plus the standard phrase for it, ignoring any phrase on the line. It is the code
// alone when no phrase is known, and - when parsing fails.
TEST(RequestLog, ParseStatusLineAndStatusText) {
  const struct {
    std::string line;
    bool ok;
    std::int64_t code;
    std::string text;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", true, 404, "404 Not Found"},
      {"HTTP/2 200", true, 200, "200 OK"},
      {"HTTP/1.1 299 Fine", true, 299, "299"},
      {"HTTP/1.1 +204", true, 204, "204 No Content"},
      {"HTTP/1.1 -5 Odd", true, -5, "-5"},
      {"HTTP/1.1 418 Short and stout", true, 418, "418 I'm a teapot"},
      {"HTTP/1.1 9223372036854775807", true, INT64_MAX, "9223372036854775807"},
      {"HTTP/1.1 -9223372036854775808", true, INT64_MIN, "-9223372036854775808"},
      {"HTTP/1.1 9223372036854775808", false, 0, "-"},  // does not fit
      {"HTTP/1.1 abc", false, 0, "-"},
      {"HTTP/1.1 2x0", false, 0, "-"},
      {"HTTP/1.1 +", false, 0, "-"},
      {"HTTP/1.1", false, 0, "-"},
      {"ICY 200 OK", false, 0, "-"},
      {"", false, 0, "-"},
  };
  for (const auto& c : cases) {
    const StatusLine s = parseStatusLine(c.line);
    EXPECT_EQ(s.ok, c.ok) << c.line;
    EXPECT_EQ(s.code, c.code) << c.line;
    EXPECT_EQ(statusText(s), c.text) << c.line;
  }
  // Codes next to phrased ones have no phrase.
  for (int code : {99, 104, 209, 306, 420, 427, 430, 452, 509, 512}) EXPECT_EQ(reasonPhrase(code), "") << code;
  EXPECT_EQ(reasonPhrase(511), "Network Authentication Required");
  EXPECT_EQ(reasonPhrase(100), "Continue");
}

TEST(RequestLog, TruncatePath) {
  const std::string p60 = "/0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW";
  ASSERT_EQ(p60.size(), 60u);
  // Over 50 bytes, the first 23 bytes, ... and the last 24 are kept; for 60 bytes the tail starts
  // at index 36, for 51 at index 27.
  EXPECT_EQ(truncatePath(p60), p60.substr(0, 23) + "..." + p60.substr(36));
  EXPECT_EQ(truncatePath(p60).size(), 50u);
  EXPECT_EQ(truncatePath(p60.substr(0, 50)), p60.substr(0, 50));
  EXPECT_EQ(truncatePath(p60.substr(0, 51)), p60.substr(0, 23) + "..." + p60.substr(27, 24));
  // Bytes, not characters: the cut may split a character.
  const std::string wide = std::string(22, 'a') + "\xc3\xa9" + std::string(40, 'b');
  // Of the 64 bytes, 22 a and only the first byte of the two-byte character are kept in front.
  EXPECT_EQ(truncatePath(wide), std::string(22, 'a') + "\xc3" "..." + std::string(24, 'b'));
}

class RequestRows : public ::testing::Test {
 protected:
  void SetUp() override { useUTC(); }
  std::unique_ptr<output> make(bool term) {
    return std::make_unique<output>(w, "http://localhost:3000", "v0.2.0", fixedTime, term);
  }
  // The request rows of the newest frame (between the empty line after the heading and "\033[J").
  std::vector<std::string> rows() {
    auto l = lines(w.last());
    return std::vector<std::string>(l.begin() + 9, l.end() - 1);
  }
  RecordingWriter w;
};

TEST_F(RequestRows, PlainRows) {
  auto out = make(false);
  out->printRequest("GET /api/items?page=2 HTTP/1.1", "HTTP/1.1 404 Not Found", 12345600ns);
  out->printRequest("DELETE /x HTTP/1.1", "HTTP/1.1 503 Service Unavailable", 2s);
  out->printRequest("\x16\x03\x01", "HTTP/1.1 200 OK", 1500ms);
  out->printf("local service {} unreachable: {}", "localhost:3000", base::make_error("connection refused"));
  const auto writes = w.writes();
  ASSERT_EQ(writes.size(), 4u);
  // 12345600 ns prints as 12ms. The target column is 50 wide and the status column 16. Plain
  // request rows carry no timestamp, while stream rows and messages do.
  EXPECT_EQ(writes[0], "GET     /api/items?page=2" + std::string(33, ' ') + " 404 Not Found    12ms\n");
  // A status text longer than its column is not cut; the duration moves right.
  EXPECT_EQ(writes[1], "DELETE  /x" + std::string(48, ' ') + " 503 Service Unavailable 2s\n");
  // An unparseable request line gives a stream row even though the status line is valid.
  EXPECT_EQ(writes[2], "14:05:09  stream  -" + std::string(49, ' ') + " -" + std::string(15, ' ') + " 1.5s\n");
  EXPECT_EQ(writes[3], "14:05:09  local service localhost:3000 unreachable: connection refused\n");
  // Request and stream rows are recorded in plain mode too, messages are not.
  const auto recorded = outputTestAccess::requests(*out);
  ASSERT_EQ(recorded.size(), 3u);
  // A recorded entry is the written row without its timestamp prefix and newline, and entries are
  // kept newest first.
  EXPECT_EQ(recorded[0], writes[2].substr(10, writes[2].size() - 11));
  EXPECT_EQ(recorded[2] + "\n", writes[0]);
}

TEST_F(RequestRows, TerminalRowsAndColours) {
  auto out = make(true);
  out->printRequest("GET /api/items?page=2 HTTP/1.1", "HTTP/1.1 404 Not Found", 12345600ns);
  EXPECT_EQ(rows(), std::vector<std::string>{"\033[90m14:05:09\033[0m  \033[1;32mGET    \033[0m /api/items?page=2" +
                                             std::string(33, ' ') + " \033[1;33m404 Not Found   \033[0m \033[90m12ms\033[0m\033[K"});
  // Empty lines give a stream row, and a zero duration prints as 0s.
  out->printRequest("", "", 0ns);
  EXPECT_EQ(rows()[0], "\033[90m14:05:09\033[0m  \033[90mstream \033[0m -" + std::string(49, ' ') + " -" +
                           std::string(15, ' ') + " \033[90m0s\033[0m\033[K");
  out->printf("local service {} unreachable: {}", "localhost:3000", base::make_error("dial tcp: timeout"));
  EXPECT_EQ(rows()[0],
            "\033[90m14:05:09\033[0m  \033[1;33mlocal service localhost:3000 unreachable: dial tcp: timeout\033[0m\033[K");
  // In terminal mode the message joins the list, so two rows and one message make three lines.
  EXPECT_EQ(rows().size(), 3u);

  const struct {
    std::string method, colour;
  } methods[] = {{"GET", "\033[1;32m"},    {"POST", "\033[1;34m"},   {"PUT", "\033[1;33m"}, {"PATCH", "\033[1;33m"},
                 {"DELETE", "\033[1;31m"}, {"get", "\033[37m"},     {"OPTIONS", "\033[37m"}};
  for (const auto& m : methods) {
    out->printRequest(m.method + " / HTTP/1.1", "HTTP/1.1 200 OK", 1ms);
    // Index 19 is past the coloured timestamp and its two spaces; the method is padded to 7 inside
    // its colour, and lower-case get shares the colour of unlisted methods.
    EXPECT_EQ(rows()[0].substr(19, m.colour.size() + 7), m.colour + base::pad_right(m.method, 7)) << m.method;
  }

  const struct {
    std::string line, text, colour;
  } statuses[] = {
      {"HTTP/2 200", "200 OK", "\033[1;32m"},
      {"HTTP/1.1 299 Fine", "299", "\033[1;32m"},
      {"HTTP/1.1 101 Switching Protocols", "101 Switching Protocols", "\033[90m"},
      {"HTTP/1.1 302 Found", "302 Found", "\033[1;36m"},
      {"HTTP/1.1 600 Odd", "600", "\033[1;31m"},
      {"HTTP/1.1 +204", "204 No Content", "\033[1;32m"},
      {"HTTP/1.1 -5", "-5", "\033[90m"},
      {"HTTP/1.1 abc", "-", "\033[90m"},
      {"ICY 200 OK", "-", "\033[90m"},
      {"", "-", "\033[90m"},
  };
  for (const auto& s : statuses) {
    // The colour follows the parsed code, not the text: 299 without a phrase is coloured like 200,
    // while -5, unparseable and empty lines get the grey code.
    out->printRequest("GET / HTTP/1.1", s.line, 1ms);
    EXPECT_NE(rows()[0].find(" " + s.colour + base::pad_right(s.text, 16) + "\033[0m \033[90m1ms"), std::string::npos)
        << s.line;
  }
}

// Eleven requests leave the ten newest, /11 down to /2, both in the frame and in the recorded
// list.
TEST_F(RequestRows, TenNewestNewestFirst) {
  auto out = make(true);
  for (int i = 1; i <= 11; ++i) out->printRequest(fmt::format("GET /{} HTTP/1.1", i), "HTTP/1.1 200 OK", 1ms);
  const auto r = rows();
  ASSERT_EQ(r.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // Visible column 18 is where the target begins, after the timestamp, two spaces, the padded
    // method and a space.
    EXPECT_EQ(visible(r[static_cast<std::size_t>(i)]).substr(18, 4), base::pad_right(fmt::format("/{}", 11 - i), 4));
  }
  EXPECT_EQ(outputTestAccess::requests(*out).size(), 10u);
}

TEST_F(RequestRows, LongTargetsAreShortenedToTheColumn) {
  const std::string p60 = "/0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW";
  auto out = make(false);
  out->printRequest("GET " + p60 + " HTTP/1.1", "HTTP/1.1 200 OK", 1ms);
  out->printRequest("GET " + p60.substr(0, 50) + " HTTP/1.1", "HTTP/1.1 200 OK", 1ms);
  const auto writes = w.writes();
  // The cut target fills the 50-byte column exactly, so a single space separates it from the
  // status.
  EXPECT_EQ(writes[0], "GET     " + p60.substr(0, 23) + "..." + p60.substr(36) + " 200 OK           1ms\n");
  EXPECT_EQ(writes[1], "GET     " + p60.substr(0, 50) + " 200 OK           1ms\n");
}

// A request path is chosen by anyone on the internet: its control characters are shown as
// escapes, and the columns are measured on what is shown.
TEST_F(RequestRows, HostilePathIsEscaped) {
  const std::string line = "GET /a\033]0;pwned\007\033[2J HTTP/1.1";
  const std::string shown = R"(/a\x1b]0;pwned\x07\x1b[2J)";
  auto plain = make(false);
  plain->printRequest(line, "HTTP/1.1 200 OK", 1ms);
  // Padding is measured on the escaped text, so the column stays 50 wide.
  EXPECT_EQ(w.last(), "GET     " + base::pad_right(shown, 50) + " 200 OK           1ms\n");

  w.clear();
  auto term = make(true);
  term->printRequest(line, "HTTP/1.1 200 OK", 1ms);
  term->printRequest("\033[2J\033]0;x\007 / HTTP/1.1", "HTTP/1.1 200 OK", 1ms);  // in the method too
  const std::string frame = w.last();
  EXPECT_NE(frame.find(" " + base::pad_right(shown, 50) + " "), std::string::npos);
  // The escaped method is wider than 7 and is not cut; the colour reset follows it directly.
  EXPECT_NE(frame.find(R"(\x1b[2J\x1b]0;x\x07)" "\033[0m / "), std::string::npos);
  EXPECT_EQ(frame.find("\033]"), std::string::npos);
  EXPECT_EQ(frame.find("\033[2J"), std::string::npos);
  EXPECT_EQ(frame.find('\007'), std::string::npos);

  // Longer than the column once escaped: cut on the escaped text, never leaving a raw byte.
  w.clear();
  auto cut = make(false);
  // Thirty escape bytes become 120 characters after the slash, and the cut is made on that escaped
  // text.
  cut->printRequest("GET /" + std::string(30, '\033') + " HTTP/1.1", "", 1ms);
  const std::string out = w.last();
  EXPECT_EQ(out.find('\033'), std::string::npos);
  // The front is the slash, five escapes and a lone \x; the back is six whole escapes; then comes
  // the separating space.
  EXPECT_EQ(out.substr(8, 51), "/" + std::string(R"(\x1b\x1b\x1b\x1b\x1b\x)") + "..." + R"(\x1b\x1b\x1b\x1b\x1b\x1b)" + " ");
}

}  // namespace
}  // namespace gorv::client
