// The state that the sessions of one run share, and the session itself. Internal to the client
// unit; Run (client/run.hpp) is the public entry.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "client/output.hpp"
#include "client/run.hpp"
#include "mux/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace gorv::client {

// How long the server has to answer the register message.
inline constexpr base::Duration kRegisterReplyTimeout = std::chrono::seconds(10);

// local with "http://" in front unless it begins with "http://" or "https://".
std::string localTarget(const std::string& local);

class runner {
 public:
  // opts with the defaults filled in; log never null; out outlives the runner.
  runner(Options o, base::LoggerPtr l, output& display) : opts(std::move(o)), log(std::move(l)), out(display) {}
  runner(const runner&) = delete;
  runner& operator=(const runner&) = delete;

  // The reconnecting loop for the connect URL url; Run's result. Returns once the tasks of
  // every session have ended and the display is closed.
  boost::asio::awaitable<base::Error> run(std::shared_ptr<base::Context> ctx, std::string url);

  // One tunnel session: dial, register (asking for subdomain), serve until the link ends. Gives
  // the subdomain that the server assigned (empty unless an ack named one) and the error that
  // ended the session, always present.
  boost::asio::awaitable<std::pair<std::string, base::Error>> session(std::shared_ptr<base::Context> ctx,
                                                                      std::string url, std::string subdomain);

  Options opts;
  base::LoggerPtr log;
  output& out;

 private:
  // Counts a running accept loop or stream task; the run waits for all of them to end.
  class task {
   public:
    explicit task(runner* r) : r_(r) { ++r_->active_; }
    task(task&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    task(const task&) = delete;
    task& operator=(const task&) = delete;
    task& operator=(task&&) = delete;
    ~task() {
      if (r_ != nullptr) r_->taskDone();
    }

   private:
    runner* r_;
  };

  // Hands every stream the server opens to its own serveStream task, without waiting; ends
  // silently once accept fails (the session has ended).
  boost::asio::awaitable<void> acceptLoop(mux::SessionPtr sess, task t);
  boost::asio::awaitable<void> serveOne(mux::StreamPtr stream, task t);
  boost::asio::awaitable<void> reap(mux::SessionPtr sess, task t);
  // Steps after the control stream was opened: register, and once acknowledged, serve.
  boost::asio::awaitable<std::pair<std::string, base::Error>> registerAndServe(std::shared_ptr<base::Context> ctx,
                                                                               mux::SessionPtr sess,
                                                                               mux::StreamPtr ctl,
                                                                               std::string subdomain);
  void taskDone();
  boost::asio::awaitable<void> waitTasks();

  std::size_t active_ = 0;
  std::shared_ptr<boost::asio::steady_timer> idle_;  // woken when active_ drops to zero
};

}  // namespace gorv::client
