// A suspended coroutine as a WaitNode: the coroutine layer's way of waiting for the protocol
// logic. wait() suspends the calling coroutine until the node is woken (by a WaitList or by
// wake()); the resumption is posted, never run inline, so the waker's code is never
// re-entered. No allocation: the completion handler is kept inside the node.
#pragma once

#include "mux/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>

namespace gorv::mux::detail {

namespace asio = boost::asio;

class Waiter : public WaitNode {
 public:
  Waiter() { on_wake = &Waiter::wake_node; }
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Suspends until woken; links the node into `list` first when one is given. Gives false
  // when the wait ended because the awaiting operation was cancelled (Asio per-operation
  // cancellation) rather than woken; an uncancellable wait ignores cancellation.
  asio::awaitable<bool> wait(WaitList* list, bool cancellable = true);

  // Resumes the suspended coroutine (unlinking it first); nothing when it is not suspended.
  void wake() { complete(true); }
  bool suspended() const { return post_ != nullptr; }
  // Makes the current wait ignore cancellation from now on.
  void uncancellable() { cancellable_ = false; }

 private:
  template <class Handler>
  friend struct WaiterStore;

  static void wake_node(WaitNode* n) { static_cast<Waiter*>(n)->complete(true); }
  void on_cancel();
  void complete(bool woken);

  static constexpr std::size_t kStorage = 32;
  alignas(std::max_align_t) unsigned char storage_[kStorage];
  void* heap_ = nullptr;  // a handler too large for storage_
  void (*post_)(Waiter* w, bool woken) = nullptr;
  asio::cancellation_slot slot_;
  bool cancellable_ = true;
};

}  // namespace gorv::mux::detail
