// Run and its sessions against a scripted tunnel server on 127.0.0.1: a real WebSocket and the
// server role of the multiplexer, with a register reply (or refusal) chosen per connection.
#include "client/errors.hpp"
#include "client/run.hpp"
#include "mux/session.hpp"
#include "protocol/io.hpp"
#include "protocol/message.hpp"
#include "transport/errors.hpp"
#include "transport/peers.hpp"
#include "transport/ws_accept.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace gorv::client {
namespace {

using namespace transport::testing;
using transport::NetConn;

// Drives client::Run against FakeServer, which gives each incoming connection the next scripted
// Step (the last repeating): it either refuses the HTTP upgrade with a status, or accepts a
// WebSocket, starts a server-role multiplexer session, records the register message read from the
// first accepted stream and runs the step's action. RunTest fills Options with short backoffs and
// captures the display in out and the log in logs. Tests check what the server saw, the returned
// error and log attributes parsed with linesWith, attr and parseDuration, using cancelWhen to
// cancel the shared context.
std::string line(const protocol::Message& m) { return protocol::Encode(m) + "\n"; }
// An acknowledgement carrying the assigned subdomain; only ackThenDrop and the forwarding test
// pass a public URL, and only the forwarding test passes a latest version.
std::string ack(const std::string& sub, const std::string& url = "", const std::string& latest = "") {
  return line({.Type = "ack", .Subdomain = sub, .URL = url, .LatestVersion = latest});
}
// An error reply; the tests use the code to choose between retried refusals such as "busy" and
// fatal ones such as "forbidden".
std::string refusal(const std::string& code, const std::string& message = "refused") {
  return line({.Type = "error", .Code = code, .Message = message});
}

// A tunnel server that follows one step per connection (the last step repeats).
class FakeServer {
 public:
  // What the server does once it has read the register message from the control stream.
  using Act = std::function<asio::awaitable<void>(mux::SessionPtr sess, mux::StreamPtr ctl)>;
  // One scripted connection: with a status other than 101 the handler returns before act is
  // called, which is why a step may be {401, nullptr}.
  struct Step {
    int status = 101;  // another status refuses the upgrade
    Act act;
  };

  // The handler captures this and io by reference, so the FakeServer and the io_context must
  // outlive every connection it serves; steps must not be empty, because the index below uses
  // steps_.size() - 1.
  FakeServer(asio::io_context& io, std::vector<Step> steps)
      : steps_(std::move(steps)),
        server_(io, [this, &io](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
          // Clamping the index makes the last step repeat: with three steps, connections 0, 1 and
          // 2 use steps 0, 1 and 2, and connection 5 uses step 2. The step is copied, so the
          // action stays valid while the coroutine is suspended.
          const Step step = steps_[std::min<std::size_t>(connections, steps_.size() - 1)];
          // Counted before any I/O, so connections includes refused upgrades and failed
          // handshakes.
          ++connections;
          if (step.status != 101) {
            // The client's upgrade request is consumed first, then a bodyless response with the
            // scripted status and Connection: close is sent.
            co_await read_request(*conn);
            co_await send_text(*conn, "HTTP/1.1 " + std::to_string(step.status) +
                                          " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            conn->close();
            co_return;
          }
          auto [ws, err] = co_await transport::accept_websocket(std::move(conn), nullptr);
          // A failed handshake ends this connection without recording a register.
          if (err) co_return;
          // Server role: accept below returns a stream the client opened, and the first one is
          // taken as the control stream.
          auto sess = mux::Session::start(io.get_executor(), std::move(ws.conn), mux::Config{}, mux::Role::kServer);
          auto [ctl, aerr] = co_await sess->accept();
          if (aerr) co_return;
          {
            protocol::Reader reader(*ctl);
            // Only the first message is read. It is recorded before act runs, so tests can inspect
            // every register, including those the action goes on to refuse.
            auto [m, rerr] = co_await reader.Read();
            if (rerr) co_return;
            registers.push_back(m);
          }
          // The handler coroutine, and with it this connection, lasts as long as act does.
          co_await step.act(sess, ctl);
        }) {}

  std::string url() const { return server_.url("http", ""); }

  // Register messages in connection order; a connection that fails before the read adds nothing.
  std::vector<protocol::Message> registers;
  // Connections accepted so far, refused ones included.
  int connections = 0;

 private:
  std::vector<Step> steps_;
  ScriptServer server_;
};

// Writes text on the control stream, then keeps the session until the client ends it.
FakeServer::Step replyAndHold(std::string text) {
  // The text is written verbatim, so callers can send invalid lines. Waiting on wait_closed keeps
  // the session open, so whatever ends it comes from the client.
  return {101, [text](mux::SessionPtr sess, mux::StreamPtr ctl) -> asio::awaitable<void> {
            co_await ctl->write(asio::buffer(text));
            co_await sess->wait_closed();
          }};
}
// Acknowledges, then closes the control stream and drops the session: the link is lost.
FakeServer::Step ackThenDrop(std::string sub) {
  // The session pointer is not kept, so the session is released when the action returns right
  // after closing the control stream; the backoff test expects this to be logged as "connection to
  // server lost".
  return {101, [sub](mux::SessionPtr, mux::StreamPtr ctl) -> asio::awaitable<void> {
            const std::string text = ack(sub, "http://" + sub + ".tunnel.test");
            co_await ctl->write(asio::buffer(text));
            co_await ctl->close();
          }};
}

// The value of key in a log line (quotes kept), or empty.
std::string attr(const std::string& logLine, const std::string& key) {
  // The leading space stops a key from matching the end of a longer key: key err does not match "
  // xerr=".
  const auto at = logLine.find(" " + key + "=");
  if (at == std::string::npos) return {};
  // start is just past the space, the key and the '='. For " err=" found at 10, start is 10 + 3 +
  // 2 = 15.
  const auto start = at + key.size() + 2;
  if (logLine[start] == '"') {
    // The character after each backslash is skipped, so an escaped quote does not end the value;
    // the substring keeps both the opening and the closing quote.
    std::size_t i = start + 1;
    while (i < logLine.size() && logLine[i] != '"') i += logLine[i] == '\\' ? 2 : 1;
    return logLine.substr(start, i + 1 - start);
  }
  // An unquoted value runs to the next space; at the end of the line find gives npos and substr
  // takes the rest.
  return logLine.substr(start, logLine.find(' ', start) - start);
}

// Whole lines that contain needle anywhere, in their original order.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

// A duration as the logger writes it ("9.5ms", "1.2s", "850µs").
base::Duration parseDuration(const std::string& s) {
  std::size_t pos = 0;
  // stod reports where the number stopped, and the rest is the unit: "9.5ms" gives v = 9.5 and
  // unit "ms".
  const double v = std::stod(s, &pos);
  const std::string unit = s.substr(pos);
  // A unit that is not recognised counts as nanoseconds; "9.5ms" becomes 9.5 * 1e6 = 9500000 ns.
  const double ns = unit == "s" ? 1e9 : unit == "ms" ? 1e6 : (unit == "µs" || unit == "us") ? 1e3 : 1;
  // The cast truncates toward zero to whole base::Duration ticks.
  return base::Duration(static_cast<base::Duration::rep>(v * ns));
}

class RunTest : public ::testing::Test {
 protected:
  // The backoff starts at 10 ms, which is the first retry base the backoff test checks. The logger
  // is at debug level, so every record lands in logs.
  Options options(const FakeServer& server) {
    Options o;
    o.Server = server.url();
    o.Token = "tok";
    o.Local = "127.0.0.1:9";
    o.Version = "v0.2.0";
    o.Logger = std::make_shared<const base::Logger>(&logs, base::level::kDebug);
    o.Out = &out;
    o.MinBackoff = std::chrono::milliseconds(10);
    o.MaxBackoff = std::chrono::seconds(1);
    return o;
  }
  // run_on drives this fixture's io until Run completes, with limit as the bound.
  base::Error run(Options o, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return run_on(io, client::Run(ctx, std::move(o)), limit);
  }
  // One record per ended session; tests read its err and retry_in attributes.
  std::vector<std::string> disconnected() const { return linesWith(logs.str(), "msg=disconnected"); }
  // Cancels the context once cond holds (checked every 10 ms).
  void cancelWhen(std::function<bool()> cond) {
    // The condition and context are coroutine parameters rather than lambda captures, so they live
    // in the coroutine frame after the lambda temporary is gone.
    asio::co_spawn(io, [](std::function<bool()> c, std::shared_ptr<base::Context> x) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!c()) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(kTuple);
      }
      // Cancelling the shared context is how tests end a run that would otherwise continue.
      x->cancel();
    }(std::move(cond), ctx), asio::detached);
  }

  asio::io_context io;
  // One context per fixture, shared by run and cancelWhen, so a cancel ends this test's run.
  std::shared_ptr<base::Context> ctx = base::Context::make();
  base::StringWriter out, logs;
};

TEST_F(RunTest, SettingsAreCheckedBeforeAnythingIsShownOrDialled) {
  FakeServer server(io, {replyAndHold(ack("x"))});
  struct Case {
    std::string token, local, server, want;
  };
  // Each case fixes the previous case's problem, which shows the order of the checks: token, then
  // local address, then server scheme.
  const std::vector<Case> cases = {
      {"", "", server.url(), "client: token is required"},
      {"tok", "", server.url(), "client: local address is required"},
      {"tok", "localhost:3000", "ftp://10.0.0.5", "invalid server \"ftp://10.0.0.5\": unsupported scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    Options o = options(server);
    o.Token = c.token;
    o.Local = c.local;
    o.Server = c.server;
    EXPECT_EQ(run(o).message(), c.want);
  }
  EXPECT_EQ(out.str(), "");
  // A server is started anyway, so any dial would show up in this count.
  EXPECT_EQ(server.connections, 0);
}

// The loop over five sessions: two non-fatal refusals (the delay grows), an acknowledged session
// that loses its link (the delay starts over, its subdomain is asked for from then on), a
// subdomain_taken that is not fatal once online, and a fatal refusal that ends the run.
TEST_F(RunTest, SessionsRetryWithBackoffKeepTheAssignedSubdomainAndStopOnAFatalRefusal) {
  FakeServer server(io, {replyAndHold(refusal("busy")), replyAndHold(refusal("busy")), ackThenDrop("abc"),
                         replyAndHold(refusal("subdomain_taken", "subdomain \"abc\" is taken")),
                         replyAndHold(refusal("forbidden", "this token has been disabled"))});
  Options o = options(server);
  o.Subdomain = "want";
  o.HostHeader = "app.internal";
  std::vector<std::string> onlineURLs;
  o.OnOnline = [&](std::string url) { onlineURLs.push_back(url); };

  const base::Error err = run(o);

  const auto* refused = base::as<protocol::Error>(err);
  ASSERT_NE(refused, nullptr) << err.message();
  EXPECT_EQ(refused->Code, "forbidden");
  EXPECT_EQ(refused->Message, "this token has been disabled");

  // The fifth refusal is fatal, so no sixth register is read.
  ASSERT_EQ(server.registers.size(), 5u);
  std::vector<std::string> asked;
  for (const auto& r : server.registers) {
    asked.push_back(r.Subdomain);
    EXPECT_EQ(r.Type, "register");
    EXPECT_EQ(r.ProtocolVersion, 1);
    EXPECT_EQ(r.HostHeader, "app.internal");
    EXPECT_EQ(r.ClientVersion, "v0.2.0");
    EXPECT_EQ(r.URL, "");
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"want", "want", "want", "abc", "abc"}));
  EXPECT_EQ(onlineURLs, std::vector<std::string>{"http://abc.tunnel.test"});

  const auto lines = disconnected();
  // Four records: one for each session that ended without being fatal, and none for the forbidden
  // refusal.
  ASSERT_EQ(lines.size(), 4u) << logs.str();
  // The err attribute is quoted and reads "code: message".
  EXPECT_EQ(attr(lines[0], "err"), "\"busy: refused\"");
  EXPECT_EQ(attr(lines[2], "err"), "\"connection to server lost\"");
  // The quotes inside the server's message come back escaped.
  EXPECT_EQ(attr(lines[3], "err"), "\"subdomain_taken: subdomain \\\"abc\\\" is taken\"");
  // Bases 10 ms, 20 ms, then 10 ms again after the online session, then 20 ms; each within 20 %.
  const std::vector<int> bases = {10, 20, 10, 20};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto d = parseDuration(attr(lines[i], "retry_in"));
    // With base 20 ms, the bounds accept 16 ms to 24 ms.
    EXPECT_GE(d, std::chrono::microseconds(bases[i] * 800)) << lines[i];
    EXPECT_LE(d, std::chrono::microseconds(bases[i] * 1200)) << lines[i];
  }

  // The display: a connecting line per attempt, the banner once, four retry lines, offline.
  const std::string shown = out.str();
  EXPECT_EQ(linesWith(shown, "  connecting to ws://127.0.0.1:").size(), 5u) << shown;
  EXPECT_EQ(linesWith(shown, "Public Ingress:   http://abc.tunnel.test").size(), 1u) << shown;
  EXPECT_EQ(linesWith(shown, "Local Target:     http://127.0.0.1:9").size(), 1u) << shown;
  EXPECT_EQ(linesWith(shown, "  disconnected (").size(), 4u) << shown;
  EXPECT_NE(shown.find("  offline: forbidden: this token has been disabled\n"), std::string::npos) << shown;
}

// The same code after an ack is retried, but on the first session it ends the run: one connection,
// no disconnected record, and the offline line is shown.
TEST_F(RunTest, SubdomainTakenOnTheFirstSessionEndsTheRun) {
  FakeServer server(io, {replyAndHold(refusal("subdomain_taken", "subdomain \"demo\" is taken"))});
  Options o = options(server);
  o.Subdomain = "demo";
  const base::Error err = run(o);
  const auto* refused = base::as<protocol::Error>(err);
  ASSERT_NE(refused, nullptr) << err.message();
  EXPECT_EQ(refused->Code, "subdomain_taken");
  EXPECT_EQ(refused->Message, "subdomain \"demo\" is taken");
  EXPECT_EQ(server.connections, 1);
  EXPECT_TRUE(disconnected().empty());
  EXPECT_NE(out.str().find("offline: subdomain_taken: subdomain \"demo\" is taken\n"), std::string::npos) << out.str();
}

TEST_F(RunTest, ARefusedTokenIsFatalOnTheFirstAndOnALaterAttempt) {
  // false gets 401 on the first upgrade; true gets it on the second attempt, after an acknowledged
  // session drops. Each pass builds a new FakeServer but reuses the fixture's io, context and
  // writers.
  for (const bool onlineFirst : {false, true}) {
    std::vector<FakeServer::Step> steps;
    if (onlineFirst) steps.push_back(ackThenDrop("abc"));
    steps.push_back({401, nullptr});
    FakeServer server(io, steps);
    const base::Error err = run(options(server));
    // The upgrade status surfaces as transport::ErrUnauthorized, matched with base::is.
    EXPECT_TRUE(base::is(err, transport::ErrUnauthorized)) << err.message();
    EXPECT_EQ(server.connections, onlineFirst ? 2 : 1);
  }
}

// Each bad reply ends only that session. The next step's forbidden refusal then stops the run, so
// each case logs exactly one disconnected record.
TEST_F(RunTest, BadRegisterRepliesEndTheSessionAndAreRetried) {
  struct Case {
    std::string name;
    FakeServer::Step step;
    std::string wantErr;  // the err attribute of the "disconnected" record
  };
  const std::vector<Case> cases = {
      {"register reply", replyAndHold(line({.Type = "register", .ProtocolVersion = 1})),
       "\"unexpected reply type \\\"register\\\"\""},
      {"line too long", replyAndHold(std::string(70000, 'x')), "\"read register reply: protocol: message too large\""},
      {"unknown type", replyAndHold("{\"type\":\"welcome\"}\n"), "\"read register reply: protocol: unknown message type"},
      {"not JSON", replyAndHold("hello\n"), "\"read register reply: protocol: decode"},
      {"control stream closed", {101, [](mux::SessionPtr sess, mux::StreamPtr ctl) -> asio::awaitable<void> {
                                   co_await ctl->close();
                                   co_await sess->wait_closed();
                                 }},
       "\"read register reply: EOF\""},
  };
  for (const auto& c : cases) {
    // logs is cleared so each case sees only its own records; out accumulates.
    logs.clear();
    FakeServer server(io, {c.step, replyAndHold(refusal("forbidden"))});
    const base::Error err = run(options(server));
    // The run must end with forbidden: the Code of a protocol::Error, or otherwise the error
    // message.
    EXPECT_EQ(base::as<protocol::Error>(err) ? base::as<protocol::Error>(err)->Code : err.message(), "forbidden");
    const auto lines = disconnected();
    ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << logs.str();
    // rfind(want, 0) == 0 tests for a prefix, so cases whose message has a variable tail give only
    // its start, without the closing quote.
    EXPECT_EQ(attr(lines[0], "err").rfind(c.wantErr, 0), 0u) << c.name << ": " << lines[0];
  }
}

TEST_F(RunTest, AServerThatNeverRepliesIsGivenTenSeconds) {
  // The first connection accepts the register and never answers; the forbidden second step ends
  // the run once the client gives up.
  FakeServer server(io, {{101, [](mux::SessionPtr sess, mux::StreamPtr) -> asio::awaitable<void> {
                            co_await sess->wait_closed();
                          }},
                         replyAndHold(refusal("forbidden"))});
  const auto start = std::chrono::steady_clock::now();
  (void)run(options(server), std::chrono::seconds(40));
  const auto took = std::chrono::steady_clock::now() - start;
  const auto lines = disconnected();
  ASSERT_EQ(lines.size(), 1u) << logs.str();
  EXPECT_EQ(attr(lines[0], "err").rfind("\"read register reply: ", 0), 0u) << lines[0];
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  // At least 9.9 s shows the wait, and under 20 s shows that only one such wait happened.
  EXPECT_LT(took, std::chrono::seconds(20));
}

// The local service of the forwarding test: answers each request with its path, then closes.
asio::awaitable<void> answerWithPath(std::unique_ptr<NetConn> conn) {
  const std::string head = co_await read_request(*conn);
  const auto sp = head.find(' ');
  // The path lies between the first two spaces of the request line: "GET /r1 HTTP/1.1" gives
  // "/r1".
  const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  const std::string body = "path=" + path;
  // Content-Length and Connection: close mark where the body ends for the reader.
  co_await send_text(*conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
  conn->close();
}

// A public connection as the server hands it over: one request, the answer read to its end.
asio::awaitable<void> publicRequest(mux::SessionPtr sess, int i, std::shared_ptr<std::vector<std::string>> answers) {
  // The server side opens the stream, as it would for each public connection.
  auto [s, err] = co_await sess->open();
  if (err) co_return;
  const std::string req = "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: abc.tunnel.test\r\n\r\n";
  co_await s->write(asio::buffer(req));
  std::string got;
  char buf[4096];
  for (;;) {
    auto [n, rerr] = co_await s->read_some(asio::buffer(buf));
    // Bytes that arrive with an error are kept before breaking, so reading to EOF collects the
    // full response.
    got.append(buf, n);
    if (rerr) break;
  }
  // answers is shared, so the vector outlives each detached coroutine.
  answers->push_back(got);
}

TEST_F(RunTest, OnlineSessionForwardsEveryStreamAndEndsWithoutErrorWhenCancelled) {
  ScriptServer local(io, answerWithPath);
  auto answers = std::make_shared<std::vector<std::string>>();
  FakeServer server(io, {{101, [&](mux::SessionPtr sess, mux::StreamPtr ctl) -> asio::awaitable<void> {
                            const std::string text = ack("abc", "http://abc.tunnel.test", "v9.0.0");
                            co_await ctl->write(asio::buffer(text));
                            // Detached, so the action can go on to wait for the session while the
                            // requests run. They can complete in any order, which is why the
                            // bodies are sorted.
                            for (int i = 0; i < 3; ++i) asio::co_spawn(io, publicRequest(sess, i, answers), asio::detached);
                            co_await sess->wait_closed();
                          }}});
  Options o = options(server);
  o.Local = "127.0.0.1:" + std::to_string(local.port());
  // Cancelling only after all three answers arrive makes a cancelled online session the normal
  // end, which must return no error.
  cancelWhen([&] { return answers->size() == 3; });

  const base::Error err = run(o);

  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(server.connections, 1);
  std::vector<std::string> bodies;
  // Everything up to and including the blank line after the headers is dropped, leaving the body.
  for (const auto& a : *answers) bodies.push_back(a.substr(a.find("\r\n\r\n") + 4));
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"path=/r0", "path=/r1", "path=/r2"}));

  const std::string shown = out.str();
  EXPECT_NE(shown.find("Local Target:     http://127.0.0.1:" + std::to_string(local.port()) + "\n"), std::string::npos)
      << shown;
  // Each forwarded request shows one 200 OK line.
  EXPECT_EQ(linesWith(shown, " 200 OK ").size(), 3u) << shown;
  EXPECT_EQ(shown.find("offline"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("disconnected"), std::string::npos) << shown;
  const auto online = linesWith(logs.str(), "msg=\"tunnel online\"");
  ASSERT_EQ(online.size(), 1u) << logs.str();
  EXPECT_EQ(attr(online[0], "url"), "http://abc.tunnel.test");
  EXPECT_EQ(attr(online[0], "local"), o.Local);
}

TEST_F(RunTest, CancellingDuringTheWaitBetweenSessionsEndsAtOnce) {
  FakeServer server(io, {replyAndHold(refusal("busy"))});
  Options o = options(server);
  // A one-hour base puts the client into a long wait after the busy refusal; the cancel arrives
  // once the disconnected record is logged, and Run must return within 5 s without an error or an
  // offline line.
  o.MinBackoff = std::chrono::hours(1);
  cancelWhen([&] { return !disconnected().empty(); });
  const auto start = std::chrono::steady_clock::now();
  const base::Error err = run(o, std::chrono::seconds(10));
  EXPECT_FALSE(err) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(server.connections, 1);
  EXPECT_EQ(out.str().find("offline"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace gorv::client
