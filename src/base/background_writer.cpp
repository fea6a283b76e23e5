/*
 * Moves blocking writes onto a detached thread that drains a mutex-guarded queue kept in the
 * shared State. write and write_snapshot only enqueue under the lock and wake the thread; run pops
 * one item at a time and writes it with the lock released, setting in_flight so that flush can
 * tell an empty queue from a write still going on. The destructor sets closing, after which every
 * write fails, and waits up to close_timeout for run to finish.
 */
#include "base/background_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace gorv::base {

namespace {

// kPlain counts against the byte bound, kSnapshot does not, and kDropNote carries only a count of
// dropped writes.
enum class Kind { kPlain, kSnapshot, kDropNote };

struct Item {
  Kind kind;
  std::string data;
  std::uint64_t dropped = 0;  // for kDropNote
};

const Error ErrQueueFull = make_error("output queue full, line dropped");
const Error ErrWriterClosed = make_error("writer closed");

}  // namespace

struct BackgroundWriter::State {
  std::unique_ptr<Writer> inner;
  std::size_t max_bytes;

  std::mutex mu;
  std::condition_variable wake;     // the thread: something queued, or closing
  std::condition_variable drained;  // flush and close: queue empty, or thread finished
  std::deque<Item> queue;
  std::size_t queued_bytes = 0;
  std::uint64_t dropped_total = 0;
  bool in_flight = false;
  bool closing = false;
  bool finished = false;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return !queue.empty() || closing; });
      // When closing, the thread still writes everything queued and stops only once the queue is
      // empty.
      if (queue.empty()) break;
      Item item = std::move(queue.front());
      queue.pop_front();
      // Only plain items were added to queued_bytes, so only they are subtracted.
      if (item.kind == Kind::kPlain) queued_bytes -= item.data.size();
      in_flight = true;
      lock.unlock();
      if (item.kind == Kind::kDropNote) {
        (void)inner->write(fmt::format("[... {} lines dropped]\n", item.dropped));
      } else {
        (void)inner->write(item.data);
      }
      lock.lock();
      in_flight = false;
      // flush waiters are woken only when the queue is empty and no write is still running.
      if (queue.empty()) drained.notify_all();
    }
    finished = true;
    drained.notify_all();
  }
};

BackgroundWriter::BackgroundWriter(std::unique_ptr<Writer> inner, Options opts)
    : state_(std::make_shared<State>()), fd_(inner->native_handle()), close_timeout_(opts.close_timeout) {
  state_->inner = std::move(inner);
  state_->max_bytes = opts.max_queued_bytes;
  // The thread shares the state, so it may outlive this object when its write never returns.
  std::thread([s = state_] { s->run(); }).detach();
}

BackgroundWriter::~BackgroundWriter() {
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  state_->wake.notify_all();
  state_->drained.wait_for(lock, close_timeout_, [&] { return state_->finished; });
}

Error BackgroundWriter::write(std::string_view data) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  if (s.closing) return ErrWriterClosed;
  // With max_bytes 100 and 90 bytes queued, a 20-byte write is dropped and a 10-byte one accepted.
  if (s.queued_bytes + data.size() > s.max_bytes) {
    ++s.dropped_total;
    // Drops in a row share one note: three in a row give one item with dropped 3; a plain write or
    // a snapshot queued after it makes the next drop start a new note.
    if (!s.queue.empty() && s.queue.back().kind == Kind::kDropNote) {
      ++s.queue.back().dropped;
    } else {
      s.queue.push_back(Item{Kind::kDropNote, {}, 1});
      s.wake.notify_one();
    }
    return ErrQueueFull;
  }
  s.queue.push_back(Item{Kind::kPlain, std::string(data)});
  s.queued_bytes += data.size();
  s.wake.notify_one();
  return Error();
}

Error BackgroundWriter::write_snapshot(std::string_view data) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  if (s.closing) return ErrWriterClosed;
  // A newer screen makes any queued one pointless.
  std::erase_if(s.queue, [](const Item& it) { return it.kind == Kind::kSnapshot; });
  s.queue.push_back(Item{Kind::kSnapshot, std::string(data)});
  s.wake.notify_one();
  return Error();
}

bool BackgroundWriter::flush(Duration timeout) {
  std::unique_lock lock(state_->mu);
  return state_->drained.wait_for(lock, timeout,
                                  [&] { return (state_->queue.empty() && !state_->in_flight) || state_->finished; });
}

std::uint64_t BackgroundWriter::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped_total;
}

}  // namespace gorv::base
