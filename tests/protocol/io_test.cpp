#include "protocol/io.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "protocol/print.hpp"

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gorv::protocol {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs one coroutine to completion on a fresh event loop.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await std::move(task); }, asio::detached);
  io.run();
  return std::move(*out);
}

// A byte stream that hands out scripted chunks (at most what the caller's buffer takes, the
// rest on the next call) and scripted errors, then ErrEOF.
class ScriptReader final : public base::AsyncReader {
 public:
  using Step = std::variant<std::string, base::Error>;
  explicit ScriptReader(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  asio::awaitable<base::Result<std::size_t>> read_some(asio::mutable_buffer buf) override {
    ++calls;
    if (steps_.empty()) co_return base::Result<std::size_t>{0, base::ErrEOF};
    if (auto* err = std::get_if<base::Error>(&steps_.front())) {
      base::Error e = *err;
      steps_.pop_front();
      co_return base::Result<std::size_t>{0, e};
    }
    auto& chunk = std::get<std::string>(steps_.front());
    const std::size_t n = std::min(chunk.size(), buf.size());
    std::memcpy(buf.data(), chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) steps_.pop_front();
    co_return base::Result<std::size_t>{n, {}};
  }

  int calls = 0;

 private:
  std::deque<Step> steps_;
};

// Records every write; fails every write with fail when it is set.
class RecordWriter final : public base::AsyncWriter {
 public:
  asio::awaitable<base::Result<std::size_t>> write(asio::const_buffer buf) override {
    if (fail) co_return base::Result<std::size_t>{0, fail};
    writes.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    co_return base::Result<std::size_t>{buf.size(), {}};
  }

  std::vector<std::string> writes;
  base::Error fail;
};

// Reads until an error, collecting the messages' types and the final error.
struct Outcome {
  std::vector<std::string> types;
  base::Error err;
};
Outcome read_all(base::AsyncReader& r, int max = 10) {
  Reader reader(r);
  return run([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    for (int i = 0; i < max; ++i) {
      auto [m, err] = co_await reader.Read();
      if (err) {
        EXPECT_EQ(m, Message{});
        out.err = err;
        co_return out;
      }
      out.types.push_back(m.Type);
    }
    co_return out;
  }());
}

// An ack line of exactly size bytes, newline included.
std::string ack_line(std::size_t size) {
  const std::string head = R"({"type":"ack","url":")";
  const std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(Write, OneLineInOneWrite) {
  RecordWriter w;
  Message m;
  m.Type = "register";
  m.ProtocolVersion = 1;
  EXPECT_FALSE(run(Write(w, m)));
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], "{\"type\":\"register\",\"protocol_version\":1}\n");
}

TEST(Write, SizeLimit) {
  Message m;
  m.Type = "ack";
  const std::size_t overhead = Encode(m).size() + std::string(R"(,"url":"")").size();

  RecordWriter fits;
  m.URL = std::string(65535 - overhead, 'u');  // JSON text of 65,535 bytes
  ASSERT_EQ(Encode(m).size(), 65535u);
  EXPECT_FALSE(run(Write(fits, m)));
  ASSERT_EQ(fits.writes.size(), 1u);
  EXPECT_EQ(fits.writes[0].size(), MaxMessageSize);
  EXPECT_EQ(fits.writes[0].back(), '\n');

  RecordWriter refused;
  m.URL.push_back('u');  // 65,536 bytes of JSON: the line would be one byte too long
  EXPECT_EQ(run(Write(refused, m)), ErrMessageTooLarge);
  EXPECT_TRUE(refused.writes.empty());

  // Escapes count at their written length: 10,923 "<" become 65,538 bytes.
  RecordWriter escaped;
  m.URL = std::string(10923, '<');
  EXPECT_EQ(run(Write(escaped, m)), ErrMessageTooLarge);
  EXPECT_TRUE(escaped.writes.empty());
}

TEST(Write, WriterErrorUnchanged) {
  RecordWriter w;
  w.fail = base::make_error("stream closed");
  Message m;
  m.Type = "register";
  EXPECT_EQ(run(Write(w, m)), w.fail);
}

TEST(Reader, Framing) {
  const base::Error reset = base::make_error("stream reset");
  const std::string ack = "{\"type\":\"ack\"}\n";
  const std::string reg = "{\"type\":\"register\",\"protocol_version\":1}\n";
  struct Case {
    const char* name;
    std::vector<ScriptReader::Step> steps;
    std::vector<std::string> want_types;
    base::Error want_err;
  };
  std::vector<Case> cases = {
      {"nothing at all: the end itself", {}, {}, base::ErrEOF},
      {"complete line then the end", {ack}, {"ack"}, base::ErrEOF},
      {"two lines in one chunk", {ack + reg}, {"ack", "register"}, base::ErrEOF},
      {"line split byte by byte",
       [&] {
         std::vector<ScriptReader::Step> s;
         for (char c : reg) s.emplace_back(std::string(1, c));
         return s;
       }(),
       {"register"}, base::ErrEOF},
      {"bytes kept for the next line", {ack + "{\"type\":", "\"error\"}\n"}, {"ack", "error"}, base::ErrEOF},
      {"CRLF line end", {"{\"type\":\"ack\"}\r\n"}, {"ack"}, base::ErrEOF},
      {"end inside a line", {ack, "{\"type\":\"ack\""}, {"ack"}, base::ErrUnexpectedEOF},
      {"end after a lone byte", {"{"}, {}, base::ErrUnexpectedEOF},
      {"other error mid-line, unchanged", {ack, "{\"type\"", reset}, {"ack"}, reset},
      {"other error between lines, unchanged", {ack, reset}, {"ack"}, reset},
      {"line of exactly the limit", {ack_line(MaxMessageSize)}, {"ack"}, base::ErrEOF},
      {"line one byte over the limit", {ack_line(MaxMessageSize + 1)}, {}, ErrMessageTooLarge},
      {"full buffer before the end", {std::string(MaxMessageSize, ' ')}, {}, ErrMessageTooLarge},
      {"limit counts from the line's start", {ack + ack_line(MaxMessageSize)}, {"ack", "ack"}, base::ErrEOF},
  };
  for (auto& c : cases) {
    ScriptReader r(c.steps);
    Outcome got = read_all(r);
    EXPECT_EQ(got.types, c.want_types) << c.name;
    EXPECT_EQ(got.err, c.want_err) << c.name << ": got \"" << got.err.message() << "\"";
  }
}

// A line that does not decode fails its own Read only; the next line is read normally.
TEST(Reader, DecodeErrorsThenNextLine) {
  ScriptReader r({"{}\n\n{\"type\":\"ack\",\"extra\":1}\n"});
  Reader reader(r);
  run([&]() -> asio::awaitable<int> {
    auto [m1, e1] = co_await reader.Read();
    EXPECT_TRUE(base::is(e1, ErrUnknownType));
    EXPECT_EQ(e1.message(), R"(protocol: unknown message type: "")");
    auto [m2, e2] = co_await reader.Read();
    EXPECT_TRUE(e2.message().starts_with("protocol: decode: ")) << e2.message();
    auto [m3, e3] = co_await reader.Read();
    EXPECT_FALSE(e3) << e3.message();
    EXPECT_EQ(m3.Type, "ack");
    co_return 0;
  }());
}

// After an error other than the end, the partial line is dropped and reading goes on.
TEST(Reader, PartialLineDroppedAfterError) {
  const base::Error timeout = base::make_error("i/o timeout");
  ScriptReader r({"{\"type\":\"register\"", timeout, "{\"type\":\"ack\"}\n"});
  Reader reader(r);
  run([&]() -> asio::awaitable<int> {
    auto [m1, e1] = co_await reader.Read();
    EXPECT_EQ(e1, timeout);
    auto [m2, e2] = co_await reader.Read();
    EXPECT_FALSE(e2) << e2.message();
    EXPECT_EQ(m2.Type, "ack");
    co_return 0;
  }());
}

// A line already buffered is returned without another read: on a live stream that read could
// wait for the next message forever.
TEST(Reader, ReadsOnlyWhatItNeeds) {
  ScriptReader r({"{\"type\":\"ack\"}\n{\"type\":\"ack\"}\n", "{\"type\":\"error\"}\n"});
  Reader reader(r);
  run([&]() -> asio::awaitable<int> {
    auto [m1, e1] = co_await reader.Read();
    auto [m2, e2] = co_await reader.Read();
    EXPECT_FALSE(e1 || e2);
    EXPECT_EQ(r.calls, 1);
    auto [m3, e3] = co_await reader.Read();
    EXPECT_EQ(m3.Type, "error");
    EXPECT_EQ(r.calls, 2);
    co_return 0;
  }());
}

// A TCP socket as the byte stream the control messages travel on.
class SocketStream final : public base::AsyncReader, public base::AsyncWriter {
 public:
  explicit SocketStream(tcp::socket s) : s_(std::move(s)) {}
  asio::awaitable<base::Result<std::size_t>> read_some(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    co_return base::Result<std::size_t>{n, base::from_code(ec)};
  }
  asio::awaitable<base::Result<std::size_t>> write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(s_, buf, asio::as_tuple(asio::use_awaitable));
    co_return base::Result<std::size_t>{n, base::from_code(ec)};
  }
  void shutdown_send() { s_.shutdown(tcp::socket::shutdown_send); }

 private:
  tcp::socket s_;
};

// Register and reply over a loopback connection, as a session and a server exchange them.
TEST(Reader, RegisterAndReplyOverTcp) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  bool server_done = false;
  bool client_done = false;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    SocketStream conn(co_await acceptor.async_accept(asio::use_awaitable));
    Reader reader(conn);
    auto [m, err] = co_await reader.Read();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(m.Type, "register");
    EXPECT_EQ(m.Subdomain, "demo");
    EXPECT_EQ(m.HostHeader, "example.test");
    Message reply;
    reply.Type = "error";
    reply.Code = "subdomain_taken";
    reply.Message = "\"demo\" is in use <by someone>";
    EXPECT_FALSE(co_await Write(conn, reply));
    conn.shutdown_send();
    server_done = true;
  }, asio::detached);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket s(io);
    co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    SocketStream conn(std::move(s));
    Message reg;
    reg.Type = "register";
    reg.ProtocolVersion = 1;
    reg.Subdomain = "demo";
    reg.HostHeader = "example.test";
    EXPECT_FALSE(co_await Write(conn, reg));
    Reader reader(conn);
    auto [reply, err] = co_await reader.Read();
    EXPECT_FALSE(err) << err.message();
    const base::Error refusal = reply.Err();
    EXPECT_EQ(refusal.message(), "subdomain_taken: \"demo\" is in use <by someone>");
    auto [after, end] = co_await reader.Read();
    EXPECT_EQ(end, base::ErrEOF) << end.message();
    client_done = true;
  }, asio::detached);

  io.run();
  EXPECT_TRUE(server_done);
  EXPECT_TRUE(client_done);
}

}  // namespace
}  // namespace gorv::protocol
