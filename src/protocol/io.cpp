/*
 * Frames control messages as newline-ended lines over an async byte stream. Write sends one
 * encoded line; Reader keeps unread bytes between start_ and end_ of one buffer of MaxMessageSize,
 * gives one decoded line per Read, and holds a read error in pending_ until the lines buffered
 * before it are returned.
 */
#include "protocol/io.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace gorv::protocol {

asio::awaitable<base::Error> Write(base::AsyncWriter& w, const Message& m) {
  std::string line = Encode(m);
  line.push_back('\n');
  // The limit counts the newline too.
  if (line.size() > MaxMessageSize) co_return ErrMessageTooLarge;
  auto [n, err] = co_await w.write(asio::buffer(line));
  (void)n;
  co_return err;
}

Reader::Reader(base::AsyncReader& r) : r_(r), buf_(new char[MaxMessageSize]) {}

asio::awaitable<base::Result<Message>> Reader::Read() {
  for (;;) {
    const char* begin = buf_.get() + start_;
    const std::size_t buffered = end_ - start_;
    // The first scanned_ unread bytes were already searched and held no newline, so each byte is
    // searched once.
    if (const void* nl = std::memchr(begin + scanned_, '\n', buffered - scanned_)) {
      // With "ab\ncd" buffered, len is 3 and start_ moves to the "c".
      const std::size_t len = static_cast<const char*>(nl) - begin + 1;
      const std::string_view line(begin, len);
      start_ += len;
      scanned_ = 0;
      co_return Decode(line);
    }
    // A full buffer without a newline is reported before any read error that came with it.
    if (buffered == MaxMessageSize) {
      start_ = end_ = scanned_ = 0;
      co_return base::Result<Message>{{}, ErrMessageTooLarge};
    }
    if (pending_) {
      base::Error err = std::move(pending_);
      pending_ = {};
      start_ = end_ = scanned_ = 0;
      // An end of stream inside a line becomes unexpected EOF.
      if (buffered > 0 && base::is(err, base::ErrEOF)) err = base::ErrUnexpectedEOF;
      co_return base::Result<Message>{{}, err};
    }
    scanned_ = buffered;
    // Moves the partial line to the front so the whole free tail can be read into.
    if (start_ > 0) {
      std::memmove(buf_.get(), begin, buffered);
      start_ = 0;
      end_ = buffered;
    }
    auto [n, err] = co_await r_.read_some(asio::buffer(buf_.get() + end_, MaxMessageSize - end_));
    end_ += std::min(n, MaxMessageSize - end_);
    if (err) pending_ = err;
  }
}

}  // namespace gorv::protocol
