/*
 * Checks the name rules the server routes and serves by: how a Host value is normalized and
 * classified against the base domain "localhost", which subdomain labels pass validation, that
 * random subdomains are valid and varied, and how percent-encoded names under the bin folder are
 * decoded and opened. Most tests are tables whose failing input is printed with each expectation.
 */
#include "server/files.hpp"
#include "server/names.hpp"

#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace gorv::server {
namespace {

// Each Host goes through normalize_host and then classify_host. A single label under the base
// gives kTunnel with the label lowercased. The bare base or an IP literal gives kBase. Two or more
// labels give kUnknown with the whole prefix, for example "a.b".
TEST(Names, HostsRouteByNormalizedName) {
  struct Case {
    std::string host;
    Route::Kind kind;
    std::string name;
  };
  const Case cases[] = {
      {"app.localhost:8080", Route::kTunnel, "app"},
      {"APP.LocalHost:8080", Route::kTunnel, "app"},  // Host is case-insensitive
      {"app.localhost.", Route::kTunnel, "app"},      // a fully qualified name
      {"localhost:8080", Route::kBase, ""},
      {"127.0.0.1:8080", Route::kBase, ""},
      {"[::1]:8080", Route::kBase, ""},
      {"a.b.localhost", Route::kUnknown, "a.b"},
      {"applocalhost", Route::kBase, ""},  // not under the domain, only ends like it
      {".localhost", Route::kBase, ""},
  };
  for (const auto& c : cases) {
    // "applocalhost" and ".localhost" show the match needs a non-empty label followed by a dot
    // before the base.
    const Route r = classify_host(normalize_host(c.host), "localhost");
    EXPECT_EQ(r.kind, c.kind) << c.host;
    EXPECT_EQ(r.name, c.name) << c.host;
  }
  // Only the port is dropped; the brackets of an IPv6 literal stay, so "[::1]:8080" becomes
  // "[::1]".
  EXPECT_EQ(normalize_host("[::1]:8080"), "[::1]");
}

// The boundaries being pinned down are: lengths 1 to 63 pass and 0 or 64 fail; a hyphen is allowed
// only inside the label; uppercase, dots, underscores and non-ASCII letters fail.
TEST(Names, SubdomainRules) {
  const std::string longest(63, 'x');
  const std::string too_long(64, 'x');
  for (const std::string& ok : {std::string("a"), std::string("app"), std::string("my-app-2"), std::string("0"), longest}) {
    EXPECT_TRUE(valid_subdomain(ok)) << ok;
  }
  for (const std::string& bad : {std::string(), too_long, std::string("-app"), std::string("app-"),
                                 std::string("App"), std::string("a.b"), std::string("a_b"), std::string("ä")}) {
    EXPECT_FALSE(valid_subdomain(bad)) << bad;
  }
}

// 2000 draws must all differ and together use exactly 36 distinct characters, so a shorter
// alphabet or a generator that never reaches some characters fails.
TEST(Names, RandomSubdomainsAreValidAndDistinct) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 2000; ++i) {
    const std::string s = random_subdomain();
    ASSERT_EQ(s.size(), kRandomSubdomainLength);
    ASSERT_TRUE(valid_subdomain(s)) << s;
    seen.insert(s);
    chars.insert(s.begin(), s.end());
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(chars.size(), 36u);  // the whole alphabet turns up
}

// bin_file_name decodes percent escapes and returns "" for any refused name. Refused names include
// ".." (even encoded), a slash or backslash (literal or encoded), a leading dot, NUL, a bad or
// truncated escape and empty input. For example, "gorv%20x.exe" decodes to "gorv x.exe".
TEST(BinFiles, OnlyPlainNamesAreServed) {
  struct Case {
    std::string encoded;
    std::string name;
  };
  const Case cases[] = {
      {"gorv-linux-amd64", "gorv-linux-amd64"},
      {"gorv%20x.exe", "gorv x.exe"},
      {"..", ""},
      {"%2e%2e", ""},
      {"..%2fetc%2fpasswd", ""},
      {"a/b", ""},
      {"a%2Fb", ""},
      {"a%5cb", ""},
      {".hidden", ""},
      {"x%00y", ""},
      {"bad%zz", ""},
      {"trunc%2", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bin_file_name(c.encoded), c.name) << c.encoded;
}

// Builds a bin folder holding a regular file, a subfolder and a symlink to a file outside it. Only
// the regular file may open; its size is the five bytes of "12345", and the test closes the
// returned fd itself.
TEST(BinFiles, OpenRefusesLinksAndFolders) {
  testkit::TempDir dir;
  testkit::write_file(dir.file("tool"), "12345");
  testkit::write_file(dir.file("secret"), "outside");
  ::mkdir(dir.file("bin").c_str(), 0755);
  ::mkdir(dir.file("bin/sub").c_str(), 0755);
  testkit::write_file(dir.file("bin/tool"), "12345");
  ASSERT_EQ(::symlink(dir.file("secret").c_str(), dir.file("bin/link").c_str()), 0);

  auto [f, err] = open_bin_file(dir.file("bin"), "tool");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(f.size, 5u);
  ::close(f.fd);

  // A symlink, a folder and a missing name all report ENOENT alike.
  for (const char* name : {"link", "sub", "missing"}) {
    auto [g, gerr] = open_bin_file(dir.file("bin"), name);
    EXPECT_TRUE(base::has_errno(gerr, ENOENT)) << name << ": " << gerr.message();
  }
  auto [h, herr] = open_bin_file("", "tool");  // no --bin-dir: nothing is served
  EXPECT_TRUE(herr);
}

}  // namespace
}  // namespace gorv::server
