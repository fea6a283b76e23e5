#include "client/config/yaml.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

namespace gorv::client::config {
namespace {

TEST(ConfigYaml, ResolvesAsNonText) {
  const char* other_types[] = {
      // integers
      "0", "42", "-17", "+3", "0123", "089", "1_000", "0x1F", "0xdead_beef", "-0x1", "0o17", "+0o7", "0b1010",
      "-0b1_0",
      // floats
      "1.5", "-0.5", "1.", ".5", "+.5", "1e3", "1E+3", "1.5e-3", "1_000.25", ".inf", "-.Inf", "+.INF", ".nan",
      ".NaN",
      // booleans, null, merge key
      "true", "True", "TRUE", "false", "False", "FALSE", "null", "Null", "NULL", "~", "<<",
      // older booleans
      "y", "Y", "n", "N", "yes", "Yes", "YES", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF",
      // dates and timestamps
      "2001-12-14", "2001-1-2", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "2001-12-15T02:59:43.1Z",
      "2001-12-15 2:59:43.10", "2002-12-14 21:59:43 Z",
      // base 60
      "1:20", "190:20:30", "-1:5:59", "1:20.5", "12:30:45.",
  };
  for (const char* v : other_types) EXPECT_TRUE(resolves_as_non_text(v)) << v;

  const char* texts[] = {
      "abc", "tok_123", "0x", "0xg1", "0b2", "0o8", "1.2.3", "10.0.0.1", "1:60", "1:2:", "12:345", "1e", "1e+",
      ".", "+", "-", "-.", "inf", "nan", ".infinity", "NaN", "yES", "Yes!", "nil", "none", "TRUE1", "2001-12",
      "2001-12-14x", "2001-12-14T", "2001-12-14 21:59", "01-12-14", "localhost:3000", "tunnel.example.com",
      "https://tunnel.example.com", "=", "<", "<<<", "~~",
  };
  for (const char* v : texts) EXPECT_FALSE(resolves_as_non_text(v)) << v;
}

TEST(ConfigYaml, ScalarStyle) {
  using S = ScalarStyle;
  const struct {
    std::string v;
    S want;
  } cases[] = {
      {"abc-DEF_123", S::kPlain},
      {"https://tunnel.example.com:8443/x?y=1#frag", S::kPlain},
      {"a b", S::kPlain},
      {"caf\xc3\xa9", S::kPlain},
      {"\xf0\x9f\x98\x80", S::kPlain},  // printable beyond the BMP
      {"a:b", S::kPlain},
      {"a#b", S::kPlain},
      {"-a", S::kPlain},
      {"?a", S::kPlain},
      {"--a", S::kPlain},
      {"it's", S::kPlain},
      {"12345", S::kDoubleQuoted},
      {"yes", S::kDoubleQuoted},
      {"2001-12-14", S::kDoubleQuoted},
      {" a", S::kSingleQuoted},
      {"a ", S::kSingleQuoted},
      {"#a", S::kSingleQuoted},
      {"'a", S::kSingleQuoted},
      {"\"a", S::kSingleQuoted},
      {"@a", S::kSingleQuoted},
      {"`a", S::kSingleQuoted},
      {"%a", S::kSingleQuoted},
      {"[a", S::kSingleQuoted},
      {"{a", S::kSingleQuoted},
      {"*a", S::kSingleQuoted},
      {"&a", S::kSingleQuoted},
      {"!a", S::kSingleQuoted},
      {"|a", S::kSingleQuoted},
      {">a", S::kSingleQuoted},
      {",a", S::kSingleQuoted},
      {"-", S::kSingleQuoted},
      {"- a", S::kSingleQuoted},
      {"?", S::kSingleQuoted},
      {":", S::kSingleQuoted},
      {": a", S::kSingleQuoted},
      {"a:", S::kSingleQuoted},
      {"a: b", S::kSingleQuoted},
      {"a #b", S::kSingleQuoted},
      {"---a", S::kSingleQuoted},
      {"...", S::kSingleQuoted},
      {"a\tb", S::kDoubleQuoted},
      {"a\x01", S::kDoubleQuoted},
      {"a\xc2\x85", S::kDoubleQuoted},  // NEL
      {"a\xff", S::kDoubleQuoted},      // not UTF-8
      {"a\rb", S::kDoubleQuoted},
      {"a\nb", S::kLiteral},
      {" a\nb", S::kLiteral},
      {"\na", S::kLiteral},
      {"a\n", S::kLiteral},
      {"a\n\n", S::kLiteral},
      {"a\n b", S::kLiteral},
      {"a\nb ", S::kDoubleQuoted},   // blank at the end
      {"a \nb", S::kDoubleQuoted},   // blank before a break
      {"a\n\tb", S::kDoubleQuoted},  // tab
      {"a\n\x01", S::kDoubleQuoted},
  };
  for (const auto& c : cases) EXPECT_EQ(scalar_style(c.v), c.want) << base::quote(c.v);
}

struct Written {
  File f;
  std::string text;
};

const Written kWritten[] = {
    {{"tunnel.example.com", "tok_ABC-123"}, "server: tunnel.example.com\ntoken: tok_ABC-123\n"},
    {{"", "tok_ABC-123"}, "token: tok_ABC-123\n"},
    {{"https://tunnel.example.com:8443", ""}, "server: https://tunnel.example.com:8443\n"},
    {{"", ""}, "{}\n"},
    {{"", "12345"}, "token: \"12345\"\n"},
    {{"", "007"}, "token: \"007\"\n"},
    {{"", "0x1F"}, "token: \"0x1F\"\n"},
    {{"", "1.5e3"}, "token: \"1.5e3\"\n"},
    {{"", "on"}, "token: \"on\"\n"},
    {{"null", "~"}, "server: \"null\"\ntoken: \"~\"\n"},
    {{"", "2001-12-14"}, "token: \"2001-12-14\"\n"},
    {{"", "12:30"}, "token: \"12:30\"\n"},
    {{"", "<<"}, "token: \"<<\"\n"},
    {{"", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80"}, "token: caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\n"},
    {{"", "it's"}, "token: it's\n"},
    {{"", " it's "}, "token: ' it''s '\n"},
    {{"", "#hash"}, "token: '#hash'\n"},
    {{"", "a: b"}, "token: 'a: b'\n"},
    {{"", "- x"}, "token: '- x'\n"},
    {{"", "---"}, "token: '---'\n"},
    {{"", "tab\there"}, "token: \"tab\\there\"\n"},
    {{"", "bell\x07"}, "token: \"bell\\a\"\n"},
    {{"", "\xf0\x9f\x98\x80\t"}, "token: \"\xf0\x9f\x98\x80\\t\"\n"},
    {{"", std::string(200, 'x') + " " + std::string(200, 'y')}, "token: " + std::string(200, 'x') + " " + std::string(200, 'y') + "\n"},
    {{"", "line1\nline2"}, "token: |-\n    line1\n    line2\n"},
    {{"", "line1\nline2\n"}, "token: |\n    line1\n    line2\n"},
    {{"a\nb\n\n", "x"}, "server: |+\n    a\n    b\n\ntoken: x\n"},
    {{"", "a\n\n"}, "token: |+\n    a\n\n"},
    {{"", " lead\nx"}, "token: |4-\n     lead\n    x\n"},
    {{"", "\xf0\x9f\x98\x80\n\xe6\x97\xa5"}, "token: |-\n    \xf0\x9f\x98\x80\n    \xe6\x97\xa5\n"},
    {{"", "trail \nx"}, "token: \"trail \\nx\"\n"},
    {{"", "x\ny "}, "token: \"x\\ny \"\n"},
};

TEST(ConfigYaml, WrittenForms) {
  for (const auto& w : kWritten) {
    auto [text, err] = encode(w.f);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(text, w.text) << base::quote(w.f.Server) << " " << base::quote(w.f.Token);
  }
}

TEST(ConfigYaml, WrittenFormsReadBack) {
  std::vector<File> files;
  for (const auto& w : kWritten) files.push_back(w.f);
  // Values the other tables do not reach: every control character, separators, a byte-order mark,
  // and private-use characters next to characters beyond the BMP (which are written through
  // private-use stand-ins).
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  files.push_back({controls, "\x7f\xc2\x80\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf"});
  files.push_back({"\xee\x80\x80\xf0\x9f\x98\x80", "\xf0\x90\x80\x80\n\xee\x80\x81"});
  for (const auto& f : files) {
    auto [text, err] = encode(f);
    ASSERT_FALSE(err) << err.message();
    auto [back, derr] = decode(text);
    ASSERT_FALSE(derr) << derr.message() << "\n" << text;
    EXPECT_EQ(back, f) << text;
  }
}

TEST(ConfigYaml, InvalidUtf8CannotBeEncoded) {
  auto [text, err] = encode({"", "a\xff"});
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("token"), std::string::npos) << err.message();
}

TEST(ConfigYaml, Reading) {
  const struct {
    std::string text;
    File want;
  } ok[] = {
      {"", {}},
      {"# only a comment\n", {}},
      {"---\n", {}},
      {"~\n", {}},
      {"null\n", {}},
      {"{}\n", {}},
      {"server: a.example\ntoken: t\n", {"a.example", "t"}},
      {"token: 00123\n", {"", "00123"}},  // leading zeros stay
      {"token: 0x1F\nserver: 1.50\n", {"1.50", "0x1F"}},
      {"token: \"12345\"\n", {"", "12345"}},
      {"token: 'it''s'\n", {"", "it's"}},
      {"token: true\n", {"", "true"}},
      {"token:\nserver: ~\n", {}},
      {"token: null\n", {}},
      {"token: \"null\"\n", {"", "null"}},
      {"token: !!str null\n", {"", "null"}},
      {"token: |\n  a\n  b\n", {"", "a\nb\n"}},
      {"token: >-\n  a\n  b\n", {"", "a b"}},
      {"{server: s, token: t}", {"s", "t"}},
      {"server: s\nextra: [1, 2]\nnested: {a: b}\nServer: x\n", {"s", ""}},  // other keys ignored
      {"base: &b tok\ntoken: *b\n", {"", "tok"}},
      {"token: t\n---\ntoken: second\n", {"", "t"}},  // first document only
      {"token: t\n...\n%% not yaml [\n", {"", "t"}},
      {"\xef\xbb\xbftoken: t\n", {"", "t"}},  // byte-order mark
  };
  for (const auto& c : ok) {
    auto [f, err] = decode(c.text);
    ASSERT_FALSE(err) << base::quote(c.text) << ": " << err.message();
    EXPECT_EQ(f, c.want) << base::quote(c.text);
  }

  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"server: a\nserver: b\n", "yaml: line 2: key \"server\" already defined at line 1"},
      {"x: 1\ntoken: t\n'x': 2\n", "yaml: line 3: key \"x\" already defined at line 1"},
      {"token:\n  - a\n", "yaml: line 2: token must be a text, not a sequence"},
      {"server: {a: b}\n", "yaml: line 1: server must be a text, not a mapping"},
      {"m: &m {a: b}\nserver: *m\n", "yaml: line 2: server must be a text, not a mapping"},
      {"- a\n- b\n", "yaml: line 1: the top level must be a mapping, not a sequence"},
      {"just text\n", "yaml: line 1: the top level must be a mapping, not a text"},
      {"\"\"\n", "yaml: line 1: the top level must be a mapping, not a text"},
      {"token: *nowhere\n", "yaml: line 1: unknown anchor \"nowhere\""},
      {"server: [a\n", "yaml: line "},
      {"server: a\n  bad: indent\n", "yaml: line 2: "},
      {"token: \"open\n", "yaml: line "},
      {"server: a\n]\n", "yaml: line 2: "},
      {"token: a\xff\n", "yaml: "},
  };
  for (const auto& c : bad) {
    auto [f, err] = decode(c.text);
    ASSERT_TRUE(err) << base::quote(c.text);
    EXPECT_TRUE(err.message().starts_with(c.error)) << base::quote(c.text) << ": " << err.message();
  }
}

}  // namespace
}  // namespace gorv::client::config
