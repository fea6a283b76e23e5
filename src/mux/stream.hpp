// One stream of a multiplexed session: a full-duplex, ordered byte stream with its own flow
// control. Use it only from the session's executor.
#pragma once

#include "base/error.hpp"
#include "base/io.hpp"
#include "mux/config.hpp"
#include "mux/stream_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace gorv::mux {

namespace asio = boost::asio;

namespace detail {
class SessionImpl;
}

class Stream;
using StreamPtr = std::shared_ptr<Stream>;

class Stream final : public base::AsyncReader,
                     public base::AsyncWriter,
                     public std::enable_shared_from_this<Stream>,
                     private detail::StreamState {
 public:
  Stream(std::shared_ptr<detail::SessionImpl> session, std::uint32_t id, std::uint32_t window);
  ~Stream() override;

  // Gives buffered bytes at once, or waits for data, the peer's FIN, an RST, the read
  // deadline or the session's end. base::ErrEOF once the peer's FIN (or the session's end)
  // has come and the buffer is empty; ErrConnectionReset after an RST; ErrTimeout when the
  // read deadline passes while waiting. An empty buf waits the same way and then gives 0 (or
  // the error) without taking anything.
  asio::awaitable<base::Result<std::size_t>> read_some(asio::mutable_buffer buf) override;

  // Sends all of buf in as many DATA frames as the send window needs; writes on one stream
  // are serialised. Gives the bytes sent and the first error: ErrStreamClosed after this
  // side's close or the session's end, ErrConnectionReset after an RST, ErrTimeout when the
  // write deadline passes while the window is empty, ErrConnectionWriteTimeout or
  // ErrSessionShutdown from the send path.
  asio::awaitable<base::Result<std::size_t>> write(asio::const_buffer buf) override;

  // Half-close: sends FIN; reads go on until the peer's FIN. Always succeeds.
  asio::awaitable<void> close();

  // A deadline only limits waiting; time_point{} means none.
  void set_read_deadline(Clock::time_point t);
  void set_write_deadline(Clock::time_point t);
  void set_deadline(Clock::time_point t);

  // The byte connection's remote address, or "0.0.0.0:0" when it has none.
  std::string remote_address() const;
  std::uint32_t id() const { return StreamState::id; }

 private:
  friend class detail::SessionImpl;

  // Wakes the stream's waiters at the earliest deadline someone waits for.
  void arm_deadline(Clock::time_point t);

  std::shared_ptr<detail::SessionImpl> sess_;
  std::unique_ptr<asio::steady_timer> deadline_timer_;  // made on the first wait with a deadline
  Clock::time_point timer_at_{};
};

}  // namespace gorv::mux
