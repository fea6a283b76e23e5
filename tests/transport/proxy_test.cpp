#include "transport/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace gorv::transport {
namespace {

TEST(Proxy, NoProxyExceptions) {
  struct Case {
    const char* no_proxy;
    const char* host;
    int port;
    bool exempt;
  };
  const Case cases[] = {
      {"", "example.com", 443, false},
      {"*", "anything.test", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "notexample.com", 443, false},
      {".example.com", "example.com", 443, false},
      {".example.com", "api.example.com", 443, true},
      {"*.example.com", "api.example.com", 443, true},
      {"EXAMPLE.com", "Api.Example.COM", 443, true},
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"10.0.0.5", "10.0.0.5", 80, true},
      {"10.0.0.5", "10.0.0.6", 80, false},
      {"10.0.0.5:80", "10.0.0.5", 443, false},
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/23", "192.168.0.255", 443, true},
      {"192.168.1.0/24", "192.168.0.255", 443, false},
      {"::1", "::1", 443, true},
      {"[::1]:443", "::1", 443, true},
      {"fd00::/8", "fd12::1", 443, true},
      {"fd00::/8", "10.0.0.1", 443, false},
      {" foo.test , bar.test ", "bar.test", 443, true},
      {"foo.test,,", "baz.test", 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_exempt(c.no_proxy, c.host, c.port), c.exempt) << c.no_proxy << " / " << c.host << ":" << c.port;
  }
}

TEST(Proxy, ChoosesProxyBySchemeAndParsesIt) {
  ProxyConfig cfg;
  cfg.http_proxy = "plain.proxy:3128";
  cfg.https_proxy = "http://user:secret@secure.proxy:8080";
  cfg.no_proxy = "internal.test";

  auto pick = [&](const char* url) {
    auto [u, err] = parse_url(url);
    EXPECT_FALSE(err);
    return proxy_for(cfg, u);
  };
  auto [ws, e1] = pick("ws://server.test/_connect");
  ASSERT_FALSE(e1);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->host_port(), "plain.proxy:3128");
  auto [wss, e2] = pick("wss://server.test/_connect");
  ASSERT_TRUE(wss);
  EXPECT_EQ(wss->host_port(), "secure.proxy:8080");
  EXPECT_EQ(wss->username(), "user");
  EXPECT_EQ(wss->password(), "secret");
  auto [https, e3] = pick("https://server.test/");
  EXPECT_TRUE(https);
  auto [bypass, e4] = pick("https://internal.test/");
  EXPECT_FALSE(e4);
  EXPECT_FALSE(bypass);

  cfg.https_proxy = "socks5://user:secret@s.proxy:1080";
  auto [none, e5] = pick("https://server.test/");
  ASSERT_TRUE(e5);
  EXPECT_EQ(e5.message(), "proxy \"s.proxy:1080\": unsupported proxy scheme \"socks5\"");
  EXPECT_EQ(e5.message().find("secret"), std::string::npos);
}

TEST(Proxy, ReadsUpperAndLowerCaseVariables) {
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
  std::vector<Saved> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? v : "", v != nullptr});
    ::unsetenv(n);
  }
  ::setenv("http_proxy", "lower-http:1", 1);
  ::setenv("HTTPS_PROXY", "upper-https:2", 1);
  ::setenv("https_proxy", "lower-https:3", 1);
  ::setenv("no_proxy", "a.test", 1);
  const ProxyConfig cfg = ProxyConfig::from_env();
  for (const auto& s : saved) {
    if (s.set) {
      ::setenv(s.name, s.value.c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
  EXPECT_EQ(cfg.http_proxy, "lower-http:1");
  EXPECT_EQ(cfg.https_proxy, "upper-https:2");
  EXPECT_EQ(cfg.no_proxy, "a.test");
}

}  // namespace
}  // namespace gorv::transport
