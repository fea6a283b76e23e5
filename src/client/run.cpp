/*
 * Runs a tunnel from start to finish. Run checks the required options, builds the connect URL,
 * fills in the backoff defaults and picks a writer, then hands these to a runner whose run loop
 * calls session again and again. Between sessions the loop sleeps for a backoff delay. Accept,
 * stream and reap tasks raise and lower a shared counter through task objects. Once the loop ends,
 * waitTasks blocks on a timer until that counter reaches zero, and only then is the display
 * closed.
 */
#include "client/run.hpp"

#include "client/backoff.hpp"
#include "client/connect_url.hpp"
#include "client/errors.hpp"
#include "client/runner.hpp"
#include "transport/url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// GCC 12 misreads Asio's coroutine frame allocation here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gorv::client {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Asynchronous waits give their error as part of a tuple instead of throwing, so a cancelled timer
// resumes the coroutine as an ordinary result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Waits for d or until ctx is cancelled; true when the whole delay passed.
asio::awaitable<bool> sleepUnlessCancelled(const std::shared_ptr<base::Context>& ctx, base::Duration d) {
  if (ctx->cancelled()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  // The hook may run on another thread (or at once); the timer is touched on its own executor.
  auto hook = ctx->on_cancel([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(kTuple);
  // A cancelled timer and an expired one both resume here, so the context is checked again to tell
  // the two apart.
  co_return !ctx->cancelled();
}

}  // namespace

std::string localTarget(const std::string& local) {
  if (local.starts_with("http://") || local.starts_with("https://")) return local;
  return "http://" + local;
}

void runner::taskDone() {
  // Cancelling idle_ is what wakes waitTasks. idle_ is set only while waitTasks is waiting, so a
  // task that ends earlier just lowers the count.
  if (--active_ == 0 && idle_) idle_->cancel();
}

asio::awaitable<void> runner::waitTasks() {
  if (active_ == 0) co_return;
  // The deadline is set to the maximum, so the timer never expires by itself and only taskDone's
  // cancel wakes it. The loop waits again whenever tasks still remain after a wake.
  idle_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                               asio::steady_timer::time_point::max());
  while (active_ > 0) co_await idle_->async_wait(kTuple);
  idle_.reset();
}

asio::awaitable<base::Error> runner::run(std::shared_ptr<base::Context> ctx, std::string url) {
  Backoff backoff = NewBackoff(opts.MinBackoff, opts.MaxBackoff);
  std::string ask = opts.Subdomain;
  bool online = false;
  const std::string shown = transport::redact_url(url);

  base::Error result;
  for (;;) {
    out.setConnecting(shown);
    auto [assigned, err] = co_await session(ctx, url, ask);
    // When a session gets a subdomain, the backoff's current delay is set back to zero and that
    // subdomain is asked for in the next registration.
    if (!assigned.empty()) {
      backoff.current = base::Duration::zero();
      ask = assigned;
    }
    if (ctx->cancelled()) break;
    // online becomes true only after the cancellation check and then stays true for the rest of
    // the run. IsFatal is given this flag when it judges the error.
    if (!assigned.empty()) online = true;
    if (IsFatal(err, online)) {
      out.setOffline(err);
      result = err;
      break;
    }
    const base::Duration delay = backoff.Next();
    log->warn("disconnected", {{"err", err}, {"retry_in", delay}});
    out.setReconnecting(err, delay);
    // When a cancel arrives during the delay, the loop ends with result still empty, so a
    // cancelled run returns no error.
    if (!co_await sleepUnlessCancelled(ctx, delay)) break;
  }

  // Connections still being forwarded end with their session; their last rows must reach the
  // display before it gives the terminal back.
  co_await waitTasks();
  out.close();
  co_return result;
}

asio::awaitable<base::Error> Run(std::shared_ptr<base::Context> ctx, Options opts) {
  if (opts.Token.empty()) co_return base::make_error("client: token is required");
  if (opts.Local.empty()) co_return base::make_error("client: local address is required");
  auto [url, uerr] = ConnectURL(opts.Server);
  if (uerr) co_return uerr;

  base::LoggerPtr log = opts.Logger ? opts.Logger : std::make_shared<const base::Logger>();
  std::unique_ptr<base::BackgroundWriter> stdoutWriter;
  base::Writer* w = opts.Out;
  if (w == nullptr) {
    stdoutWriter = consoleWriter(1);
    w = stdoutWriter.get();
  }
  if (opts.MinBackoff <= base::Duration::zero()) opts.MinBackoff = 1s;
  if (opts.MaxBackoff <= base::Duration::zero()) opts.MaxBackoff = 30s;

  output display(*w, localTarget(opts.Local), opts.Version);
  runner r(std::move(opts), std::move(log), display);
  co_return co_await r.run(std::move(ctx), std::move(url));
}

}  // namespace gorv::client
