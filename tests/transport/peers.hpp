// Peers for the transport tests: a scripted TCP/TLS server on 127.0.0.1 driven by a coroutine
// per connection, tinyproxy and the Python WebSocket server as child processes, and a runner
// that drives a coroutine to completion on the test's io_context.
#pragma once

#include "base/error.hpp"
#include "testkit/background.hpp"
#include "testkit/testkit.hpp"
#include "transport/conn.hpp"

// GCC 12 misreads Asio's coroutine frame allocation in some coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gorv::transport::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs the coroutine on io until it finishes (other tasks keep running meanwhile).
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> aw, std::chrono::seconds limit = 30s) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    failure = e;
    result.emplace(std::move(v));
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(50ms);
  }
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*result);
}

// Lets the io_context run for a while (for tasks spawned by a test to make progress).
inline void run_for(asio::io_context& io, std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(10ms);
  }
}

inline std::shared_ptr<asio::ssl::context> server_tls(const std::string& cert, const std::string& key) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert);
  ctx->use_private_key_file(key, asio::ssl::context::pem);
  return ctx;
}

// What a TLS server saw of the client's hello.
struct TlsSeen {
  std::string server_name;
  std::vector<std::string> alpn_offered;
};

// Accepts connections on 127.0.0.1 and runs the handler for each (after the TLS handshake when
// tls is given).
class ScriptServer {
 public:
  using Handler = std::function<asio::awaitable<void>(std::unique_ptr<NetConn>)>;

  ScriptServer(asio::io_context& io, Handler handler, std::shared_ptr<asio::ssl::context> tls = nullptr)
      : state_(std::make_shared<State>(io)) {
    state_->handler = std::move(handler);
    state_->tls = std::move(tls);
    if (state_->tls) {
      SSL_CTX_set_alpn_select_cb(state_->tls->native_handle(), &ScriptServer::alpn_cb, state_.get());
    }
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.set_option(asio::socket_base::reuse_address(true));
    state_->acceptor.bind(ep);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(state_), asio::detached);
  }
  ~ScriptServer() {
    boost::system::error_code ec;
    state_->acceptor.close(ec);
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& path = "/", const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }
  int accepted() const { return state_->accepted; }
  const TlsSeen& tls_seen() const { return state_->seen; }

 private:
  struct State {
    explicit State(asio::io_context& io) : acceptor(io) {}
    asio::ip::tcp::acceptor acceptor;
    Handler handler;
    std::shared_ptr<asio::ssl::context> tls;
    int accepted = 0;
    TlsSeen seen;
  };

  static int alpn_cb(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                     void* arg) {
    auto* st = static_cast<State*>(arg);
    st->seen.alpn_offered.clear();
    for (unsigned i = 0; i < inlen;) {
      const unsigned len = in[i];
      st->seen.alpn_offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), len);
      i += 1 + len;
    }
    if (inlen > 0) {
      *out = in + 1;
      *outlen = in[0];
      return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(kTuple);
      if (ec) co_return;
      ++st->accepted;
      auto conn = std::make_unique<NetConn>(std::move(sock));
      asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(conn)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> st, std::unique_ptr<NetConn> conn) {
    if (st->tls) {
      conn->start_tls(st->tls);
      const auto ec = co_await conn->handshake(asio::ssl::stream_base::server);
      if (const char* sni = SSL_get_servername(conn->ssl(), TLSEXT_NAMETYPE_host_name)) st->seen.server_name = sni;
      if (ec) co_return;
    }
    co_await st->handler(std::move(conn));
  }

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// Reads an HTTP request header (up to the blank line); empty when the connection ends first.
inline asio::awaitable<std::string> read_request(NetConn& conn) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await conn.read_some(asio::buffer(buf));
    if (ec) co_return std::string();
    got.append(buf, n);
  }
  co_return got;
}

inline asio::awaitable<void> send_text(NetConn& conn, std::string text) {
  co_await conn.write(asio::buffer(text));
}

// Reads until the peer closes; gives everything read.
inline asio::awaitable<std::string> read_to_end(NetConn& conn) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await conn.read_some(asio::buffer(buf));
    got.append(buf, n);
    if (ec) co_return got;
  }
}

// A header's value in a request or answer text (first match, name in any case); empty if absent.
inline std::string header_of(const std::string& head, const std::string& name) {
  std::string lower_head = head, lower_name = name + ":";
  for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto pos = lower_head.find("\r\n" + lower_name);
  if (pos == std::string::npos) return {};
  const auto start = pos + 2 + lower_name.size();
  const auto end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// tinyproxy on a free loopback port with a generated configuration; extra lines are appended.
class Tinyproxy {
 public:
  Tinyproxy(const testkit::TempDir& dir, const std::string& extra_config = "") : port_(testkit::free_port()) {
    log_ = dir.file("tinyproxy.log");
    const std::string conf = dir.file("tinyproxy.conf");
    testkit::write_file(conf, "Port " + std::to_string(port_) +
                                  "\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n"
                                  "LogFile \"" + log_ + "\"\n" + extra_config);
    proc_ = std::make_unique<testkit::BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf}, dir.file("tinyproxy.out"));
    if (!testkit::wait_for_port(port_)) throw std::runtime_error("tinyproxy did not start: " + proc_->log());
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return testkit::read_file(log_); }

 private:
  std::uint16_t port_;
  std::string log_;
  std::unique_ptr<testkit::BackgroundProcess> proc_;
};

}  // namespace gorv::transport::testing
