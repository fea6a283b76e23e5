// Cancellation context: a flag that turns on once, with hooks that run when it does.
//
// The entry point makes one context that the first SIGINT or SIGTERM cancels (SignalWatch);
// the tunnel hangs hooks on it to close what it is blocked on. Child contexts are cancelled with
// their parent and can also be cancelled on their own.
#pragma once

#include "base/error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace gorv::base {

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A new context, cancelled with parent when one is given.
  static std::shared_ptr<Context> make(const std::shared_ptr<Context>& parent = nullptr);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Cancels the context; the first call runs every registered hook, later calls do nothing.
  void cancel();
  bool cancelled() const;
  // ErrCanceled once cancelled, otherwise no error.
  Error err() const;

  // A registered hook; destroying it (or release()) unregisters. Unregistering does not wait
  // for a hook that has already started.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) { o.id_ = 0; }
    Hook& operator=(Hook&& o) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook() { release(); }
    void release();

   private:
    friend class Context;
    Hook(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
  };

  // Registers fn to run once when the context is cancelled; on a context that is cancelled
  // already it runs at once, before on_cancel returns.
  [[nodiscard]] Hook on_cancel(std::function<void()> fn);

 private:
  Context() = default;
  void remove(std::uint64_t id);

  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> hooks_;
  Hook parent_hook_;
};

// Ties a context to SIGINT and SIGTERM: the first signal cancels it, later ones are absorbed.
// While the watch lives, neither signal ends the process. stop() (or destruction) cancels the
// context if that has not happened and gives both signals back their default handling.
class SignalWatch {
 public:
  SignalWatch(boost::asio::io_context& io, std::shared_ptr<Context> ctx);
  ~SignalWatch();
  void stop();

 private:
  void wait();
  std::shared_ptr<Context> ctx_;
  std::unique_ptr<boost::asio::signal_set> signals_;
};

}  // namespace gorv::base
