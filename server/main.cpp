// gorv-server: the companion tunnel server.
#include "base/background_writer.hpp"
#include "base/context.hpp"
#include "base/flags.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "server/config.hpp"
#include "server/server.hpp"
#include "server/tokens.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <exception>

namespace {

using namespace gorv;

// Every public connection is a descriptor: use all the process may have.
void raise_fd_limit() {
  rlimit rl{};
  // Raises only the soft limit, up to the hard limit; a failure is ignored and the old limit
  // stays.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
}

int fail(base::Writer& err, const base::Error& e) {
  (void)err.write("gorv-server: " + e.message() + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::FdWriter err_out(2);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Environment values that are unset or empty count as absent.
  auto [cfg, perr] = server::parse_config(args, err_out, [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  });
  // Help exits with 0, configuration errors with 2, and later startup failures with 1.
  if (base::is(perr, base::ErrHelp)) {
    (void)err_out.write(server::kHelpNotes);
    return 0;
  }
  if (perr) {
    (void)err_out.write("gorv-server: " + perr.message() + "\n");
    return 2;
  }

  server::TokenStore tokens;
  // Tokens from the file are loaded first, and those from the environment are merged into them; at
  // least one must be enabled.
  if (!cfg.tokens_file.empty()) {
    auto [t, err] = server::TokenStore::load(cfg.tokens_file);
    if (err) return fail(err_out, err);
    tokens = std::move(t);
  }
  if (!cfg.tokens_env.empty()) {
    auto [t, err] = server::TokenStore::from_list(cfg.tokens_env);
    if (err) return fail(err_out, base::errorf("{}: {}", server::kTokensEnv, err));
    tokens.merge(t);
  }
  if (tokens.enabled() == 0) return fail(err_out, base::make_error("no enabled token configured"));

  raise_fd_limit();
  // The log must never hold up the event loop, whatever reads standard error.
  auto log_writer = std::make_shared<base::BackgroundWriter>(std::make_unique<base::FdWriter>(2));
  // The logger holds a raw pointer to the writer; log_writer is declared before the server, so it
  // outlives it.
  auto log = std::make_shared<const base::Logger>(log_writer.get(), cfg.log_level);

  boost::asio::io_context io;
  auto ctx = base::Context::make();
  base::SignalWatch signals(io, ctx);
  auto [srv, serr] = server::Server::create(io, cfg, std::move(tokens), log);
  if (serr) return fail(err_out, serr);

  // done becomes true once run has finished by any path, thrown or not, so exit status 1 means
  // io.run returned before that.
  bool done = false;
  boost::asio::steady_timer stop_guard(io);
  // On an exception the loop stops at once; on a normal end the timer gives other pending work two
  // more seconds. Both paths stop the signal watch first.
  boost::asio::co_spawn(io, srv->run(ctx), [&](std::exception_ptr e) {
    done = true;
    signals.stop();
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log->error("server failed", {{"err", ex.what()}});
      }
      io.stop();
      return;
    }
    // Whatever has not finished by now is not waited for.
    stop_guard.expires_after(std::chrono::seconds(2));
    stop_guard.async_wait([&io](const boost::system::error_code& ec) {
      // A cancelled wait does not stop the loop; io.run also returns by itself once no work is
      // left.
      if (!ec) io.stop();
    });
  });
  io.run();
  // Gives the background writer up to two seconds to write out what is queued.
  log_writer->flush(std::chrono::seconds(2));
  return done ? 0 : 1;
}
