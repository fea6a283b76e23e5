// Helpers for the session tests: an event loop with a time limit, local socket pairs, and a raw
// peer that speaks frames byte by byte on the other end of a session.
#pragma once

#include "mux/frame.hpp"
#include "mux/session.hpp"
#include "mux/socket_conn.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// GoogleTest's ASSERT_* returns from the function, which a coroutine cannot do.
#define CO_ASSERT(cond)                              \
  if (!(cond)) {                                     \
    ADD_FAILURE() << "assertion failed: " << #cond;  \
    co_return;                                       \
  }

namespace gorv::mux::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using local_socket = asio::local::stream_protocol::socket;

// Runs body on a fresh event loop and fails the test unless the body and every task it started
// have finished within `limit` (a hang shows as a failure, not as a stuck test).
void run(std::function<asio::awaitable<void>(asio::any_io_executor)> body, std::chrono::milliseconds limit = 20s);

std::pair<local_socket, local_socket> socket_pair(const asio::any_io_executor& ex);

// Settings for tests: production values, keep-alive off unless a test wants it, diagnostics
// collected.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  bool has(std::string_view prefix, std::string_view part);
};
Config test_config(const std::shared_ptr<LogLines>& log = nullptr);

asio::awaitable<void> sleep(std::chrono::milliseconds d);

struct Frame {
  Header h;
  std::string payload;
};

class RawPeer {
 public:
  explicit RawPeer(local_socket s) : sock_(std::move(s)) {}

  // The next frame (DATA with its payload). A failure to read fails the test and gives a
  // header with version 0xFF.
  asio::awaitable<Frame> read_frame();
  asio::awaitable<void> write(const Header& h, std::string_view payload = {});
  asio::awaitable<void> write_bytes(std::string_view bytes);
  // Whether nothing arrives for d.
  asio::awaitable<bool> quiet_for(std::chrono::milliseconds d);
  // Whether the session closes the connection within d, after at most the frames it still
  // sends (which are returned through `frames` if given).
  asio::awaitable<bool> closed_within(std::chrono::milliseconds d, std::vector<Frame>* frames = nullptr);
  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  asio::awaitable<bool> fill(std::size_t n, std::chrono::milliseconds limit);
  local_socket sock_;
  std::string in_;
};

// A session on one end of a socket pair and a raw peer on the other.
struct RawSetup {
  SessionPtr session;
  std::unique_ptr<RawPeer> peer;
};
RawSetup raw_setup(const asio::any_io_executor& ex, Config cfg, Role role = Role::kClient);

// A client session and a server session joined by a socket pair.
struct PairSetup {
  SessionPtr client;
  SessionPtr server;
};
PairSetup pair_setup(const asio::any_io_executor& ex, Config cfg = test_config());

// Reads until end of stream or error.
asio::awaitable<base::Result<std::string>> read_all(Stream& s, std::size_t chunk = 65536);
// Reads exactly n bytes.
asio::awaitable<base::Result<std::string>> read_exact(Stream& s, std::size_t n);

inline Header data_h(std::uint32_t id, std::uint32_t len, std::uint16_t flags = 0) {
  return make_header(FrameType::kData, flags, id, len);
}
inline Header wu_h(std::uint32_t id, std::uint32_t len, std::uint16_t flags = 0) {
  return make_header(FrameType::kWindowUpdate, flags, id, len);
}

// Deterministic test bytes: byte i of stream `seed`.
std::string pattern(std::size_t n, std::uint32_t seed);

}  // namespace gorv::mux::testing
