/*
 * Opens the authenticated WebSocket, then starts a client-role multiplexed session over it on the
 * current coroutine's executor, with the session's log lines routed to the logger.
 */
#include "transport/dial.hpp"

#include "transport/ws_dial.hpp"

#include <boost/asio/this_coro.hpp>

namespace gorv::transport {

boost::asio::awaitable<base::Result<mux::SessionPtr>> Dial(std::shared_ptr<base::Context> ctx, std::string url,
                                                           std::string token, HttpClientPtr http_client,
                                                           base::LoggerPtr logger) {
  using R = base::Result<mux::SessionPtr>;
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token}};
  auto [conn, err] = co_await dial_websocket(ctx, std::move(url), std::move(headers), std::move(http_client));
  // A dial failure is passed on as it is, and no session is made.
  if (err) co_return R{nullptr, err};

  mux::Config cfg;
  if (logger) {
    cfg.log = [logger](std::string_view line) {
      // One trailing newline is stripped, so "x\n" is logged as "x".
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      logger->debug(line);
    };
  }
  auto ex = co_await boost::asio::this_coro::executor;
  co_return R{mux::Session::start(ex, std::move(conn), std::move(cfg), mux::Role::kClient), {}};
}

}  // namespace gorv::transport
