/*
 * Checks FlagSet against the flags of the tunnel command. One test checks the usage listing.
 * Others cover the one-pass parse, which stops at the first non-flag and leaves the remaining
 * arguments in rest(), and the error and help messages written to the err writer. The last test
 * covers parseInterspersed, which also collects positional arguments that appear between flags.
 * Each case starts from a fresh TunnelFlags, so no value or output carries over between cases.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace gorv::base {
namespace {

using Args = std::vector<std::string>;

// The flags of the tunnel command: texts, a shared value under two names, a default, a boolean.
struct TunnelFlags {
  // FlagSet writes its error messages and the usage listing here, and the tests compare against
  // f.err.str().
  StringWriter err;
  FlagSet fs{"gorv http", err};
  std::string subdomain, host_header, server, token, log_level, config;
  bool insecure = false;

  TunnelFlags() {
    fs.text(&subdomain, "subdomain", "", "request a specific subdomain");
    // Two names bound to one variable share a single value: whichever name appears last on the
    // command line sets it.
    fs.text(&subdomain, "s", "", "request a specific subdomain (shorthand)");
    fs.text(&host_header, "host-header", "", "rewrite the Host header sent to the local service");
    fs.text(&server, "server", "", "tunnel server");
    fs.text(&token, "token", "", "client token");
    fs.text(&log_level, "log-level", "warn", "debug, info, warn or error");
    fs.boolean(&insecure, "insecure", false, "allow insecure TLS connections");
    fs.text(&config, "config", "", "path to config file");
  }
};

// The expected listing is sorted by name. Text flags show " string" after the name, and each
// description follows on its own line after four spaces and a tab. Only a non-empty default, here
// "warn", adds a "(default ...)" note, and a false boolean adds none.
constexpr const char* kTunnelUsage =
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

TEST(Flags, UsageListingIsSortedWithDefaults) {
  TunnelFlags f;
  EXPECT_EQ(f.fs.usage(), kTunnelUsage);
  EXPECT_EQ(f.log_level, "warn");  // defaults are in place before parsing

  // Defaults are shown quoted with escapes; a boolean that defaults to true shows it plainly.
  StringWriter err;
  FlagSet fs("x", err);
  std::string t;
  bool b;
  fs.text(&t, "t", "a \"b\"\n", "text");
  fs.boolean(&b, "b", true, "flag");
  // The text default is shown quoted, so its quote marks and newline appear escaped, and the true
  // boolean default appears unquoted as "(default true)".
  EXPECT_EQ(fs.usage(), "Usage of x:\n  -b\n    \tflag (default true)\n  -t string\n    \ttext (default \"a \\\"b\\\"\\n\")\n");
}

// Each row lists the arguments, the expected subdomain, token and insecure values, and the
// expected rest().
TEST(Flags, OnePassForms) {
  const struct {
    Args args;
    std::string subdomain, token;
    bool insecure;
    Args rest;
  } cases[] = {
      {{"-token", "t1", "x"}, "", "t1", false, {"x"}},
      {{"--token=t1", "x"}, "", "t1", false, {"x"}},
      {{"-token=", "x"}, "", "", false, {"x"}},
      {{"-token", "-x"}, "", "-x", false, {}},  // a value may look like a flag
      {{"-token=a=b"}, "", "a=b", false, {}},
      {{"-s", "a", "--subdomain", "b", "-s=c"}, "c", "", false, {}},  // one value, last wins
      {{"-subdomain", "a", "-s", "b"}, "b", "", false, {}},
      {{"-insecure", "false"}, "", "", true, {"false"}},  // a boolean never takes the next argument
      {{"-insecure=false"}, "", "", false, {}},
      {{"--insecure=T", "-token", "t"}, "", "t", true, {}},
      {{"-insecure=0"}, "", "", false, {}},
      {{"x", "-token", "t"}, "", "", false, {"x", "-token", "t"}},  // stops at the first non-flag
      {{"-", "-token", "t"}, "", "", false, {"-", "-token", "t"}},  // a lone "-" is not a flag
      {{"--", "-token", "t"}, "", "", false, {"-token", "t"}},      // "--" is dropped and ends the flags
      {{"-token", "t", "--", "--"}, "", "t", false, {"--"}},
      {{}, "", "", false, {}},
  };
  // Each argument is wrapped in brackets in the failure message, which shows empty arguments and
  // where each argument begins and ends.
  for (const auto& c : cases) {
    TunnelFlags f;
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    // parse returns an empty Error on success, and nothing may be written to err.
    ASSERT_FALSE(f.fs.parse(c.args)) << joined;
    EXPECT_EQ(f.subdomain, c.subdomain) << joined;
    EXPECT_EQ(f.token, c.token) << joined;
    EXPECT_EQ(f.insecure, c.insecure) << joined;
    EXPECT_EQ(f.fs.rest(), c.rest) << joined;
    EXPECT_EQ(f.err.str(), "") << joined;
  }
}

// Each failure returns an error with the message, writes that message to err followed by the full
// usage, and is never ErrHelp. Names are case-sensitive ("-Token"), three dashes or an empty name
// is bad syntax, a text flag at the end has no value, and a boolean given with '=' rejects "yes",
// the empty text and mixed case.
TEST(Flags, ErrorsWriteMessageAndUsage) {
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Token", "x"}, "flag provided but not defined: -Token"},
      {{"---token"}, "bad flag syntax: ---token"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-token"}, "flag needs an argument: -token"},
      {{"-s", "a", "--server"}, "flag needs an argument: -server"},
      {{"-insecure=yes"}, "invalid boolean value \"yes\" for -insecure: parse error"},
      {{"-insecure="}, "invalid boolean value \"\" for -insecure: parse error"},
      {{"-insecure=tRUE"}, "invalid boolean value \"tRUE\" for -insecure: parse error"},
  };
  for (const auto& c : cases) {
    TunnelFlags f;
    const Error err = f.fs.parse(c.args);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(is(err, ErrHelp));
    EXPECT_EQ(f.err.str(), c.message + "\n" + kTunnelUsage);
  }
}

TEST(Flags, HelpRequest) {
  // The last argument list shows that -h ends parsing before the unknown -nope is reached, so only
  // the usage is written and no error message.
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--h"}, Args{"--help"}, Args{"-token", "t", "-h", "-nope"}}) {
    TunnelFlags f;
    const Error err = f.fs.parse(args);
    EXPECT_TRUE(is(err, ErrHelp)) << args.front();
    EXPECT_EQ(f.err.str(), kTunnelUsage);  // the listing alone, no message
  }
  // A set that defines -h itself gets the flag, not the help request.
  StringWriter err;
  FlagSet fs("x", err);
  bool h = false;
  fs.boolean(&h, "h", false, "human");
  EXPECT_FALSE(fs.parse({"-h"}));
  EXPECT_TRUE(h);
}

// Unlike parse, parseInterspersed carries on past positional arguments. A "--" protects only the
// argument right after it: {"--", "-5", "-token", "t"} makes "-5" positional and still parses the
// token. In {"a", "--", "--", "b"} the first "--" turns the second into a positional argument.
TEST(Flags, ParseInterspersed) {
  const struct {
    Args args;
    Args positional;
    std::string subdomain, token;
    bool insecure;
  } cases[] = {
      {{"--token", "t", "3000", "--subdomain", "demo", "-s", "other"}, {"3000"}, "other", "t", false},
      {{"3000", "--insecure", "false"}, {"3000", "false"}, "", "", true},
      {{"--", "-5"}, {"-5"}, "", "", false},
      {{"--", "-5", "-token", "t"}, {"-5"}, "", "t", false},  // only the argument right after "--" is shielded
      {{"a", "--", "--", "b"}, {"a", "--", "b"}, "", "", false},
      {{"a", "-", "b"}, {"a", "-", "b"}, "", "", false},
      {{"-token", "t"}, {}, "", "t", false},
      {{}, {}, "", "", false},
  };
  for (const auto& c : cases) {
    TunnelFlags f;
    // Returns the positional arguments together with the error; on failure the positional list is
    // empty.
    auto [positional, err] = parseInterspersed(f.fs, c.args);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(positional, c.positional);
    EXPECT_EQ(f.subdomain, c.subdomain);
    EXPECT_EQ(f.token, c.token);
    EXPECT_EQ(f.insecure, c.insecure);
  }

  TunnelFlags bad;
  auto [positional, err] = parseInterspersed(bad.fs, {"3000", "-nope"});
  EXPECT_EQ(err.message(), "flag provided but not defined: -nope");
  // The "3000" gathered before the error is not returned.
  EXPECT_TRUE(positional.empty());

  TunnelFlags help;
  auto [none, herr] = parseInterspersed(help.fs, {"3000", "--help"});
  EXPECT_TRUE(is(herr, ErrHelp));
  // A help request also returns no positional arguments.
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace gorv::base
