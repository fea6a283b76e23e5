// gorv http up to the point where the tunnel would start: the local target, flags, log level,
// token and configuration file. (The tunnel itself is exercised against gorv-server in
// tests/e2e.)
#include "cmd/gorv/http.hpp"
#include "cmd/gorv/run.hpp"
#include "testkit/testkit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace gorv::cmd {
namespace {

// Tests gorv http up to the start of the tunnel. localAddr turns a typed target into host:port or
// an exact error message. The HTTPCommand fixture runs the dispatcher on its own io_context, with
// HOME and XDG_CONFIG_HOME pointed at a temporary folder and GORV_TOKEN and GORV_SERVER unset, and
// restores all four afterwards. Each case compares the exit status with the exact out and err
// text, including the flag listing. The cases show the target being checked before the log level,
// and the log level before the token lookup.
TEST(LocalAddr, TargetsAsTypedBecomeHostAndPort) {
  // A bare port gets localhost, and a URL gives its host with its explicit port or the scheme
  // default (80 or 443). Path, query, userinfo and fragment are dropped, the scheme is matched in
  // any case, surrounding whitespace is trimmed, and leading zeros or a plus sign stay as typed.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"3000", "localhost:3000"},
      {":3000", "localhost:3000"},
      {"example.test:8080", "example.test:8080"},
      {"[::1]:8080", "[::1]:8080"},
      {"http://localhost", "localhost:80"},
      {"https://app.test", "app.test:443"},
      {"HTTP://localhost:3000/path?q=1", "localhost:3000"},
      {"https://[::1]", "[::1]:443"},
      {"http://:8080", "localhost:8080"},
      {"http://user:pw@app.test:81/x#f", "app.test:81"},
      {"65535", "localhost:65535"},
      {"08080", "localhost:08080"},
      {"+80", "localhost:+80"},
      {"  3000\t\n", "localhost:3000"},
  };
  for (const auto& [typed, want] : ok) {
    auto [addr, err] = localAddr(typed);
    EXPECT_FALSE(err) << typed << ": " << err.message();
    EXPECT_EQ(addr, want) << typed;
  }

  // Rejected: IPv6 without a port, port 0 or anything above 65535, a name with no port, an empty
  // port, and any scheme other than http or https; whitespace alone counts as empty.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"::1", "invalid local address \"::1\": use PORT or HOST:PORT"},
      {"[::1]", "invalid local address \"[::1]\": use PORT or HOST:PORT"},
      {"0", "invalid local address \"0\": use PORT or HOST:PORT"},
      {"65536", "invalid local address \"65536\": use PORT or HOST:PORT"},
      {"abc", "invalid local address \"abc\": use PORT or HOST:PORT"},
      {"localhost", "invalid local address \"localhost\": use PORT or HOST:PORT"},
      {"-5", "invalid local address \"-5\": use PORT or HOST:PORT"},
      {"host:", "invalid local address \"host:\": use PORT or HOST:PORT"},
      {"http://localhost:0", "invalid local address \"http://localhost:0\": use PORT or HOST:PORT"},
      {"ftp://host:21", "invalid local address \"ftp://host:21\": unsupported scheme \"ftp\""},
      {"ws://localhost:3000", "invalid local address \"ws://localhost:3000\": unsupported scheme \"ws\""},
      {"   ", "empty local address"},
      {"", "empty local address"},
  };
  for (const auto& [typed, want] : bad) {
    auto [addr, err] = localAddr(typed);
    EXPECT_EQ(err.message(), want) << typed;
    // On each of these failures addr is empty.
    EXPECT_EQ(addr, "") << typed;
  }

  // A URL that does not parse keeps the reader's error as the cause.
  auto [addr, err] = localAddr("http://[::1");
  // Only the prefix is fixed; the parser's message follows it.
  EXPECT_EQ(err.message().rfind("invalid local address \"http://[::1\": ", 0), 0u) << err.message();
}

// The exact text that -h and --help print, and that follows a flag error, all on err; it shows
// warn as the -log-level default.
const char* const kListing =
    "Usage of gorv http:\n"
    "  -config string\n"
    "    \tpath to config file\n"
    "  -host-header string\n"
    "    \trewrite the Host header sent to the local service\n"
    "  -insecure\n"
    "    \tallow insecure TLS connections\n"
    "  -log-level string\n"
    "    \tdebug, info, warn or error (default \"warn\")\n"
    "  -s string\n"
    "    \trequest a specific subdomain (shorthand)\n"
    "  -server string\n"
    "    \ttunnel server\n"
    "  -subdomain string\n"
    "    \trequest a specific subdomain\n"
    "  -token string\n"
    "    \tclient token\n";

// The message printed when no token is found, which the cases expect before any connection.
const char* const kNoToken = "gorv: no token: run 'gorv login <token>' or set GORV_TOKEN\n";

// Runs "gorv http ..." through the dispatcher with the configuration directory in a temporary
// folder and no token or server in the environment.
class HTTPCommand : public ::testing::Test {
 protected:
  // Each variable is saved before being changed, including whether it was unset, so TearDown can
  // put back the exact state.
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GORV_TOKEN", "GORV_SERVER"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.file("xdg").c_str(), 1);
    ::unsetenv("GORV_TOKEN");
    ::unsetenv("GORV_SERVER");
  }
  // Variables that had no value are unset again rather than set to empty.
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  struct Outcome {
    int status = -1;
    std::string out, err;
  };
  Outcome http(std::vector<std::string> args) {
    // The subcommand name is prepended, so args are the words typed after "gorv http".
    args.insert(args.begin(), "http");
    boost::asio::io_context io;
    base::StringWriter out, err;
    Outcome o;
    boost::asio::co_spawn(io, run(base::Context::make(), std::move(args), out, err),
                          [&](std::exception_ptr e, int s) {
                            EXPECT_FALSE(e);
                            o.status = s;
                          });
    // run returns once the command coroutine completes; status stays -1 if the handler never runs.
    io.run();
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  // A fresh folder for each test; HOME and XDG_CONFIG_HOME point into it.
  testkit::TempDir home;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(HTTPCommand, CommandLinesThatEndBeforeTheTunnelStarts) {
  const std::string usage = "gorv: usage: gorv http <port | host:port> [flags]\n";
  const std::string bad_port = "gorv: invalid local address \"-5\": use PORT or HOST:PORT\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 1, usage},
      {{"3000", "4000"}, 1, usage},
      // A boolean flag never takes the next argument: "false" is a second target.
      {{"3000", "--insecure", "false"}, 1, usage},
      // "--" keeps the argument after it from being read as a flag.
      {{"--", "-5"}, 1, bad_port},
      {{"3000", "--nope"}, 1,
       std::string("flag provided but not defined: -nope\n") + kListing + "gorv: flag provided but not defined: -nope\n"},
      {{"-h"}, 0, kListing},
      {{"3000", "--help"}, 0, kListing},
      {{"3000", "--log-level"}, 1,
       std::string("flag needs an argument: -log-level\n") + kListing + "gorv: flag needs an argument: -log-level\n"},
      // Accepted levels go on to the token lookup.
      {{"3000", "--log-level", "INFO"}, 1, kNoToken},
      {{"3000", "--log-level=debug+2"}, 1, kNoToken},
      {{"3000", "--log-level", "error-4"}, 1, kNoToken},
      {{"3000", "--log-level", "verbose"}, 1, "gorv: invalid --log-level \"verbose\"\n"},
      {{"3000", "--log-level", "warn+"}, 1, "gorv: invalid --log-level \"warn+\"\n"},
      {{"3000", "--log-level="}, 1, "gorv: invalid --log-level \"\"\n"},
      // The target is checked before the level.
      {{"abc", "--log-level", "verbose"}, 1, "gorv: invalid local address \"abc\": use PORT or HOST:PORT\n"},
      // An empty token flag counts as not given.
      {{"3000", "--token", ""}, 1, kNoToken},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The argument list, printed with each failed expectation.
    for (const auto& a : c.args) shown += a + " ";
    const Outcome o = http(c.args);
    EXPECT_EQ(o.status, c.status) << shown;
    // Nothing goes to out in any case, help included: the listing goes to err.
    EXPECT_EQ(o.out, "") << shown;
    EXPECT_EQ(o.err, c.err) << shown;
  }
}

TEST_F(HTTPCommand, ConfigurationFileIsReadEvenWhenFlagsGiveEverything) {
  const std::string bad = home.file("bad.yaml");
  testkit::write_file(bad, "server: [unclosed\n");
  const Outcome o = http({"3000", "--token", "t", "--server", "127.0.0.1:1", "--config", bad});
  EXPECT_EQ(o.status, 1);
  // Only the prefix with the file path is fixed; the YAML parser's own message follows it.
  EXPECT_EQ(o.err.rfind("gorv: config: parse " + bad + ": yaml: ", 0), 0u) << o.err;
  EXPECT_EQ(o.out, "");

  // Neither the default file nor a named one that has no token is enough.
  testkit::write_file(home.file("server-only.yaml"), "server: tunnel.test\n");
  EXPECT_EQ(http({"3000", "--config", home.file("server-only.yaml")}).err, kNoToken);
}

}  // namespace
}  // namespace gorv::cmd
