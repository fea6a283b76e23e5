#include "client/errors.hpp"
#include "client/forward.hpp"
#include "client/runner.hpp"
#include "protocol/io.hpp"
#include "protocol/message.hpp"
#include "transport/dial.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>

// GCC 12 misreads Asio's coroutine frame allocation here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gorv::client {

namespace asio = boost::asio;

using SessionResult = std::pair<std::string, base::Error>;

asio::awaitable<SessionResult> runner::session(std::shared_ptr<base::Context> ctx, std::string url,
                                               std::string subdomain) {
  auto [sess, err] = co_await transport::Dial(ctx, std::move(url), opts.Token, opts.HTTPClient, log);
  if (err) co_return SessionResult{{}, err};

  // Cancelling the context closes the session, so whatever this session waits on ends at once.
  // The hook may run on another thread; the session is closed on its own executor.
  auto ex = co_await asio::this_coro::executor;
  base::Context::Hook hook = ctx->on_cancel([ex, sess = sess] { asio::post(ex, [sess] { sess->close(); }); });

  auto [ctl, oerr] = co_await sess->open();
  SessionResult result;
  if (oerr) {
    result = {{}, oerr};
  } else {
    result = co_await registerAndServe(ctx, sess, ctl, std::move(subdomain));
    co_await ctl->close();
  }
  hook.release();
  sess->close();
  // The run ends only once the session's own tasks have stopped (they may still log).
  asio::co_spawn(ex, reap(std::move(sess), task(this)), asio::detached);
  co_return result;
}

asio::awaitable<SessionResult> runner::registerAndServe(std::shared_ptr<base::Context> ctx, mux::SessionPtr sess,
                                                        mux::StreamPtr ctl, std::string subdomain) {
  const protocol::Message reg{
      .Type = "register",
      .ProtocolVersion = 1,
      .Subdomain = std::move(subdomain),
      .HostHeader = opts.HostHeader,
      .ClientVersion = opts.Version,
  };
  if (base::Error werr = co_await protocol::Write(*ctl, reg)) co_return SessionResult{{}, werr};

  ctl->set_read_deadline(mux::Clock::now() + kRegisterReplyTimeout);
  protocol::Message reply;
  {
    protocol::Reader reader(*ctl);
    auto [m, rerr] = co_await reader.Read();
    if (rerr) co_return SessionResult{{}, base::errorf("read register reply: {}", rerr)};
    reply = std::move(m);
  }
  if (base::Error refusal = reply.Err()) co_return SessionResult{{}, refusal};
  if (reply.Type != "ack") {
    co_return SessionResult{{}, base::errorf("unexpected reply type {}", base::quote(reply.Type))};
  }

  ctl->set_read_deadline({});
  log->debug("tunnel online", {{"url", reply.URL}, {"local", opts.Local}});
  const std::string target = localTarget(opts.Local);
  if (!reply.LatestVersion.empty()) out.setLatestVersion(reply.LatestVersion);
  out.setOnline(reply.URL, target);
  if (opts.OnOnline) opts.OnOnline(reply.URL);

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, acceptLoop(sess, task(this)), asio::detached);

  // Nothing more is expected on the control stream; it ends when the server closes it or the
  // session ends for any reason.
  std::array<char, 4096> discard;
  for (;;) {
    auto [n, rerr] = co_await ctl->read_some(asio::buffer(discard));
    if (rerr) break;
  }
  if (ctx->cancelled()) co_return SessionResult{reply.Subdomain, ctx->err()};
  co_return SessionResult{reply.Subdomain, errServerLost};
}

asio::awaitable<void> runner::acceptLoop(mux::SessionPtr sess, [[maybe_unused]] task t) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [stream, err] = co_await sess->accept();
    if (err) co_return;
    asio::co_spawn(ex, serveOne(std::move(stream), task(this)), asio::detached);
  }
}

asio::awaitable<void> runner::reap(mux::SessionPtr sess, [[maybe_unused]] task t) { co_await sess->wait_closed(); }

asio::awaitable<void> runner::serveOne(mux::StreamPtr stream, [[maybe_unused]] task t) {
  co_await serveStream(std::move(stream), opts.Local, &out, log);
}

}  // namespace gorv::client
