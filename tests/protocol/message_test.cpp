#include "protocol/message.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

#include "protocol/print.hpp"

#include <string>

namespace gorv::protocol {
namespace {

Message Register(std::string subdomain = {}, std::string host_header = {}, std::string client_version = {}) {
  Message m;
  m.Type = "register";
  m.ProtocolVersion = 1;
  m.Subdomain = std::move(subdomain);
  m.HostHeader = std::move(host_header);
  m.ClientVersion = std::move(client_version);
  return m;
}

TEST(Encode, MembersInOrderAndOmissions) {
  Message full;
  full.Type = "error";
  full.ProtocolVersion = -7;
  full.Subdomain = "s";
  full.HostHeader = "h";
  full.ClientVersion = "c";
  full.URL = "u";
  full.LatestVersion = "l";
  full.Code = "forbidden";
  full.Message = "m";

  Message ack;
  ack.Type = "ack";
  ack.Subdomain = "demo";
  ack.URL = "https://demo.example.test";
  ack.LatestVersion = "v0.3.0";

  struct Case {
    const char* name;
    Message m;
    std::string want;
  };
  const Case cases[] = {
      {"register without options", Register(), R"({"type":"register","protocol_version":1})"},
      {"register with options", Register("demo", "localhost:3000", "v0.2.0"),
       R"({"type":"register","protocol_version":1,"subdomain":"demo","host_header":"localhost:3000","client_version":"v0.2.0"})"},
      {"empty type is still written", Message{}, R"({"type":""})"},
      {"ack", ack, R"({"type":"ack","subdomain":"demo","url":"https://demo.example.test","latest_version":"v0.3.0"})"},
      {"every field", full,
       R"({"type":"error","protocol_version":-7,"subdomain":"s","host_header":"h","client_version":"c","url":"u","latest_version":"l","code":"forbidden","message":"m"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.m), c.want) << c.name;
}

TEST(Encode, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;  // the JSON string, quotes included
  };
  const Case cases[] = {
      {"<b>", R"("\u003cb\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f/'", "\"\x7f/'\""},                            // DEL, slash and apostrophe stay
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},  // line and paragraph separators
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},  // raw UTF-8
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},                      // invalid byte
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},               // truncated sequence: one per byte
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},               // overlong
  };
  for (const auto& c : cases) {
    Message m;
    m.Type = "ack";
    m.URL = c.in;
    EXPECT_EQ(Encode(m), R"({"type":"ack","url":)" + c.want + "}") << base::quote(c.in);
  }
}

TEST(Decode, ReadsWhatEncodeWrites) {
  Message m;
  m.Type = "error";
  m.ProtocolVersion = 9223372036854775807;
  m.Subdomain = "<&> \"q\" \\ \t\n\x01 \xe2\x80\xa8 caf\xc3\xa9 \xf0\x9f\x98\x80";
  m.HostHeader = "h";
  m.ClientVersion = "v0.2.0";
  m.URL = "https://x.example.test/a?b=c&d";
  m.LatestVersion = "v1";
  m.Code = "forbidden";
  m.Message = "no";
  auto [got, err] = Decode(Encode(m) + "\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got, m);
}

// Lines that decode; want is the record expected.
TEST(Decode, Accepted) {
  auto ack = [](std::string url = {}) {
    Message m;
    m.Type = "ack";
    m.URL = std::move(url);
    return m;
  };
  auto with_version = [](std::int64_t v) {
    Message m = Register();
    m.ProtocolVersion = v;
    return m;
  };
  auto typed = [](std::string type) {
    Message m;
    m.Type = std::move(type);
    return m;
  };
  struct Case {
    const char* name;
    std::string line;
    Message want;
  };
  const Case cases[] = {
      {"register", "{\"type\":\"register\",\"protocol_version\":1}\n", Register()},
      {"white space around and inside", " \t{ \"type\" : \"ack\" ,\r\n \"url\":\"u\" } \r\n", ack("u")},
      {"unknown members ignored, nested too",
       R"({"type":"ack","extra":{"type":"error","a":[1,{"url":"x"}]},"n":1.5,"b":true,"z":null})", ack()},
      {"keys without regard to case", R"({"TYPE":"ack","Url":"u"})", ack("u")},
      {"long s folds to s", "{\"type\":\"register\",\"protocol_version\":1,\"\xc5\xbfubdomain\":\"x\"}", Register("x")},
      {"escaped key", R"({"\u0074ype":"ack"})", ack()},
      {"later key wins", R"({"type":"error","type":"ack"})", ack()},
      {"later key wins across letter case", R"({"type":"error","TYPE":"register","Type":"ack"})", ack()},
      {"null leaves a field empty", R"({"type":"ack","url":null,"protocol_version":null})", ack()},
      {"null after a value keeps the value", R"({"type":"ack","url":"u","url":null})", ack("u")},
      {"negative zero", R"({"type":"register","protocol_version":-0})", with_version(0)},
      {"largest int64", R"({"type":"register","protocol_version":9223372036854775807})",
       with_version(9223372036854775807)},
      {"smallest int64", R"({"type":"register","protocol_version":-9223372036854775808})",
       with_version(-9223372036854775807 - 1)},
      {"invalid UTF-8 in a string", "{\"type\":\"ack\",\"url\":\"a\xff\xfe" "b\xe2\x82\"}",
       ack("a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd")},
      {"escapes", R"({"type":"ack","url":"\u003c\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
       ack("<\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80")},
      {"unpaired surrogates", R"({"type":"ack","url":"\ud800|\udc00|\ud800\u0041|\uDBFF"})",
       ack("\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd" "A|\xef\xbf\xbd")},
      {"escaped NUL", R"({"type":"ack","url":"a\u0000b"})", ack(std::string("a\0b", 3))},
      {"error reply without code", R"({"type":"error"})", typed("error")},
  };
  for (const auto& c : cases) {
    auto [got, err] = Decode(c.line);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Lines that do not decode: the error says "protocol: decode: " and the record is empty.
TEST(Decode, Refused) {
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"empty line", "\n"},
      {"only white space", " \t\r\n"},
      {"two objects", "{\"type\":\"ack\"}{\"type\":\"ack\"}\n"},
      {"two objects with a blank", "{\"type\":\"ack\"} {\"type\":\"ack\"}\n"},
      {"trailing garbage", "{\"type\":\"ack\"}x"},
      {"truncated", "{\"type\":\"ack\""},
      {"trailing comma", R"({"type":"ack",})"},
      {"comment", R"({"type":"ack"} // c)"},
      {"single quotes", R"({'type':'ack'})"},
      {"byte order mark", "\xef\xbb\xbf{\"type\":\"ack\"}"},
      {"invalid UTF-8 outside strings", "{\"type\":\"ack\"}\xff"},
      {"raw control character in a string", "{\"type\":\"a\x01\"}"},
      {"bad escape", R"({"type":"\x41"})"},
      {"short unicode escape", R"({"type":"\u12"})"},
      {"array", R"([{"type":"ack"}])"},
      {"string", R"("ack")"},
      {"number", "1"},
      {"boolean", "true"},
      {"string protocol_version", R"({"type":"register","protocol_version":"1"})"},
      {"fractional protocol_version", R"({"type":"register","protocol_version":1.5})"},
      {"protocol_version with exponent", R"({"type":"register","protocol_version":1e3})"},
      {"protocol_version written as 1.0", R"({"type":"register","protocol_version":1.0})"},
      {"protocol_version past int64", R"({"type":"register","protocol_version":9223372036854775808})"},
      {"protocol_version below int64", R"({"type":"register","protocol_version":-9223372036854775809})"},
      {"boolean protocol_version", R"({"type":"register","protocol_version":true})"},
      {"number type", R"({"type":1})"},
      {"array type", R"({"type":["ack"]})"},
      {"object url", R"({"type":"ack","url":{}})"},
      {"boolean message in a folded key", R"({"type":"error","MESSAGE":false})"},
      {"wrong kind followed by a good value", R"({"type":"ack","url":1,"url":"u"})"},
  };
  for (const auto& c : cases) {
    auto [got, err] = Decode(c.line);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.message().starts_with("protocol: decode: ")) << c.name << ": " << err.message();
    EXPECT_GT(err.message().size(), std::string_view("protocol: decode: ").size()) << c.name;
    EXPECT_FALSE(base::is(err, ErrUnknownType)) << c.name;
    EXPECT_EQ(got, Message{}) << c.name;
  }
}

TEST(Decode, UnknownType) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"{}\n", R"(protocol: unknown message type: "")"},
      {"null\n", R"(protocol: unknown message type: "")"},
      {R"({"type":"hello","url":"u"})", R"(protocol: unknown message type: "hello")"},
      {R"({"type":"ACK"})", R"(protocol: unknown message type: "ACK")"},  // type values are exact
      {R"({"type":"ack "})", R"(protocol: unknown message type: "ack ")"},
      {R"({"type":"a\"b\n"})", R"(protocol: unknown message type: "a\"b\n")"},
  };
  for (const auto& c : cases) {
    auto [got, err] = Decode(c.line);
    ASSERT_TRUE(err) << c.line;
    EXPECT_TRUE(base::is(err, ErrUnknownType)) << c.line;
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(got, Message{});
  }
}

TEST(Message, Err) {
  Message ack;
  ack.Type = "ack";
  ack.Code = "forbidden";  // a code outside an error reply is no refusal
  EXPECT_FALSE(ack.Err());

  Message reply;
  reply.Type = "error";
  reply.Code = "forbidden";
  reply.Message = "subdomain taken";
  const base::Error err = reply.Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "forbidden: subdomain taken");

  // Callers find it through context added on the way up.
  const base::Error wrapped = base::errorf("session: {}", base::errorf("register: {}", err));
  const auto* refusal = base::as<Error>(wrapped);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Code, "forbidden");
  EXPECT_EQ(refusal->Message, "subdomain taken");
  EXPECT_EQ(wrapped.message(), "session: register: forbidden: subdomain taken");
}

TEST(Sentinels, Texts) {
  EXPECT_EQ(ErrMessageTooLarge.message(), "protocol: message too large");
  EXPECT_EQ(ErrUnknownType.message(), "protocol: unknown message type");
  EXPECT_EQ(MaxMessageSize, 65536u);
}

}  // namespace
}  // namespace gorv::protocol
