// A ByteConn over a connected stream socket: TCP, or a local socket pair in tests and
// benchmarks. A frame's header and payload go out in one gathered system call.
#pragma once

#include "mux/conn.hpp"

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string>

namespace gorv::mux {

class SocketConn final : public ByteConn {
 public:
  explicit SocketConn(asio::ip::tcp::socket sock);
  explicit SocketConn(asio::local::stream_protocol::socket sock);

  asio::awaitable<base::Result<std::size_t>> read_some(asio::mutable_buffer buf) override;
  asio::awaitable<base::Result<std::size_t>> write(asio::const_buffer buf) override;
  asio::awaitable<base::Error> write_frame(asio::const_buffer header, asio::const_buffer payload) override;
  asio::awaitable<void> close() override;
  std::string remote_address() const override { return remote_; }

 private:
  static constexpr int kSyncBudget = 16;

  void init();

  std::string remote_;
  asio::generic::stream_protocol::socket sock_;
  int read_streak_ = 0;
};

}  // namespace gorv::mux
