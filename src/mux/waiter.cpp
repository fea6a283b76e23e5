#include "mux/waiter.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <new>
#include <type_traits>
#include <utility>

namespace gorv::mux::detail {

template <class Handler>
struct WaiterStore {
  static constexpr bool kInline = sizeof(Handler) <= Waiter::kStorage && alignof(Handler) <= alignof(std::max_align_t);

  static Handler* get(Waiter* w) {
    if constexpr (kInline) {
      return std::launder(reinterpret_cast<Handler*>(w->storage_));
    } else {
      return static_cast<Handler*>(w->heap_);
    }
  }

  static void put(Waiter* w, Handler&& h) {
    if constexpr (kInline) {
      new (w->storage_) Handler(std::move(h));
    } else {
      w->heap_ = new Handler(std::move(h));
    }
    w->post_ = &post;
  }

  // Moves the handler out of the node and posts its invocation to its own executor.
  static void post(Waiter* w, bool woken) {
    Handler* stored = get(w);
    Handler h(std::move(*stored));
    if constexpr (kInline) {
      stored->~Handler();
    } else {
      delete stored;
      w->heap_ = nullptr;
    }
    w->post_ = nullptr;
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::move(h), woken]() mutable { std::move(h)(woken); });
  }
};

Waiter::~Waiter() {
  // A suspended waiter is only destroyed together with its coroutine, that is by destroying
  // the stored handler itself: unlinking is all that is left to do.
  if (list != nullptr) list->remove(*this);
  if (slot_.is_connected()) slot_.clear();
}

asio::awaitable<bool> Waiter::wait(WaitList* target, bool cancellable) {
  cancellable_ = cancellable;
  bool woken = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, target](auto handler) {
        using H = std::decay_t<decltype(handler)>;
        slot_ = asio::get_associated_cancellation_slot(handler);
        WaiterStore<H>::put(this, std::move(handler));
        if (target != nullptr) target->push_back(*this);
        if (slot_.is_connected()) {
          slot_.assign([this](asio::cancellation_type) { on_cancel(); });
        }
      },
      asio::use_awaitable);
  co_return woken;
}

void Waiter::on_cancel() {
  if (!cancellable_ || post_ == nullptr) return;
  if (list != nullptr) list->remove(*this);
  // Running inside the slot's own handler: leave the slot alone, just forget it.
  slot_ = {};
  post_(this, false);
}

void Waiter::complete(bool woken) {
  if (post_ == nullptr) return;
  if (list != nullptr) list->remove(*this);
  if (slot_.is_connected()) slot_.clear();
  slot_ = {};
  post_(this, woken);
}

}  // namespace gorv::mux::detail
