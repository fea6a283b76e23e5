/*
 * Tests HttpClient against scripted servers on loopback, and against a tinyproxy process for the
 * proxy cases. The get() coroutine sends one GET and reads the body in 7-byte pieces, recording
 * status, body, error and time taken; each test drives it on its io_context with run_on. The TLS
 * tests share one CA and server certificate made once per suite in a temporary folder. Cases cover
 * certificate checks, CONNECT and plain proxying, no_proxy, redirects, time limits, cancellation,
 * body framings and malformed answers.
 */
#include "transport/http_client.hpp"

#include "base/context.hpp"
#include "testkit/tls_certs.hpp"
#include "transport/peers.hpp"

#include <gtest/gtest.h>

namespace gorv::transport {
namespace {

using namespace testing;

struct Outcome {
  int status = 0;
  std::string body;
  base::Error err;
  std::chrono::milliseconds took{};
};

// Sends a GET and reads the whole body.
asio::awaitable<Outcome> get(HttpClient client, std::string url, std::vector<std::pair<std::string, std::string>> headers = {},
                             std::shared_ptr<base::Context> ctx = nullptr) {
  Outcome out;
  const auto start = std::chrono::steady_clock::now();
  Request req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  // The client is taken by value, so its copy lives in the coroutine frame for the whole request.
  auto [res, err] = co_await client.send(ctx, req);
  out.err = err;
  if (!err) {
    out.status = res->status();
    char buf[7];  // small on purpose: bodies come in many reads
    for (;;) {
      auto [n, rerr] = co_await res->read_body(asio::buffer(buf));
      out.body.append(buf, n);
      if (rerr) {
        // End of stream is the normal end of a body and is not kept as an error; any other read
        // error replaces the empty error of the send.
        if (rerr != base::ErrEOF) out.err = rerr;
        break;
      }
    }
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_return out;
}

// Answers every request with 200 and the request's Authorization header (or "none") as body.
ScriptServer::Handler echo_auth() {
  return [](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
    const std::string head = co_await read_request(*conn);
    // A missing or empty header gives the body "none", so a test can tell that a token was
    // dropped.
    std::string body = header_of(head, "Authorization");
    if (body.empty()) body = "none";
    co_await send_text(*conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
}

HttpClient direct() {
  HttpClient c;
  c.use_env_proxy = false;
  return c;
}

class HttpClientTls : public ::testing::Test {
 protected:
  // Certificates are made once per suite; the folder is held by a raw pointer so it can be created
  // here and removed, with the files, in TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    certs_ = testkit::make_test_certs(dir_->path(), {"DNS:localhost"});
  }
  static void TearDownTestSuite() { delete dir_; }
  static inline testkit::TempDir* dir_ = nullptr;
  static inline testkit::TestCerts certs_;
  asio::io_context io_;
};

TEST_F(HttpClientTls, VerifiesTheCertificateAgainstTrustedRoots) {
  ScriptServer server(io_, echo_auth(), server_tls(certs_.server_cert, certs_.server_key));
  struct Case {
    const char* name;
    const char* host;
    bool with_ca;
    bool verify;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"unknown CA", "localhost", false, true, "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"trusted CA", "localhost", true, true, nullptr},
      {"verification off", "localhost", false, false, nullptr},
      {"wrong host name", "127.0.0.1", true, true, "tls: failed to verify certificate: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client = direct();
    client.verify_tls = c.verify;
    if (c.with_ca) client.ca_file = certs_.ca_cert;
    const Outcome out = run_on(io_, get(client, server.url("https", "/", c.host)));
    if (c.error == nullptr) {
      ASSERT_FALSE(out.err) << out.err.message();
      EXPECT_EQ(out.status, 200);
    } else {
      ASSERT_TRUE(out.err);
      EXPECT_NE(out.err.message().find(c.error), std::string::npos) << out.err.message();
      // Failures also name the request, so the message shows which URL failed.
      EXPECT_NE(out.err.message().find("GET \"https://"), std::string::npos) << out.err.message();
    }
  }
  // The hello named the host and offered HTTP/1.1 alone.
  EXPECT_EQ(server.tls_seen().server_name, "localhost");
  EXPECT_EQ(server.tls_seen().alpn_offered, std::vector<std::string>{"http/1.1"});
}

TEST_F(HttpClientTls, ConnectsThroughTinyproxyWithConnect) {
  ScriptServer server(io_, echo_auth(), server_tls(certs_.server_cert, certs_.server_key));
  // The proxy tunnels CONNECT only to the server's port, so success shows the request went through
  // it; the log check confirms the CONNECT target kept the host name.
  Tinyproxy proxy(*dir_, "ConnectPort " + std::to_string(server.port()) + "\n");
  HttpClient client;
  client.ca_file = certs_.ca_cert;
  client.proxy = ProxyConfig{.http_proxy = "", .https_proxy = "http://" + proxy.address(), .no_proxy = ""};
  const Outcome out = run_on(io_, get(client, server.url("https", "/", "localhost"), {{"Authorization", "Bearer t"}}));
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.body, "Bearer t");
  EXPECT_NE(proxy.log().find("CONNECT localhost:" + std::to_string(server.port())), std::string::npos) << proxy.log();
}

TEST_F(HttpClientTls, ProxyRefusingConnectNamesItsStatus) {
  ScriptServer server(io_, echo_auth(), server_tls(certs_.server_cert, certs_.server_key));
  Tinyproxy proxy(*dir_, "ConnectPort 443\n");  // not the server's port
  HttpClient client;
  client.ca_file = certs_.ca_cert;
  // The proxy address is given without a scheme here.
  client.proxy = ProxyConfig{.http_proxy = "", .https_proxy = proxy.address(), .no_proxy = ""};
  const Outcome out = run_on(io_, get(client, server.url("https", "/", "localhost")));
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.message().find("proxy " + proxy.address() + " refused CONNECT to localhost:" +
                                   std::to_string(server.port()) + ": 403"),
            std::string::npos)
      << out.err.message();
  // The refusal happens at the proxy, so the server never sees a connection.
  EXPECT_EQ(server.accepted(), 0);
}

TEST(HttpClientProxy, PlainRequestsAreForwardedWithProxyCredentials) {
  asio::io_context io;
  testkit::TempDir dir;
  std::string seen_via;
  ScriptServer server(io, [&](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
    const std::string head = co_await read_request(*conn);
    seen_via = header_of(head, "Via");
    co_await send_text(*conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  Tinyproxy proxy(dir, "BasicAuth user s3cret\n");
  HttpClient client;
  // Credentials in the proxy URL must be sent to the proxy; the Via header the proxy adds shows
  // that the request was forwarded.
  client.proxy = ProxyConfig{.http_proxy = "http://user:s3cret@" + proxy.address(), .https_proxy = "", .no_proxy = ""};
  Outcome out = run_on(io, get(client, server.url("http", "/page?x=1")));
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.body, "ok");
  EXPECT_NE(seen_via.find("tinyproxy"), std::string::npos) << "request did not pass the proxy";

  client.proxy->http_proxy = proxy.address();  // no credentials
  out = run_on(io, get(client, server.url("http", "/page")));
  ASSERT_FALSE(out.err) << out.err.message();
  // Without credentials, the proxy's 407 comes back as an ordinary answer, not as an error.
  EXPECT_EQ(out.status, 407);
}

TEST(HttpClientProxy, NoProxyEntriesGoDirect) {
  asio::io_context io;
  ScriptServer server(io, echo_auth());
  // A proxy address where nothing listens: only a direct connection can succeed.
  const std::string dead = "127.0.0.1:" + std::to_string(testkit::free_port());
  HttpClient client;
  client.proxy = ProxyConfig{.http_proxy = dead, .https_proxy = dead, .no_proxy = "example.test, 127.0.0.0/8"};
  Outcome out = run_on(io, get(client, server.url("http")));
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.status, 200);

  // With only example.test left, the request goes to the dead proxy and fails on its refused
  // connection.
  client.proxy->no_proxy = "example.test";
  out = run_on(io, get(client, server.url("http")));
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.message().find("proxy " + dead + ": connect to " + dead + ": Connection refused"), std::string::npos)
      << out.err.message();
}

TEST(HttpClientRedirect, FollowsAndKeepsAuthorizationOnlyForTheSameOrigin) {
  asio::io_context io;
  ScriptServer other(io, echo_auth());
  std::vector<std::string> seen;  // path and Authorization of each request to `first`
  ScriptServer first(io, [&](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
    const std::string head = co_await read_request(*conn);
    // The request line starts with "GET ", so the path runs from index 4 to the next space.
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    seen.push_back(path + " " + header_of(head, "Authorization"));
    std::string location;
    if (path == "/start") location = "/dir/next";
    // A Location without a leading slash resolves against the current path's folder: from
    // /dir/next, "same" becomes /dir/same.
    if (path == "/dir/next") location = "same";  // relative to /dir/
    if (path == "/dir/same") location = "http://127.0.0.1:" + std::to_string(other.port()) + "/final";
    if (path == "/loop") location = "/loop";
    co_await send_text(*conn, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
  });

  Outcome out = run_on(io, get(direct(), first.url("http", "/start"), {{"Authorization", "Bearer tok"}}));
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"/start Bearer tok", "/dir/next Bearer tok", "/dir/same Bearer tok"}));
  EXPECT_EQ(out.body, "none");  // another port: the token stayed behind

  seen.clear();
  out = run_on(io, get(direct(), first.url("http", "/loop")));
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.message().find("stopped after 10 redirects"), std::string::npos) << out.err.message();
  // The first request plus 10 followed redirects; the eleventh Location is not followed.
  EXPECT_EQ(seen.size(), 11u);
}

TEST(HttpClientLimits, OverallAndHandshakeLimitsAndCancellation) {
  asio::io_context io;
  // Accepts and never answers (neither HTTP nor TLS).
  ScriptServer silent(io, [](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> { co_await read_to_end(*conn); });

  HttpClient client = direct();
  // The silent server never answers, so the overall limit is what ends the request; took must be
  // at least the limit and well under 3 s.
  client.overall_timeout = 300ms;
  Outcome out = run_on(io, get(client, silent.url("http")));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(base::is_timeout(out.err));
  EXPECT_NE(out.err.message().find("timed out after 300ms"), std::string::npos) << out.err.message();
  EXPECT_GE(out.took, 300ms);
  EXPECT_LT(out.took, 3000ms);

  client.overall_timeout = 20s;
  // With a large overall limit, the https URL makes the TLS handshake the step that times out, and
  // the error names its peer.
  client.tls_handshake_timeout = 200ms;
  out = run_on(io, get(client, silent.url("https")));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(base::is_timeout(out.err));
  EXPECT_NE(out.err.message().find("tls handshake with 127.0.0.1:" + std::to_string(silent.port()) +
                                   ": timed out after 200ms"),
            std::string::npos)
      << out.err.message();

  auto ctx = base::Context::make();
  asio::steady_timer t(io, 100ms);
  // The timer cancels the context after 100 ms, while the request is still waiting on the silent
  // server.
  t.async_wait([ctx](boost::system::error_code) { ctx->cancel(); });
  out = run_on(io, get(client, silent.url("http"), {}, ctx));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(base::is(out.err, base::ErrCanceled)) << out.err.message();
  EXPECT_LT(out.took, 3000ms);
}

TEST(HttpClientAnswers, BodiesInEveryFraming) {
  asio::io_context io;
  // A body far larger than the 7-byte reads of get().
  const std::string big(100000, 'b');
  // Content-Length, chunked (where "0a" is the hex size 10), HTTP/1.0 read until close, a large
  // fixed body, and a 204 with no body.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0a\r\n0123456789\r\n0\r\n\r\n", "abc0123456789"},
      {"HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end"},
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, big},
      {"HTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  for (const auto& [answer, body] : cases) {
    SCOPED_TRACE(answer.substr(0, 40));
    ScriptServer server(io, [answer = answer](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
      co_await read_request(*conn);
      co_await send_text(*conn, answer);
      // The close marks the end of the HTTP/1.0 body, which has no length.
      conn->close();
    });
    const Outcome out = run_on(io, get(direct(), server.url("http")));
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(out.body, body);
  }
}

TEST(HttpClientAnswers, MalformedAnswersFailClearly) {
  asio::io_context io;
  // Each answer fails at a different point: a status line that is not HTTP, a header block over
  // the client's limit, a head cut off mid-line, and no answer at all.
  const std::pair<std::string, std::string> cases[] = {
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed HTTP response: bad version"},
      {"HTTP/1.1 200 OK\r\nX-Huge: " + std::string(200 * 1024, 'h') + "\r\n\r\n", "malformed HTTP response: header limit exceeded"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "malformed HTTP response: unexpected EOF"},
      {"", "server closed the connection before answering: EOF"},
  };
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(want);
    ScriptServer server(io, [answer = answer](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
      co_await read_request(*conn);
      co_await send_text(*conn, answer);
      conn->close();
    });
    const Outcome out = run_on(io, get(direct(), server.url("http")));
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err.message().find(want), std::string::npos) << out.err.message();
  }
  // A body cut short is an error, not a clean end.
  ScriptServer cut(io, [](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
    co_await read_request(*conn);
    co_await send_text(*conn, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    conn->close();
  });
  const Outcome out = run_on(io, get(direct(), cut.url("http")));
  ASSERT_TRUE(out.err);
  // The bytes that did arrive are still returned alongside the error.
  EXPECT_EQ(out.body, "abc");
  EXPECT_NE(out.err.message().find("unexpected EOF"), std::string::npos) << out.err.message();
}

TEST(HttpClientRequests, RejectsHeaderValuesThatWouldSplitTheRequest) {
  asio::io_context io;
  ScriptServer server(io, echo_auth());
  // A CR LF in a header value would start a new header, so the client must refuse it.
  const Outcome out = run_on(io, get(direct(), server.url("http"), {{"Authorization", "Bearer x\r\nX-Evil: 1"}}));
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.message().find("invalid header field value for \"Authorization\""), std::string::npos);
  // The request is rejected before any connection is made.
  EXPECT_EQ(server.accepted(), 0);
}

}  // namespace
}  // namespace gorv::transport
