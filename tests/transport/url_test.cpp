#include "transport/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace gorv::transport {
namespace {

TEST(Url, ParsesPartsAndWritesThemBackUnchanged) {
  struct Case {
    std::string in, scheme, userinfo, host, port, path, query, fragment;
  };
  const Case cases[] = {
      {"https://example.test", "https", "", "example.test", "", "", "", ""},
      {"HTTPS://Example.test:8443/a/b?x=1&y=%20#frag", "https", "", "Example.test", "8443", "/a/b", "x=1&y=%20", "frag"},
      {"wss://user:p%40ss@10.0.0.5/_connect", "wss", "user:p%40ss", "10.0.0.5", "", "/_connect", "", ""},
      {"http://[::1]:8080/", "http", "", "[::1]", "8080", "/", "", ""},
      {"http://host:/x", "http", "", "host", "", "/x", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [u, err] = parse_url(c.in);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.userinfo, c.userinfo);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.query, c.query);
    EXPECT_EQ(u.fragment, c.fragment);
  }
  auto [u, err] = parse_url("HTTPS://Example.test:8443/a/b?x=1&y=%20#frag");
  EXPECT_EQ(u.str(), "https://Example.test:8443/a/b?x=1&y=%20#frag");
  EXPECT_EQ(u.request_target(), "/a/b?x=1&y=%20");
  EXPECT_EQ(u.host_port(), "Example.test:8443");
  auto [v6, err6] = parse_url("https://[::1]/");
  EXPECT_EQ(v6.hostname(), "::1");
  EXPECT_EQ(v6.host_port(), "[::1]:443");
  auto [cred, errc] = parse_url("http://us%65r:p%40ss:word@proxy");
  EXPECT_EQ(cred.username(), "user");
  EXPECT_EQ(cred.password(), "p@ss:word");
}

TEST(Url, RejectsMalformedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://exa mple.test", "invalid character \" \" in host name"},
      {"https://host:12ab", "invalid port \":12ab\" after host"},
      {"https://host:99999", "invalid port"},
      {"https://host/%zz", "invalid URL escape \"%zz\""},
      {"https://[::1", "missing ']' in host"},
      {"://host", "missing protocol scheme"},
      {"1http://host", "first path segment in URL cannot contain colon"},
      {"https://host/\n", "invalid control character in URL"},
      {"https://u:secret@host:12ab", "parse \"https://u:xxxxx@host:12ab\": invalid port"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto [u, err] = parse_url(in);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(want), std::string::npos) << err.message();
  }
}

TEST(Url, ResolvesRedirectTargets) {
  auto [base, err] = parse_url("https://a.test:8443/dir/page?q=1");
  ASSERT_FALSE(err);
  const std::pair<const char*, const char*> cases[] = {
      {"https://b.test/x", "https://b.test/x"},
      {"//c.test/y", "https://c.test/y"},
      {"/abs?z=2", "https://a.test:8443/abs?z=2"},
      {"rel", "https://a.test:8443/dir/rel"},
      {"../up", "https://a.test:8443/up"},
      {"./here/../there", "https://a.test:8443/dir/there"},
      {"?only=query", "https://a.test:8443/dir/page?only=query"},
      {"ws://d.test/_connect", "ws://d.test/_connect"},
  };
  for (const auto& [ref, want] : cases) {
    auto [r, rerr] = resolve_url(base, ref);
    ASSERT_FALSE(rerr) << ref;
    EXPECT_EQ(r.str(), want) << ref;
  }
}

TEST(Url, RedactedPasswordsBecomeXxxxxAndNothingElseChanges) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:secret@tunnel.test/edge", "https://user:xxxxx@tunnel.test/edge"},
      {"wss://u:p@10.0.0.5:8443/_connect?x=1", "wss://u:xxxxx@10.0.0.5:8443/_connect?x=1"},
      {"user:secret@tunnel.test", "user:xxxxx@tunnel.test"},
      {"https://u:p@ss@host", "https://u:xxxxx@host"},
      {"https://:secret@host", "https://:xxxxx@host"},
      {"https://user@host", "https://user@host"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"tunnel.test:8443", "tunnel.test:8443"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_url(in), want) << in;
}

}  // namespace
}  // namespace gorv::transport
