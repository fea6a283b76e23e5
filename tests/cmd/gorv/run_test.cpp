#include "cmd/gorv/run.hpp"

#include "base/text.hpp"
#include "cmd/gorv/program.hpp"
#include "protocol/message.hpp"
#include "testkit/testkit.hpp"
#include "transport/errors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace gorv::cmd {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome dispatch(std::vector<std::string> args) {
  boost::asio::io_context io;
  base::StringWriter out, err;
  Outcome o;
  boost::asio::co_spawn(io, run(base::Context::make(), std::move(args), out, err), [&](std::exception_ptr e, int s) {
    EXPECT_FALSE(e);
    o.status = s;
  });
  io.run();
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(Run, UsageText) {
  const std::string& u = usageText();
  EXPECT_EQ(u,
            "gorv - expose a local HTTP service through a gorv tunnel\n"
            "\n"
            "Usage:\n"
            "  gorv http <port | addr | url> [flags]  start a tunnel\n"
            "  gorv login <token> [--server DOMAIN]   save credentials to the config file\n"
            "  gorv update [--server DOMAIN]          update gorv to the latest version\n"
            "  gorv version                           print the version\n"
            "  gorv help                              print usage\n"
            "\n"
            "Flags for \"gorv http\":\n"
            "  -s, --subdomain NAME request a specific subdomain (default: random)\n"
            "  --host-header HOST   rewrite the Host header sent to the local service\n"
            "  --server DOMAIN      tunnel server (default: " +
                std::string(defaultServer()) +
                ")\n"
                "  --token TOKEN        client token (default: $GORV_TOKEN or the config file)\n"
                "  --config PATH        path to config file (default: ~/.config/gorv/config.yaml)\n"
                "  --insecure           allow insecure TLS connections\n"
                "  --log-level LEVEL    debug, info, warn or error (default: warn)\n");
  EXPECT_FALSE(defaultServer().empty());
}

TEST(Run, Dispatch) {
  const std::string& u = usageText();
  const std::string unknown = "gorv: unknown command ";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", u},
      {{"help", "extra", "--nope"}, 0, u, ""},
      {{"-h"}, 0, u, ""},
      {{"--help"}, 0, u, ""},
      {{"version", "extra"}, 0, "gorv " + programVersion() + "\n", ""},
      {{"-help"}, 2, "", unknown + "\"-help\"\n\n" + u},
      {{"HTTP"}, 2, "", unknown + "\"HTTP\"\n\n" + u},
      {{""}, 2, "", unknown + "\"\"\n\n" + u},
      {{"v\xc3\xa9rsion\x1b\""}, 2, "", unknown + "\"v\xc3\xa9rsion\\x1b\\\"\"\n\n" + u},
      {{"http"}, 1, "", "gorv: usage: gorv http <port | host:port> [flags]\n"},
      // Reaches the update command's flag parser (a real update is never started from here).
      {{"update", "--bogus"}, 1, "",
       "flag provided but not defined: -bogus\n"
       "Usage of gorv update:\n  -config string\n    \tpath to config file\n  -insecure\n"
       "    \tallow insecure TLS connections\n  -server string\n    \ttunnel server to download from\n"
       "gorv: flag provided but not defined: -bogus\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = dispatch(c.args);
    const std::string first = c.args.empty() ? "(none)" : base::quote(c.args.front());
    EXPECT_EQ(o.status, c.status) << first;
    EXPECT_EQ(o.out, c.out) << first;
    EXPECT_EQ(o.err, c.err) << first;
  }
}

TEST(Run, Describe) {
  const base::Error refusal = base::make_typed<protocol::Error>("tunnel_limit", "too many tunnels for this account");
  const struct {
    base::Error err;
    std::string want;
  } cases[] = {
      {base::make_error("empty local address"), "empty local address"},
      {base::errorf("dial: {}", transport::ErrUnauthorized),
       "the server rejected the token; check --token, $GORV_TOKEN or run 'gorv login <token>'"},
      {base::errorf("read register reply: {}", refusal), "too many tunnels for this account (tunnel_limit)"},
      {refusal, "too many tunnels for this account (tunnel_limit)"},
      {base::errorf("{}; {}", refusal, base::errorf("x: {}", transport::ErrUnauthorized)),
       "the server rejected the token; check --token, $GORV_TOKEN or run 'gorv login <token>'"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.err), c.want) << c.err.message();
}

TEST(Run, LoginFlagErrorsAndHelpWriteNothing) {
  testkit::TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  const std::string listing =
      "Usage of gorv login:\n"
      "  -config string\n"
      "    \tpath to config file\n"
      "  -server string\n"
      "    \ttunnel server to save\n";
  const std::string usage_error = "gorv: usage: gorv login <token> [--server DOMAIN]\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"login", "--config", path, "-h"}, 0, listing},
      {{"login", "tok", "--help", "--config", path}, 0, listing},
      {{"login", "--config", path, "-tok"}, 1,
       "flag provided but not defined: -tok\n" + listing + "gorv: flag provided but not defined: -tok\n"},
      {{"login", "tok", "--config"}, 1, "flag needs an argument: -config\n" + listing + "gorv: flag needs an argument: -config\n"},
      {{"login", "--config", path}, 1, usage_error},
      {{"login", "--config", path, "a", "b"}, 1, usage_error},
  };
  for (const auto& c : cases) {
    const Outcome o = dispatch(c.args);
    EXPECT_EQ(o.status, c.status) << c.args.back();
    EXPECT_EQ(o.out, "") << c.args.back();
    EXPECT_EQ(o.err, c.err) << c.args.back();
    EXPECT_EQ(testkit::file_mode(path), -1) << "nothing may be written";
  }
}

}  // namespace
}  // namespace gorv::cmd
