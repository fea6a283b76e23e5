/*
 * Implements a cancel-once flag whose hooks sit in an id-keyed map under a mutex. on_cancel stores
 * a hook and returns a Hook holding a weak pointer and the id, through which release removes it;
 * cancel takes the whole map and runs it after unlocking. A child context registers a hook on its
 * parent that cancels the child through a weak pointer and keeps it in parent_hook_, so the
 * child's destruction unregisters it. SignalWatch turns SIGINT and SIGTERM into a cancel.
 */
#include "base/context.hpp"

#include <csignal>
#include <vector>

namespace gorv::base {

std::shared_ptr<Context> Context::make(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> ctx(new Context());
  if (parent) {
    std::weak_ptr<Context> weak = ctx;
    // The weak pointer keeps the parent's hook from owning the child.
    ctx->parent_hook_ = parent->on_cancel([weak] {
      if (auto c = weak.lock()) c->cancel();
    });
  }
  return ctx;
}

Context::~Context() = default;

void Context::cancel() {
  std::map<std::uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    hooks.swap(hooks_);
  }
  // Outside the lock: a hook may register or release hooks of its own.
  for (auto& [id, fn] : hooks) fn();
}

bool Context::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

Error Context::err() const { return cancelled() ? ErrCanceled : Error(); }

Context::Hook Context::on_cancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      // Ids start at 1, so id 0 marks an empty Hook.
      const std::uint64_t id = next_id_++;
      hooks_.emplace(id, std::move(fn));
      return Hook(weak_from_this(), id);
    }
  }
  // On a cancelled context fn runs at once, outside the lock; the empty Hook returned releases
  // nothing.
  fn();
  return Hook();
}

void Context::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  hooks_.erase(id);
}

Context::Hook& Context::Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    release();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Hook::release() {
  if (id_ != 0) {
    if (auto c = ctx_.lock()) c->remove(id_);
    id_ = 0;
  }
  ctx_.reset();
}

SignalWatch::SignalWatch(boost::asio::io_context& io, std::shared_ptr<Context> ctx)
    : ctx_(std::move(ctx)), signals_(std::make_unique<boost::asio::signal_set>(io, SIGINT, SIGTERM)) {
  wait();
}

SignalWatch::~SignalWatch() { stop(); }

void SignalWatch::wait() {
  signals_->async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;  // the watch was stopped
    ctx_->cancel();  // later signals find the context cancelled already
    wait();
  });
}

void SignalWatch::stop() {
  if (!signals_) return;
  ctx_->cancel();
  boost::system::error_code ignored;
  signals_->clear(ignored);  // gives both signals back their default handling
  signals_->cancel(ignored);
  signals_.reset();
}

}  // namespace gorv::base
