/*
 * Tests the HTTP/1.x request-head helpers and the HostRewriter that edits a client byte stream.
 * The first four tests each check one helper: finding where a head ends, parsing and refusing
 * heads, taking the Host, and choosing how a body is framed. The remaining tests drive a
 * HostRewriter through `rewrite`, which splits input at chosen sizes. They check that every
 * request head on a pipelined connection gets its Host replaced, while bodies, chunk data and
 * bytes after an upgrade pass unchanged however the input is split. Failure cases check what was
 * forwarded before the rewriter stopped, and that it then stays failed.
 */
#include "server/host_rewriter.hpp"
#include "server/http_head.hpp"

#include <gtest/gtest.h>

#include <random>

namespace gorv::server {
namespace {

TEST(HttpHead, FindsTheEndWhateverTheSplit) {
  const std::string req = "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\nBODY";
  // The end is the offset just past the blank line; the input ends with the four bytes "BODY", so
  // want is size minus 4. The leading CRLF does not count as a blank line ending the head.
  const std::size_t want = req.size() - 4;
  EXPECT_EQ(http::find_head_end(req), want);
  // "GET / HTTP/1.1\n" is 15 bytes, "Host: a\n" brings it to 23, and the blank "\n" to 24, where
  // "rest" begins.
  EXPECT_EQ(http::find_head_end("GET / HTTP/1.1\nHost: a\n\nrest"), 24u);  // bare line feeds
  // 0 means no terminating blank line has arrived yet.
  EXPECT_EQ(http::find_head_end("GET / HTTP/1.1\r\nHost: a\r\n"), 0u);
  // Growing the bytes one at a time with the hint of the previous call finds the same end.
  std::size_t from = 0;
  for (std::size_t n = 1; n <= req.size(); ++n) {
    // With the previous length as the hint, the search resumes where the last one stopped, and the
    // end must first appear exactly when n reaches want.
    const std::size_t end = http::find_head_end(std::string_view(req).substr(0, n), from);
    if (end != 0) {
      EXPECT_EQ(end, want);
      EXPECT_EQ(n, want);
      break;
    }
    from = n;
  }
}

TEST(HttpHead, ParseAndRefuse) {
  // The head covers HTTP/1.0, a Host value padded with spaces, two field names differing only in
  // case, and a comma-separated Connection list.
  auto [req, err] = http::parse_request_head(
      "POST /up?x=1 HTTP/1.0\r\nHost:  example.com \r\nX-A: 1\r\nx-a: 2\r\nConnection: keep-alive, Upgrade\r\n\r\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/up?x=1");
  EXPECT_EQ(req.minor, 0);
  // Field lookup ignores case and the stored value has its surrounding spaces trimmed.
  EXPECT_EQ(req.find("HOST")->value, "example.com");
  EXPECT_EQ(req.count("x-a"), 2u);
  EXPECT_TRUE(req.has_token("connection", "upgrade"));
  EXPECT_FALSE(req.has_token("connection", "close"));

  // Refused in order: an unsupported version, a missing version, a doubled space, a bad method
  // byte, a folded continuation line, a space before the colon, a line without a colon, a control
  // byte in a value, and a line of non-text bytes.
  for (const char* bad : {
           "GET / HTTP/2.0\r\n\r\n",
           "GET /\r\n\r\n",
           "GET  / HTTP/1.1\r\n\r\n",
           "G(T / HTTP/1.1\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n",
           "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
           "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
           "GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n",
           "\x16\x03\x01\x02\x00\x01\n\n",
       }) {
    EXPECT_TRUE(http::parse_request_head(bad).err) << bad;
  }
}

TEST(HttpHead, HostOfARequest) {
  struct Case {
    const char* head;
    const char* host;  // null: refused
  };
  // An absolute-form target's authority wins over the Host field, and letter case is kept; a
  // missing, repeated or empty Host is refused.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: App.Localhost:8080\r\n\r\n", "App.Localhost:8080"},
      {"GET http://a.localhost:81/p HTTP/1.1\r\nHost: other\r\n\r\n", "a.localhost:81"},
      {"GET / HTTP/1.1\r\n\r\n", nullptr},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", nullptr},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", nullptr},
  };
  for (const auto& c : cases) {
    auto [req, err] = http::parse_request_head(c.head);
    ASSERT_FALSE(err) << c.head;
    auto [host, herr] = http::request_host(req);
    if (c.host == nullptr) {
      EXPECT_TRUE(herr) << c.head;
    } else {
      EXPECT_EQ(host, c.host);
    }
  }
}

TEST(HttpHead, BodyFraming) {
  using K = http::Framing;
  struct Case {
    const char* fields;
    bool ok;
    K::Kind kind;
    std::uint64_t length;
  };
  // A length of 0 means no body, and equal repeated lengths are accepted whether they come as
  // separate fields or as a list. Differing, negative, non-digit or overflowing lengths are
  // refused. Transfer-Encoding must end in chunked, in any case, and must not come with
  // Content-Length. Upgrade gives raw framing only alongside Connection: upgrade.
  const Case cases[] = {
      {"", true, K::kNone, 0},
      {"Content-Length: 12\r\n", true, K::kLength, 12},
      {"Content-Length: 0\r\n", true, K::kNone, 0},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", true, K::kLength, 5},
      {"Content-Length: 5, 5\r\n", true, K::kLength, 5},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", false, K::kNone, 0},
      {"Content-Length: -1\r\n", false, K::kNone, 0},
      {"Content-Length: 1x\r\n", false, K::kNone, 0},
      {"Content-Length: 99999999999999999999\r\n", false, K::kNone, 0},
      {"Transfer-Encoding: chunked\r\n", true, K::kChunked, 0},
      {"Transfer-Encoding: gzip, Chunked\r\n", true, K::kChunked, 0},
      {"Transfer-Encoding: chunked, gzip\r\n", false, K::kNone, 0},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", false, K::kNone, 0},
      {"Upgrade: websocket\r\nConnection: Upgrade\r\n", true, K::kRaw, 0},
      {"Upgrade: websocket\r\n", true, K::kNone, 0},  // no Connection: upgrade, no upgrade
  };
  for (const auto& c : cases) {
    // Each case's fields go between the Host line and the blank line, so every head parses.
    const std::string head = std::string("POST / HTTP/1.1\r\nHost: a\r\n") + c.fields + "\r\n";
    auto [req, err] = http::parse_request_head(head);
    ASSERT_FALSE(err) << head;
    auto [f, ferr] = http::request_framing(req);
    EXPECT_EQ(!ferr, c.ok) << c.fields;
    if (c.ok) {
      EXPECT_EQ(f.kind, c.kind) << c.fields;
      EXPECT_EQ(f.length, c.length) << c.fields;
    }
  }
  // CONNECT is raw even without any Upgrade field.
  auto [conn, err] = http::parse_request_head("CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_FALSE(err);
  EXPECT_EQ(http::request_framing(conn).value.kind, K::kRaw);
}

// Feeds input to a fresh rewriter in pieces cut at the given sizes (cycled) and gives the output.
std::string rewrite(const std::string& host, const std::string& input, const std::vector<std::size_t>& cuts,
                    base::Error* err = nullptr) {
  // A fresh rewriter per call keeps state from one test input out of the next.
  HostRewriter rw(host);
  std::string out;
  std::size_t pos = 0;
  std::size_t i = 0;
  while (pos < input.size()) {
    // Cuts cycle, so {2, 3} feeds 2, 3, 2, 3 and the last piece is clipped; cuts must be non-empty
    // and nonzero, or this loop divides by zero or never advances.
    const std::size_t n = std::min(cuts[i++ % cuts.size()], input.size() - pos);
    // The output so far is returned at the first error, so callers can check what was forwarded
    // before the failure.
    if (base::Error e = rw.feed(std::string_view(input).substr(pos, n), out)) {
      if (err) *err = e;
      return out;
    }
    pos += n;
  }
  return out;
}

// Pipelined requests on one keep-alive connection: a fixed-length body holding a fake request
// head, a chunked body with an extension and a trailer, a request without Host (HTTP/1.0),
// then an upgrade after which bytes pass unchanged.
const std::string kInput =
    "POST /a HTTP/1.1\r\nHost: public.example:8080\r\nContent-Length: 35\r\n\r\n"
    "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
    "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\nhOsT: public.example\r\nX-Keep: yes\r\n\r\n"
    "5;ext=1\r\nhello\r\n1b\r\nHost: inside-a-chunk-body\r\n\r\n0\r\nTrailer-Field: t\r\n\r\n"
    "GET /c HTTP/1.0\r\n\r\n"
    "GET /ws HTTP/1.1\r\nHost: public.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
    "\x81\x05Host: raw frames\r\n\r\n";

// The expected stream differs only in heads. Existing Host fields, "hOsT" included, become "Host:
// localhost:3000" in place, and the HTTP/1.0 head gains one before its blank line. The 35-byte
// body is exactly the fake head (24 + 9 + 2), and chunk size 0x1b is 27, exactly the Host line
// inside the chunk, so neither is rewritten.
const std::string kExpected =
    "POST /a HTTP/1.1\r\nHost: localhost:3000\r\nContent-Length: 35\r\n\r\n"
    "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
    "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: localhost:3000\r\nX-Keep: yes\r\n\r\n"
    "5;ext=1\r\nhello\r\n1b\r\nHost: inside-a-chunk-body\r\n\r\n0\r\nTrailer-Field: t\r\n\r\n"
    "GET /c HTTP/1.0\r\nHost: localhost:3000\r\n\r\n"
    "GET /ws HTTP/1.1\r\nHost: localhost:3000\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
    "\x81\x05Host: raw frames\r\n\r\n";

TEST(HostRewriter, RewritesEveryHeadAndKeepsBodiesWhateverTheReads) {
  EXPECT_EQ(rewrite("localhost:3000", kInput, {kInput.size()}), kExpected);
  EXPECT_EQ(rewrite("localhost:3000", kInput, {1}), kExpected);
  EXPECT_EQ(rewrite("localhost:3000", kInput, {2, 3}), kExpected);
  // A fixed seed keeps the 200 random splits reproducible, each piece 1 to 64 bytes.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> cuts;
    for (int i = 0; i < 16; ++i) cuts.push_back(1 + rng() % 64);
    ASSERT_EQ(rewrite("localhost:3000", kInput, cuts), kExpected) << "round " << round;
  }
}

TEST(HostRewriter, LargeBodiesPassThrough) {
  const std::string body(1 << 20, 'z');
  const std::string in = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                         body + "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string want = "POST / HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body + "GET / HTTP/1.1\r\nHost: b\r\n\r\n";
  HostRewriter rw("b");
  std::string out;
  for (std::size_t pos = 0; pos < in.size(); pos += 32768) {
    ASSERT_FALSE(rw.feed(std::string_view(in).substr(pos, 32768), out));
    // A bound of 64 while a 1 MiB body streams in 32 KiB pieces shows body bytes go out as they
    // arrive.
    EXPECT_LE(rw.pending(), 64u);  // bodies are never held back
  }
  EXPECT_EQ(out, want);
}

TEST(HostRewriter, StopsOnWhatItCannotFrame) {
  struct Case {
    const char* what;
    std::string input;
    std::string forwarded;  // what went out before the error
  };
  const std::string ok = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string ok_out = "GET / HTTP/1.1\r\nHost: b\r\n\r\n";
  // A head with both framings is refused after the first request has gone out. For the one-byte
  // chunk, "x" is forwarded and the failure comes when "y" stands where CRLF must be. A head that
  // never ends fails before any byte is forwarded, so the size limit applies to buffered bytes
  // without a terminator.
  const Case cases[] = {
      {"both framings", ok + "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", ok_out},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: b\r\n\r\n"},
      {"chunk without CRLF", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: b\r\n\r\n1\r\nx"},
      {"two Host fields", ok + "GET / HTTP/1.1\r\nHost: a\r\nHost: c\r\n\r\n", ok_out},
      {"garbage head", ok + "\x01\x02\x03\r\n\r\n", ok_out},
      {"head too large", ok + "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", ok_out},
      {"endless head", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), ""},
  };
  for (const auto& c : cases) {
    // Each case runs in one piece larger than the input and in 7-byte pieces, and must forward the
    // same bytes both ways.
    for (std::size_t cut : {std::size_t{1 << 20}, std::size_t{7}}) {
      base::Error err;
      const std::string out = rewrite("b", c.input, {cut}, &err);
      EXPECT_TRUE(err) << c.what;
      EXPECT_EQ(out, c.forwarded) << c.what << " cut " << cut;
    }
  }
  // After an error, later feeds keep failing and append nothing.
  HostRewriter rw("b");
  std::string out;
  EXPECT_TRUE(rw.feed("GET / HTTP/1.1\r\nHost: a\r\nHost: c\r\n\r\n", out));
  EXPECT_TRUE(rw.feed(ok, out));  // stays failed
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace gorv::server
