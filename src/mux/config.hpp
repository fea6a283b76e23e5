// Settings of a multiplexed session. The defaults are the production values; tests shrink the
// timers to milliseconds.
#pragma once

#include "base/text.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace gorv::mux {

using Clock = std::chrono::steady_clock;

struct Config {
  // Streams the peer opened that accept() has not taken yet; one more is refused with RST.
  std::size_t accept_backlog = 256;
  bool enable_keepalive = true;
  base::Duration keepalive_interval = std::chrono::seconds(30);
  // Budget of a caller that queues a frame and waits for it to be written; also the time a
  // keep-alive ping waits for its reply.
  base::Duration connection_write_timeout = std::chrono::seconds(10);
  // Initial and largest receive window of a stream.
  std::uint32_t max_stream_window = 262144;
  // A stream opened here whose ACK has not come by then ends the whole session.
  base::Duration stream_open_timeout = std::chrono::seconds(75);
  // After this side's FIN, how long to wait for the peer's before resetting the stream.
  base::Duration stream_close_timeout = std::chrono::minutes(5);
  // Diagnostic lines ("[ERR] ...", "[WARN] ..."); empty discards them.
  std::function<void(std::string_view line)> log;
};

// Which side of the connection this session is: the client opens odd stream IDs from 1, the
// server even ones from 2. Nothing else differs.
enum class Role { kClient, kServer };

}  // namespace gorv::mux
