#include "base/context.hpp"
#include "testkit/tls_certs.hpp"
#include "transport/errors.hpp"
#include "transport/peers.hpp"
#include "transport/ws_dial.hpp"
#include "transport/ws_frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace gorv::transport {
namespace {

using namespace testing;
using Headers = std::vector<std::pair<std::string, std::string>>;
using WsPtr = std::unique_ptr<WebSocketConn>;

HttpClient direct() {
  HttpClient c;
  c.use_env_proxy = false;
  return c;
}

asio::awaitable<base::Result<WsPtr>> dial(std::string url, HttpClient client = direct(),
                                          Headers headers = {{"Authorization", "Bearer tok"}},
                                          std::shared_ptr<base::Context> ctx = nullptr, WebSocketLimits limits = {}) {
  co_return co_await dial_websocket(std::move(ctx), std::move(url), std::move(headers),
                                    std::make_shared<HttpClient>(std::move(client)), limits);
}

struct Read {
  std::string data;
  base::Error err;  // what ended the reading (ErrEOF at a clean end)
};

// Reads until `want` bytes have come or a read fails.
asio::awaitable<Read> read_upto(WebSocketConn& ws, std::size_t want = SIZE_MAX, std::size_t chunk = 65536) {
  Read r;
  std::vector<char> buf(chunk);
  while (r.data.size() < want) {
    auto [n, err] = co_await ws.read_some(asio::buffer(buf.data(), std::min(chunk, want - r.data.size())));
    r.data.append(buf.data(), n);
    if (err) {
      r.err = err;
      break;
    }
  }
  co_return r;
}

bool contains(const base::Error& err, const std::string& text) {
  return err && err.message().find(text) != std::string::npos;
}

// --- against an independent server ---

class PythonPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    certs_ = testkit::make_test_certs(dir_->path(), {"DNS:localhost", "IP:127.0.0.1"});
    port_ = testkit::free_port();
    tls_port_ = testkit::free_port();
    log_ = dir_->file("peer.log");
    peer_ = new testkit::BackgroundProcess({"/usr/bin/python3", testkit::source_dir() + "/tests/transport/ws_peer.py",
                                            std::to_string(port_), std::to_string(tls_port_), certs_.server_cert,
                                            certs_.server_key},
                                           log_);
    ASSERT_TRUE(testkit::wait_for_text(log_, "ready")) << peer_->log();
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete dir_;
  }
  static std::string url(const std::string& path, bool tls = false) {
    return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(tls ? tls_port_ : port_) + path;
  }

  static inline testkit::TempDir* dir_ = nullptr;
  static inline testkit::TestCerts certs_;
  static inline testkit::BackgroundProcess* peer_ = nullptr;
  static inline std::uint16_t port_ = 0, tls_port_ = 0;
  static inline std::string log_;
  asio::io_context io_;
};

TEST_F(PythonPeer, HandshakeSendsOnlyTheExpectedHeaders) {
  auto [ws, err] = run_on(io_, dial(url("/headers")));
  ASSERT_FALSE(err) << err.message();
  const Read r = run_on(io_, [&]() -> asio::awaitable<Read> {
    Read got;
    char buf[4096];
    auto [n, rerr] = co_await ws->read_some(asio::buffer(buf));
    got.data.assign(buf, n);
    got.err = rerr;
    co_return got;
  }());
  ASSERT_FALSE(r.err) << r.err.message();
  // A JSON list of [name, value] pairs, in the order sent.
  EXPECT_NE(r.data.find(R"(["Authorization", "Bearer tok"])"), std::string::npos) << r.data;
  EXPECT_NE(r.data.find(R"(["Connection", "Upgrade"])"), std::string::npos) << r.data;
  EXPECT_NE(r.data.find(R"(["Upgrade", "websocket"])"), std::string::npos) << r.data;
  EXPECT_NE(r.data.find(R"(["Sec-WebSocket-Version", "13"])"), std::string::npos) << r.data;
  EXPECT_NE(r.data.find(R"(["Sec-WebSocket-Key", ")"), std::string::npos) << r.data;
  EXPECT_EQ(r.data.find("Sec-WebSocket-Extensions"), std::string::npos) << r.data;
  EXPECT_EQ(r.data.find("Sec-WebSocket-Protocol"), std::string::npos) << r.data;
  EXPECT_EQ(r.data.find("User-Agent"), std::string::npos) << r.data;
  run_on(io_, [&]() -> asio::awaitable<bool> {
    co_await ws->close();
    co_return true;
  }());
}

TEST_F(PythonPeer, WritesComeBackAsOneStreamAcrossMessages) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    HttpClient client = direct();
    client.ca_file = certs_.ca_cert;
    auto [ws, err] = run_on(io_, dial(url("/echo", tls), client));
    ASSERT_FALSE(err) << err.message();
    std::string sent;
    const Read r = run_on(io_, [&]() -> asio::awaitable<Read> {
      for (std::size_t size : {1, 12, 125, 126, 65535, 65536, 300000}) {
        std::string msg(size, '\0');
        for (std::size_t i = 0; i < size; ++i) msg[i] = static_cast<char>('a' + (i + size) % 26);
        auto [n, werr] = co_await ws->write(asio::buffer(msg));
        EXPECT_FALSE(werr);
        EXPECT_EQ(n, size);
        sent += msg;
      }
      const std::string header(12, 'H'), payload(1000, 'P');
      EXPECT_FALSE(co_await ws->write_frame(asio::buffer(header), asio::buffer(payload)));
      sent += header + payload;
      co_return co_await read_upto(*ws, sent.size(), 1000);  // small reads cut through messages
    }());
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(r.data == sent);
    run_on(io_, [&]() -> asio::awaitable<bool> {
      co_await ws->close();
      co_return true;
    }());
  }
  EXPECT_TRUE(testkit::wait_for_text(log_, "closed /echo 1000"));
}

TEST_F(PythonPeer, ReadsAMebibyteMessageWhole) {
  auto [ws, err] = run_on(io_, dial(url("/big")));
  ASSERT_FALSE(err) << err.message();
  const Read r = run_on(io_, read_upto(*ws, 1 << 20));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.data.size(), 1u << 20);
  for (std::size_t i = 0; i < r.data.size(); i += 4099) ASSERT_EQ(static_cast<unsigned char>(r.data[i]), i % 256);
}

TEST_F(PythonPeer, CloseCodesEndTheStreamOrFailTheRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"1000", nullptr},
      {"1001", nullptr},
      {"1011", "websocket: closed by peer with status 1011 and reason \"reason text\""},
  };
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(code);
    auto [ws, err] = run_on(io_, dial(url(std::string("/close/") + code)));
    ASSERT_FALSE(err) << err.message();
    const Read r = run_on(io_, read_upto(*ws));
    EXPECT_EQ(r.data, "before close");
    if (want == nullptr) {
      EXPECT_EQ(r.err, base::ErrEOF) << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), want);
    }
    // Every later read reports the same.
    const Read again = run_on(io_, read_upto(*ws));
    EXPECT_EQ(again.err, r.err);
    // The close frame was echoed: the server completed its closing handshake with our code.
    EXPECT_TRUE(testkit::wait_for_text(log_, std::string("closed /close/") + code + " " + code + " reason text"))
        << peer_->log();
  }
}

TEST_F(PythonPeer, TextMessageFailsTheReadAndClosesWith1003) {
  auto [ws, err] = run_on(io_, dial(url("/text")));
  ASSERT_FALSE(err) << err.message();
  const Read r = run_on(io_, read_upto(*ws));
  EXPECT_EQ(r.err.message(), "websocket: expected binary message, got text message");
  EXPECT_TRUE(testkit::wait_for_text(log_, "closed /text 1003 expected binary message, got text message"))
      << peer_->log();
}

TEST_F(PythonPeer, AnswersPings) {
  auto [ws, err] = run_on(io_, dial(url("/ping")));
  ASSERT_FALSE(err) << err.message();
  const Read r = run_on(io_, read_upto(*ws, 13));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.data, "pong received");
}

TEST_F(PythonPeer, CloseRunsTheClosingHandshake) {
  auto [ws, err] = run_on(io_, dial(url("/wait")));
  ASSERT_FALSE(err) << err.message();
  const auto start = std::chrono::steady_clock::now();
  run_on(io_, [&]() -> asio::awaitable<bool> {
    co_await ws->close();
    co_await ws->close();  // a second close sends nothing more
    co_return true;
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "waited for a close frame that had come";
  EXPECT_TRUE(testkit::wait_for_text(log_, "closed /wait 1000")) << peer_->log();
  auto [n, werr] = run_on(io_, ws->write(asio::buffer("x", 1)));
  EXPECT_EQ(werr.message(), "websocket: connection closed");
}

TEST_F(PythonPeer, UntrustedCertificateFailsTheHandshake) {
  auto [ws, err] = run_on(io_, dial(url("/echo", true)));
  ASSERT_TRUE(err);
  EXPECT_TRUE(contains(err, "failed to WebSocket dial: failed to send handshake request: GET \"wss://127.0.0.1:"))
      << err.message();
  EXPECT_TRUE(contains(err, "tls: failed to verify certificate")) << err.message();
  HttpClient insecure = direct();
  insecure.verify_tls = false;
  auto [ok, err2] = run_on(io_, dial(url("/echo", true), insecure));
  EXPECT_FALSE(err2) << err2.message();
}

// --- against a scripted server ---

// A 101 answer for the key in the request, with extra header lines.
std::string switching(const std::string& request, const std::string& extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         websocket_accept(header_of(request, "Sec-WebSocket-Key")) + "\r\n" + extra + "\r\n";
}

TEST(WebSocketHandshake, RefusedAndFaultyAnswers) {
  asio::io_context io;
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    std::string want;  // the error message; "%key" stands for the key that was sent
    int status = 0;    // StatusError code, if one
  };
  const std::string body401 = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nno such user";
  const Case cases[] = {
      {"401", [&](const std::string&) { return body401; }, "transport: unauthorized"},
      {"403", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
       "transport: unexpected handshake status 403", 403},
      {"404", [](const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnot"); },
       "transport: unexpected handshake status 404", 404},
      {"wrong accept",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: d3Jvbmc=\r\n\r\n");
       },
       "failed to WebSocket dial: WebSocket protocol violation: invalid Sec-WebSocket-Accept \"d3Jvbmc=\", key \"%key\""},
      {"no Connection token",
       [](const std::string& req) {
         std::string a = switching(req);
         return a.replace(a.find("Connection: Upgrade"), 19, "Connection: keep-alive");
       },
       "failed to WebSocket dial: WebSocket protocol violation: Connection header \"keep-alive\" does not contain Upgrade"},
      {"no Upgrade token",
       [](const std::string& req) {
         std::string a = switching(req);
         return a.replace(a.find("Upgrade: websocket"), 18, "Upgrade: h2c");
       },
       "failed to WebSocket dial: WebSocket protocol violation: Upgrade header \"h2c\" does not contain websocket"},
      {"subprotocol", [](const std::string& req) { return switching(req, "Sec-WebSocket-Protocol: chat\r\n"); },
       "failed to WebSocket dial: WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: \"chat\""},
      {"permessage-deflate",
       [](const std::string& req) {
         return switching(req, "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=15; "
                               "server_no_context_takeover\r\n");
       },
       "failed to WebSocket dial: WebSocket protcol violation: unsupported extensions from server: "
       "[{name:permessage-deflate params:[client_max_window_bits=15 server_no_context_takeover]}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key;
    ScriptServer server(io, [&](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
      const std::string req = co_await read_request(*conn);
      key = header_of(req, "Sec-WebSocket-Key");
      co_await send_text(*conn, c.answer(req));
      co_await read_to_end(*conn);
    });
    const auto start = std::chrono::steady_clock::now();
    auto [ws, err] = run_on(io, dial(server.url("ws", "/_connect")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_TRUE(err);
    std::string want = c.want;
    if (auto pos = want.find("%key"); pos != std::string::npos) want.replace(pos, 4, key);
    EXPECT_EQ(err.message(), want);
    const auto* status = base::as<StatusError>(err);
    EXPECT_EQ(status != nullptr, c.status != 0);
    if (status != nullptr) {
      EXPECT_EQ(status->StatusCode, c.status);
    }
    if (std::string(c.name) == "401") {
      EXPECT_EQ(err, ErrUnauthorized);
    }
  }
}

TEST(WebSocketHandshake, RefusedAnswerWithEndlessBodyIsDroppedAfterThreeSeconds) {
  asio::io_context io;
  ScriptServer server(io, [](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
    co_await read_request(*conn);
    co_await send_text(*conn, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100000\r\n\r\nten bytes.");
    co_await read_to_end(*conn);
  });
  const auto start = std::chrono::steady_clock::now();
  auto [ws, err] = run_on(io, dial(server.url("ws", "/_connect")));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(base::as<StatusError>(err), nullptr) << err.message();
  EXPECT_EQ(base::as<StatusError>(err)->StatusCode, 503);
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5s);
}

TEST(WebSocketHandshake, SilentServerFailsAtTheLimit) {
  asio::io_context io;
  ScriptServer silent(io, [](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> { co_await read_to_end(*conn); });
  HttpClient client = direct();
  client.overall_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto [ws, err] = run_on(io, dial(silent.url("ws", "/_connect"), client));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to WebSocket dial: failed to send handshake request: GET \"" +
                               silent.url("ws", "/_connect") + "\": timed out after 300ms");
  EXPECT_TRUE(base::is_timeout(err));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(WebSocketHandshake, RedirectKeepsTheTokenOnlyForTheSameOrigin) {
  asio::io_context io;
  std::vector<std::string> auth_seen;
  auto upgrade = [&](std::unique_ptr<NetConn> conn, std::string req) -> asio::awaitable<void> {
    auth_seen.push_back(header_of(req, "Authorization"));
    co_await send_text(*conn, switching(req));
    co_await read_to_end(*conn);
  };
  ScriptServer other(io, [&](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
    std::string req = co_await read_request(*conn);
    co_await upgrade(std::move(conn), std::move(req));
  });
  ScriptServer first(io, [&](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
    std::string req = co_await read_request(*conn);
    if (req.starts_with("GET /v2/_connect ")) {
      co_await upgrade(std::move(conn), std::move(req));
      co_return;
    }
    auth_seen.push_back(header_of(req, "Authorization"));
    const std::string to = req.starts_with("GET /same ") ? "/v2/_connect" : other.url("ws", "/_connect");
    co_await send_text(*conn, "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n");
  });
  auto [same, err] = run_on(io, dial(first.url("ws", "/same")));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(auth_seen, (std::vector<std::string>{"Bearer tok", "Bearer tok"}));
  auth_seen.clear();
  auto [elsewhere, err2] = run_on(io, dial(first.url("ws", "/away")));
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(auth_seen, (std::vector<std::string>{"Bearer tok", ""}));
}

// What the client put on the wire, frame by frame (client frames are masked).
struct WireFrame {
  std::uint8_t b0 = 0;
  bool masked = false;
  std::uint32_t key = 0;
  std::string payload;
};

asio::awaitable<std::vector<WireFrame>> read_client_frames(NetConn& conn, std::string pending = {}) {
  std::vector<WireFrame> out;
  std::string buf = std::move(pending);
  char chunk[65536];
  for (;;) {
    // Parse whatever is complete.
    for (;;) {
      if (buf.size() < 2) break;
      const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
      std::size_t pos = 2;
      std::uint64_t len = p[1] & 0x7F;
      if (len == 126) {
        if (buf.size() < 4) break;
        len = static_cast<std::uint64_t>(p[2]) << 8 | p[3];
        pos = 4;
      } else if (len == 127) {
        if (buf.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
        pos = 10;
      }
      WireFrame f;
      f.b0 = p[0];
      f.masked = (p[1] & 0x80) != 0;
      if (f.masked) {
        if (buf.size() < pos + 4) break;
        std::memcpy(&f.key, p + pos, 4);
        pos += 4;
      }
      if (buf.size() < pos + len) break;
      f.payload = buf.substr(pos, len);
      const auto* k = reinterpret_cast<const std::uint8_t*>(&f.key);
      for (std::size_t i = 0; i < f.payload.size() && f.masked; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ k[i % 4]);
      out.push_back(std::move(f));
      buf.erase(0, pos + len);
    }
    auto [ec, n] = co_await conn.read_some(asio::buffer(chunk));
    buf.append(chunk, n);
    if (ec) co_return out;
  }
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// A scripted server: after the handshake it writes `script` (and, with end_after, ends its
// sending side), then collects what the client sends until the connection closes.
struct Scripted {
  Scripted(asio::io_context& io, std::string script, bool end_after = false)
      : server(io, [this, script, end_after](std::unique_ptr<NetConn> conn) -> asio::awaitable<void> {
          const std::string req = co_await read_request(*conn);
          co_await send_text(*conn, switching(req) + script);
          if (end_after) conn->socket().shutdown(asio::ip::tcp::socket::shutdown_send);
          frames = co_await read_client_frames(*conn);
          done = true;
        }) {}
  ScriptServer server;
  std::vector<WireFrame> frames;
  bool done = false;
};

TEST(WebSocketFraming, ViolationsFailTheReadAndSendCloseFrames) {
  asio::io_context io;
  struct Case {
    const char* name;
    std::string script;
    std::string want_data;
    std::string want_err;
    std::string want_close;  // payload of the close frame the client sends ("" = none)
  };
  const std::string close1002 = bytes({0x03, 0xEA});
  const Case cases[] = {
      {"2^63 length", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}) + "x", "",
       "websocket: protocol violation: invalid frame payload length", close1002 + "invalid frame payload length"},
      {"reserved bit", "\x82\x02ok" + bytes({0xC2, 1}) + "x", "ok",
       "websocket: protocol violation: unexpected reserved bits set in frame header",
       close1002 + "unexpected reserved bits set in frame header"},
      {"long control frame", bytes({0x89, 126, 0, 126}) + std::string(126, 'p'), "",
       "websocket: protocol violation: control frame payload longer than 125 bytes",
       close1002 + "control frame payload longer than 125 bytes"},
      {"1-byte close", bytes({0x88, 1, 3}), "", "websocket: protocol violation: close frame payload of 1 byte",
       close1002 + "close frame payload of 1 byte"},
      {"stops mid-frame", bytes({0x82, 100}) + "only ten b", "only ten b", "websocket: read: unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted peer(io, c.script, c.want_close.empty());
    auto [ws, err] = run_on(io, dial(peer.server.url("ws", "/_connect")));
    ASSERT_FALSE(err) << err.message();
    const Read r = run_on(io, read_upto(*ws));
    EXPECT_EQ(r.data, c.want_data);
    EXPECT_EQ(r.err.message(), c.want_err);
    run_for(io, 100ms);
    EXPECT_TRUE(peer.done) << "the client left the connection open";
    if (c.want_close.empty()) {
      EXPECT_TRUE(peer.frames.empty());
    } else {
      ASSERT_EQ(peer.frames.size(), 1u);
      EXPECT_EQ(peer.frames[0].b0, 0x88);
      EXPECT_TRUE(peer.frames[0].masked);
      EXPECT_EQ(peer.frames[0].payload, c.want_close);
    }
    // The connection is gone: writes fail too.
    auto [n, werr] = run_on(io, ws->write(asio::buffer("x", 1)));
    EXPECT_TRUE(werr);
  }
}

TEST(WebSocketFraming, FragmentsPingsAndEmptyMessages) {
  asio::io_context io;
  // "frag" in three fragments with a ping between them, an empty message, then "end".
  Scripted peer(io, bytes({0x02, 2}) + "fr" + bytes({0x89, 3}) + "abc" + bytes({0x00, 1}) + "a" + bytes({0x80, 1}) +
                        "g" + bytes({0x82, 0}) + bytes({0x82, 3}) + "end");
  auto [ws, err] = run_on(io, dial(peer.server.url("ws", "/_connect")));
  ASSERT_FALSE(err) << err.message();
  const Read r = run_on(io, read_upto(*ws, 7));
  EXPECT_EQ(r.data, "fragend");
  run_on(io, [&]() -> asio::awaitable<bool> {
    co_await ws->write(asio::buffer("data", 4));
    co_return true;
  }());
  ws.reset();  // drops the TCP connection
  run_for(io, 100ms);
  ASSERT_TRUE(peer.done);
  ASSERT_EQ(peer.frames.size(), 2u);
  EXPECT_EQ(peer.frames[0].b0, 0x8A);  // pong, same payload
  EXPECT_EQ(peer.frames[0].payload, "abc");
  EXPECT_TRUE(peer.frames[0].masked);
  EXPECT_EQ(peer.frames[1].payload, "data");
}

TEST(WebSocketFraming, EachWriteIsOneMaskedBinaryFrameWithAFreshKey) {
  asio::io_context io;
  Scripted peer(io, "");
  auto [ws, err] = run_on(io, dial(peer.server.url("ws", "/_connect")));
  ASSERT_FALSE(err) << err.message();
  const std::string big(300000, 'B');
  run_on(io, [&]() -> asio::awaitable<bool> {
    co_await ws->write(asio::buffer("one", 3));
    co_await ws->write(asio::buffer(big));
    co_await ws->write_frame(asio::buffer("HEADER123456", 12), asio::buffer("payload", 7));
    co_await ws->write_frame(asio::buffer("HEADERONLY..", 12), asio::const_buffer());
    co_return true;
  }());
  ws.reset();
  run_for(io, 200ms);
  ASSERT_TRUE(peer.done);
  const std::vector<std::string> want{"one", big, "HEADER123456", "payload", "HEADERONLY.."};
  ASSERT_EQ(peer.frames.size(), want.size());
  std::set<std::uint32_t> keys;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(peer.frames[i].b0, 0x82) << i;  // FIN, binary
    EXPECT_TRUE(peer.frames[i].masked) << i;
    EXPECT_TRUE(peer.frames[i].payload == want[i]) << i;
    keys.insert(peer.frames[i].key);
  }
  EXPECT_EQ(keys.size(), want.size());
}

TEST(WebSocketConnLife, CancellingTheContextTearsDownAtOnce) {
  asio::io_context io;
  Scripted peer(io, "");
  auto ctx = base::Context::make();
  auto [ws, err] = run_on(io, dial(peer.server.url("ws", "/_connect"), direct(), {}, ctx));
  ASSERT_FALSE(err) << err.message();
  asio::steady_timer t(io, 100ms);
  t.async_wait([ctx](boost::system::error_code) { ctx->cancel(); });
  const auto start = std::chrono::steady_clock::now();
  const Read r = run_on(io, read_upto(*ws));  // blocks until the cancellation
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(base::is(r.err, base::ErrCanceled)) << r.err.message();
  run_for(io, 100ms);
  EXPECT_TRUE(peer.done);
  EXPECT_TRUE(peer.frames.empty()) << "no closing handshake after cancellation";
  auto [n, werr] = run_on(io, ws->write(asio::buffer("x", 1)));
  EXPECT_TRUE(base::is(werr, base::ErrCanceled)) << werr.message();
}

TEST(WebSocketConnLife, CloseWaitsBoundedForTheServersCloseFrame) {
  asio::io_context io;
  Scripted peer(io, "");  // reads but never answers a close frame
  WebSocketLimits limits;
  limits.close_wait = 200ms;
  auto [ws, err] = run_on(io, dial(peer.server.url("ws", "/_connect"), direct(), {}, nullptr, limits));
  ASSERT_FALSE(err) << err.message();
  // A read under way when close() starts ends with it.
  bool read_ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await read_upto(*ws);
    read_ended = true;
  }, asio::detached);
  run_for(io, 20ms);
  const auto start = std::chrono::steady_clock::now();
  run_on(io, [&]() -> asio::awaitable<bool> {
    co_await ws->close();
    co_return true;
  }());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  run_for(io, 50ms);
  EXPECT_TRUE(read_ended);
  ASSERT_TRUE(peer.done);
  ASSERT_EQ(peer.frames.size(), 1u);
  EXPECT_EQ(peer.frames[0].b0, 0x88);
  EXPECT_EQ(peer.frames[0].payload, bytes({0x03, 0xE8}));
}

}  // namespace
}  // namespace gorv::transport
