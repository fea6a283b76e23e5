/*
 * Implements a size-classed block pool and a power-of-two ring buffer that draws its storage from
 * it. RecvBuffer takes a block in regrow and copies its bytes to the start of the new block. It
 * hands the old block back, and read and clear do the same once the ring is empty. The pool keeps
 * freed blocks only while its byte total stays under max_pooled_.
 */
#include "mux/recv_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace gorv::mux::detail {

namespace {
std::size_t round_up_pow2(std::size_t n) {
  std::size_t c = BufferPool::kMinBlock;
  while (c < n) c <<= 1;
  return c;
}
}  // namespace

int BufferPool::size_class(std::size_t cap) {
  int c = 0;
  // Counts doublings from kMinBlock, so cap 16384 gives class 2, while 12288 also stops at 2 but
  // fails the exact-size check and gets -1.
  for (std::size_t s = kMinBlock; s < cap; s <<= 1) ++c;
  return c < static_cast<int>(kClasses) && (kMinBlock << c) == cap ? c : -1;
}

std::unique_ptr<std::uint8_t[]> BufferPool::take(std::size_t cap) {
  int c = size_class(cap);
  if (c >= 0 && !free_[c].empty()) {
    auto block = std::move(free_[c].back());
    free_[c].pop_back();
    pooled_ -= cap;
    return block;
  }
  return std::make_unique_for_overwrite<std::uint8_t[]>(cap);
}

void BufferPool::give(std::unique_ptr<std::uint8_t[]> block, std::size_t cap) {
  int c = size_class(cap);
  if (c < 0 || pooled_ + cap > max_pooled_) return;  // freed here
  pooled_ += cap;
  free_[c].push_back(std::move(block));
}

void RecvBuffer::reserve(std::size_t more, std::size_t limit, BufferPool& pool) {
  // Grows at least to double the capacity, capped by limit. For example, size 3000, more 2000, cap
  // 4096 and limit 65536 give need 5000, max(5000, 8192) and so 8192.
  std::size_t need = size_ + more;
  if (need <= cap_) return;
  // A power of two keeps the index arithmetic to a mask; the window bounds it anyway.
  regrow(round_up_pow2(std::max(need, std::min(limit, cap_ * 2))), pool);
}

void RecvBuffer::regrow(std::size_t cap, BufferPool& pool) {
  auto fresh = pool.take(cap);
  if (size_ > 0) {
    // The ring may wrap, so the bytes are copied in two runs. With cap 8, head 6 and size 4, that
    // is two bytes from the end and then two from index 0.
    std::size_t first = std::min(size_, cap_ - head_);
    std::memcpy(fresh.get(), data_.get() + head_, first);
    std::memcpy(fresh.get() + first, data_.get(), size_ - first);
  }
  if (data_) pool.give(std::move(data_), cap_);
  data_ = std::move(fresh);
  cap_ = cap;
  head_ = 0;
}

std::size_t RecvBuffer::write_run() const {
  if (cap_ == 0) return 0;
  // Only the free bytes before the end of the block count. Cap 8, head 6, size 1 gives tail 7 and
  // a run of 1, and the next call reaches index 0.
  std::size_t tail = (head_ + size_) & (cap_ - 1);
  return std::min(cap_ - size_, cap_ - tail);
}

void RecvBuffer::append(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    std::size_t run = std::min(n, write_run());
    if (run == 0) return;  // not reserved: the caller's bug, but never write out of bounds
    std::memcpy(write_ptr(), p, run);
    commit(run);
    p += run;
    n -= run;
  }
}

std::size_t RecvBuffer::read(std::uint8_t* out, std::size_t n, BufferPool& pool) {
  n = std::min(n, size_);
  if (n == 0) return 0;
  std::size_t first = std::min(n, cap_ - head_);
  std::memcpy(out, data_.get() + head_, first);
  std::memcpy(out + first, data_.get(), n - first);
  head_ = (head_ + n) & (cap_ - 1);
  size_ -= n;
  // While pinned, the connection may be writing at write_ptr(), so the block stays until unpin.
  if (size_ == 0 && !pinned_) clear(pool);
  return n;
}

void RecvBuffer::clear(BufferPool& pool) {
  if (data_) pool.give(std::move(data_), cap_);
  data_.reset();
  cap_ = head_ = size_ = 0;
}

}  // namespace gorv::mux::detail
