// A stream's receive buffer: a ring that is taken when the first bytes arrive, grows in powers
// of two up to the stream window, and is given back whenever a read empties it, so idle
// streams hold no buffer at all. The storage comes from the session's BufferPool, which keeps
// a bounded number of freed blocks so that busy streams do not go to the allocator (and the
// kernel) for every burst.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace gorv::mux::detail {

class BufferPool {
 public:
  static constexpr std::size_t kMinBlock = 4096;
  static constexpr std::size_t kClasses = 8;  // 4 KiB .. 512 KiB
  // At most this many bytes are kept for reuse.
  explicit BufferPool(std::size_t max_pooled = 4u << 20) : max_pooled_(max_pooled) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A block of cap bytes (a power of two from kMinBlock).
  std::unique_ptr<std::uint8_t[]> take(std::size_t cap);
  void give(std::unique_ptr<std::uint8_t[]> block, std::size_t cap);
  std::size_t pooled() const { return pooled_; }

 private:
  static int size_class(std::size_t cap);

  std::array<std::vector<std::unique_ptr<std::uint8_t[]>>, kClasses> free_;
  std::size_t pooled_ = 0;
  std::size_t max_pooled_;
};

class RecvBuffer {
 public:
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }

  // Makes room for `more` bytes beyond those buffered; `limit` is the largest capacity needed
  // (the window), and size() + more never exceeds it.
  void reserve(std::size_t more, std::size_t limit, BufferPool& pool);

  // The free bytes right after the buffered ones (the first run when the free space wraps).
  std::uint8_t* write_ptr() { return data_.get() + ((head_ + size_) & (cap_ - 1)); }
  std::size_t write_run() const;
  // Counts n bytes written at write_ptr() as buffered.
  void commit(std::size_t n) { size_ += n; }
  // Appends bytes; room must have been reserved.
  void append(const std::uint8_t* p, std::size_t n);

  // Moves up to n bytes out; gives the storage back when that empties the buffer (unless
  // pinned).
  std::size_t read(std::uint8_t* out, std::size_t n, BufferPool& pool);

  // While the connection reads into write_ptr(), the storage must stay where it is.
  void pin() { pinned_ = true; }
  void unpin(BufferPool& pool) {
    pinned_ = false;
    if (size_ == 0) clear(pool);
  }

  void clear(BufferPool& pool);

 private:
  void regrow(std::size_t cap, BufferPool& pool);

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool pinned_ = false;
};

}  // namespace gorv::mux::detail
