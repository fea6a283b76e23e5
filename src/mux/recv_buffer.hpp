// A stream's receive buffer: a ring that is allocated when the first bytes arrive, grows in
// powers of two up to the stream window, and is freed again whenever a read empties it, so
// idle streams hold no buffer at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace gorv::mux::detail {

class RecvBuffer {
 public:
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }

  // Makes room for `more` bytes beyond those buffered; `limit` is the largest capacity needed
  // (the window), and size() + more never exceeds it.
  void reserve(std::size_t more, std::size_t limit);

  // The free bytes right after the buffered ones (the first run when the free space wraps).
  std::uint8_t* write_ptr() { return data_.get() + ((head_ + size_) & (cap_ - 1)); }
  std::size_t write_run() const;
  // Counts n bytes written at write_ptr() as buffered.
  void commit(std::size_t n) { size_ += n; }
  // Appends bytes; room must have been reserved.
  void append(const std::uint8_t* p, std::size_t n);

  // Moves up to n bytes out; frees the storage when that empties the buffer (unless pinned).
  std::size_t read(std::uint8_t* out, std::size_t n);

  // While the connection reads into write_ptr(), the storage must stay where it is.
  void pin() { pinned_ = true; }
  void unpin() {
    pinned_ = false;
    if (size_ == 0) clear();
  }

  void clear();

 private:
  void regrow(std::size_t cap);

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool pinned_ = false;
};

}  // namespace gorv::mux::detail
