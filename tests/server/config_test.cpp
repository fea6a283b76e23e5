#include "server/config.hpp"

#include "base/flags.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <map>

namespace gorv::server {
namespace {

using namespace std::chrono_literals;

struct Parsed {
  base::Result<Config> r;
  std::string out;
};

Parsed parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  base::StringWriter out;
  auto r = parse_config(args, out, [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  return {std::move(r), out.str()};
}

TEST(Config, Defaults) {
  auto [r, out] = parse({"--tokens", "t.txt"});
  ASSERT_FALSE(r.err) << r.err.message();
  const Config& c = r.value;
  EXPECT_EQ(c.listen_host, "127.0.0.1");
  EXPECT_EQ(c.listen_port, 8080);
  EXPECT_EQ(c.domain, "localhost");
  EXPECT_EQ(c.max_tunnels, 10u);
  EXPECT_FALSE(c.tls());
  EXPECT_EQ(c.log_level, base::level::kInfo);
  EXPECT_EQ(c.shutdown_grace, 5s);
  EXPECT_EQ(c.public_port, 0);
  EXPECT_FALSE(c.plain_listener());
}

TEST(Config, Flags) {
  auto [r, out] = parse({"--listen", ":9000", "--plain-listen", "127.0.0.1:80", "--domain", "Tunnels.Example.COM.", "--tls-cert", "c.pem", "--tls-key",
                         "k.pem", "--max-tunnels", "3", "--public-scheme", "https", "--public-port", "443",
                         "--shutdown-grace", "1.5s", "--log-level", "debug", "--register-timeout", "250ms"},
                        {{kTokensEnv, "a,b"}});
  ASSERT_FALSE(r.err) << r.err.message();
  const Config& c = r.value;
  EXPECT_EQ(c.listen_host, "0.0.0.0");
  EXPECT_EQ(c.listen_port, 9000);
  EXPECT_TRUE(c.plain_listener());
  EXPECT_EQ(c.plain_host, "127.0.0.1");
  EXPECT_EQ(c.plain_port, 80);
  EXPECT_EQ(c.domain, "tunnels.example.com");
  EXPECT_TRUE(c.tls());
  EXPECT_EQ(c.max_tunnels, 3u);
  EXPECT_EQ(c.public_scheme, "https");
  EXPECT_EQ(c.public_port, 443);
  EXPECT_EQ(c.shutdown_grace, 1500ms);
  EXPECT_EQ(c.register_timeout, 250ms);
  EXPECT_EQ(c.tokens_env, "a,b");
}

TEST(Config, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "no tokens configured: use --tokens FILE or GORV_SERVER_TOKENS"},
      {{"--tokens", "t", "--listen", "8080"}, "invalid address \"8080\": want host:port"},
      {{"--tokens", "t", "--listen", "[::1]8080"}, "invalid address \"[::1]8080\": want host:port"},
      {{"--tokens", "t", "--listen", "a:99999"}, "invalid address \"a:99999\": want host:port"},
      {{"--tokens", "t", "--plain-listen", "80"}, "invalid --plain-listen: invalid address \"80\": want host:port"},
      {{"--tokens", "t", "--domain", "bad_domain"}, "invalid --domain \"bad_domain\""},
      {{"--tokens", "t", "--domain", "-x.com"}, "invalid --domain \"-x.com\""},
      {{"--tokens", "t", "--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--tokens", "t", "--max-tunnels", "0"}, "invalid --max-tunnels \"0\": want a positive number"},
      {{"--tokens", "t", "--public-scheme", "ftp"}, "invalid --public-scheme \"ftp\": want http or https"},
      {{"--tokens", "t", "--log-level", "loud"}, "invalid --log-level \"loud\""},
      {{"--tokens", "t", "--shutdown-grace", "5"}, "invalid --shutdown-grace: invalid duration \"5\""},
      {{"--tokens", "t", "extra"}, "unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    auto [r, out] = parse(c.args);
    EXPECT_EQ(r.err.message(), c.message);
  }
  auto [r, out] = parse({"--nope"});
  EXPECT_EQ(r.err.message(), "flag provided but not defined: -nope");
  EXPECT_NE(out.find("Usage of gorv-server:"), std::string::npos);
}

TEST(Config, HelpListsEveryFlag) {
  auto [r, out] = parse({"--help"});
  EXPECT_TRUE(base::is(r.err, base::ErrHelp));
  for (const char* flag : {"-listen", "-plain-listen", "-domain", "-tls-cert", "-tls-key", "-tokens", "-max-tunnels", "-latest-version",
                           "-min-client-version", "-bin-dir", "-public-scheme", "-public-port", "-log-level",
                           "-shutdown-grace", "-head-timeout", "-register-timeout"}) {
    EXPECT_NE(out.find(std::string("  ") + flag + " "), std::string::npos) << flag;
  }
}

TEST(Config, Durations) {
  struct Case {
    const char* text;
    base::Duration want;
    bool ok;
  };
  const Case cases[] = {
      {"0", 0s, true},       {"250ms", 250ms, true}, {"5s", 5s, true},   {"1.5s", 1500ms, true},
      {"2m", 120s, true},    {"1h", 3600s, true},    {"5", 0s, false},   {"s", 0s, false},
      {"1.2.3s", 0s, false}, {"-1s", 0s, false},     {"1d", 0s, false},  {"", 0s, false},
  };
  for (const auto& c : cases) {
    auto [d, err] = parse_duration(c.text);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace gorv::server
