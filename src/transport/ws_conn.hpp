// A WebSocket as a plain byte connection, after the opening handshake.
//
// Writes: each write is one unfragmented binary message, masked with a fresh key on the client
// side; write_frame sends a header message and a payload message in one gathered write. Frames
// that this layer sends by itself (pongs, close frames) take turns with data writes, so frames
// never interleave on the wire.
//
// Reads ignore message boundaries: the payloads of binary messages, one after the other, form the
// byte stream. Pings are answered, pongs ignored. A close frame is echoed; 1000 and 1001 end the
// stream, other codes fail the read. A text message or a protocol violation fails the read and
// sends a close frame with 1003 or 1002.
//
// close() runs the closing handshake; cancelling the context tears the connection down at once.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "mux/conn.hpp"
#include "transport/conn.hpp"
#include "transport/ws_frame.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace gorv::transport {

struct WebSocketLimits {
  // For sending a pong or a close frame (including the wait for the writer's turn).
  base::Duration control_send = std::chrono::seconds(5);
  // For the peer's close frame after ours.
  base::Duration close_wait = std::chrono::seconds(5);
};

class WebSocketConn final : public mux::ByteConn {
 public:
  // conn: the upgraded connection; leftover: bytes that arrived with the handshake answer. A
  // cancelled ctx (may be null) tears the connection down.
  WebSocketConn(std::unique_ptr<NetConn> conn, std::string leftover, ws::Role role,
                const std::shared_ptr<base::Context>& ctx, WebSocketLimits limits = {});
  ~WebSocketConn() override;

  asio::awaitable<base::Result<std::size_t>> read_some(asio::mutable_buffer buf) override;
  asio::awaitable<base::Result<std::size_t>> write(asio::const_buffer buf) override;
  asio::awaitable<base::Error> write_frame(asio::const_buffer header, asio::const_buffer payload) override;
  asio::awaitable<void> close() override;
  std::string remote_address() const override;

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace gorv::transport
