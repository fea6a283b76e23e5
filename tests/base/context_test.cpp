/*
 * Checks Context cancellation: on_cancel hooks run at most once, released hooks never run, and a
 * cancelled context runs new hooks immediately. Cancellation passes from a parent to its children
 * and never upward. SignalWatch is driven through an io_context: the test raises signals, runs the
 * loop, and checks that the first signal cancels the context, that later ones are absorbed, and
 * that the default handlers are back once the watch stops.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace gorv::base {
namespace {

// Each on_cancel returns a Hook handle, and the hook lives only while that handle does.
TEST(Context, HooksRunOnceOnCancelAndReleasedHooksNever) {
  auto ctx = Context::make();
  int a = 0, b = 0;
  auto ha = ctx->on_cancel([&] { ++a; });
  {
    auto hb = ctx->on_cancel([&] { ++b; });
  }  // released before the cancel
  EXPECT_FALSE(ctx->cancelled());
  EXPECT_FALSE(ctx->err());
  ctx->cancel();
  // A second cancel must not run ha again; a stays 1.
  ctx->cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(ctx->cancelled());
  EXPECT_TRUE(is(ctx->err(), ErrCanceled));
}

TEST(Context, HookOnCancelledContextRunsAtOnce) {
  auto ctx = Context::make();
  ctx->cancel();
  int n = 0;
  auto h = ctx->on_cancel([&] { ++n; });
  EXPECT_EQ(n, 1);
}

// Cancelling child reaches neither its parent nor its sibling other; cancelling the parent does
// reach other.
TEST(Context, ChildFollowsParentButNotTheOtherWay) {
  auto parent = Context::make();
  auto child = Context::make(parent);
  auto other = Context::make(parent);
  child->cancel();
  EXPECT_FALSE(parent->cancelled());
  EXPECT_FALSE(other->cancelled());
  parent->cancel();
  EXPECT_TRUE(other->cancelled());
}

// The hook releases its own handle while it runs and registers another hook during the cancel, so
// cancel must cope with the hook list changing under it.
TEST(Context, HookMayReleaseItselfAndRegisterOthers) {
  auto ctx = Context::make();
  Context::Hook self;
  int late = 0;
  Context::Hook inner;
  self = ctx->on_cancel([&] {
    self.release();
    inner = ctx->on_cancel([&] { ++late; });  // cancelled already: runs at once
  });
  ctx->cancel();
  EXPECT_EQ(late, 1);
}

TEST(SignalWatch, FirstSignalCancelsLaterOnesAreAbsorbedStopRestoresDefault) {
  boost::asio::io_context io;
  auto ctx = Context::make();
  int hooks = 0;
  auto h = ctx->on_cancel([&] { ++hooks; });
  {
    SignalWatch watch(io, ctx);
    ::raise(SIGINT);
    // The signal is only handled while the io_context runs, so the context is checked after
    // run_for.
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(ctx->cancelled());
    ::raise(SIGTERM);  // absorbed: the process lives on
    // restart lets the io_context run again in case the first run left it stopped.
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    // The hook count stays 1 because the context was already cancelled when the second signal
    // arrived.
    EXPECT_EQ(hooks, 1);
    watch.stop();
  }
  struct sigaction sa {};
  ::sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  ::sigaction(SIGTERM, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

// stop cancels the context even when no signal has arrived.
TEST(SignalWatch, StopCancelsTheContext) {
  boost::asio::io_context io;
  auto ctx = Context::make();
  SignalWatch watch(io, ctx);
  watch.stop();
  EXPECT_TRUE(ctx->cancelled());
}

}  // namespace
}  // namespace gorv::base
