// The seams through which bytes flow: plain writers for the console and the log, and
// asynchronous readers and writers for streams.
#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace gorv::base {

namespace asio = boost::asio;

// A sink for whole pieces of text (standard output, standard error, a buffer in tests).
// One call writes one piece; implementations never interleave two pieces.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error write(std::string_view data) = 0;
  // Writes a piece that supersedes every earlier one written this way (a whole screen). A writer
  // that queues may drop an earlier such piece that has not gone out yet.
  virtual Error write_snapshot(std::string_view data) { return write(data); }
  // The operating-system handle behind the writer, or -1 when there is none.
  virtual int native_handle() const { return -1; }
};

// Writes straight to a file descriptor, retrying short writes. It blocks while the descriptor
// does: use it for short commands, not on the event loop's hot path.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error write(std::string_view data) override;
  int native_handle() const override { return fd_; }

 private:
  std::mutex mu_;
  int fd_;
};

// Collects everything written; safe from several threads. For tests.
class StringWriter final : public Writer {
 public:
  Error write(std::string_view data) override;
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// A source of bytes read asynchronously. read_some gives at least one byte, or ErrEOF at the
// clean end, or another error.
class AsyncReader {
 public:
  virtual ~AsyncReader() = default;
  virtual asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buf) = 0;
};

// A sink of bytes written asynchronously. write delivers the whole buffer or fails; the count
// is the number of bytes delivered before the failure.
class AsyncWriter {
 public:
  virtual ~AsyncWriter() = default;
  virtual asio::awaitable<Result<std::size_t>> write(asio::const_buffer buf) = 0;
};

}  // namespace gorv::base
