// Control messages on a byte stream: one JSON line written at a time, lines read back through
// a buffer of MaxMessageSize bytes.
#pragma once

#include "base/error.hpp"
#include "base/io.hpp"
#include "protocol/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace gorv::protocol {

namespace asio = boost::asio;

// Writes m as one line with a single write. A line (newline included) over MaxMessageSize is
// refused with ErrMessageTooLarge and nothing is written; the writer's error comes back as it is.
asio::awaitable<base::Error> Write(base::AsyncWriter& w, const Message& m);

// Reads message lines from a byte stream, keeping bytes past the returned line for the next
// Read. Errors, in the order they are checked:
//   ErrMessageTooLarge  MaxMessageSize bytes buffered without a newline (the stream is then
//                       out of step with message boundaries; abandon it);
//   ErrUnexpectedEOF    the stream ended inside a line;
//   the read error      as it is, ErrEOF included when the stream ended before a new line;
//                       a partial line read before it is dropped;
//   Decode's errors     for a line that is not a known message.
// On error the Message is empty.
class Reader {
 public:
  explicit Reader(base::AsyncReader& r);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  asio::awaitable<base::Result<Message>> Read();

 private:
  base::AsyncReader& r_;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no newline
  std::size_t end_ = 0;      // end of the buffered bytes
  base::Error pending_;      // a read error that arrived together with bytes
};

}  // namespace gorv::protocol
