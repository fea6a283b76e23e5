// The gorv program: resolves the version, ties a cancellation context to SIGINT and SIGTERM,
// runs the command line on the event loop and exits with the dispatcher's status.
#include "base/context.hpp"
#include "base/io.hpp"
#include "cmd/gorv/program.hpp"
#include "cmd/gorv/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <exception>

int main(int argc, char** argv) {
  using namespace gorv;
  cmd::programVersion();  // resolved once, before anything else
  // A console that went away must not end the program: failed writes are ignored instead.
  std::signal(SIGPIPE, SIG_IGN);

  boost::asio::io_context io;
  auto ctx = base::Context::make();
  base::SignalWatch signals(io, ctx);
  base::FdWriter out(1);
  base::FdWriter err(2);

  int status = 1;
  boost::asio::co_spawn(io, cmd::run(ctx, std::vector<std::string>(argv + 1, argv + argc), out, err),
                        [&](std::exception_ptr e, int s) {
                          status = s;
                          if (e) {
                            status = 1;
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& x) {
                              (void)err.write(std::string("gorv: internal error: ") + x.what() + "\n");
                            } catch (...) {
                              (void)err.write("gorv: internal error\n");
                            }
                          }
                          signals.stop();  // nothing else keeps the loop alive
                        });
  io.run();
  signals.stop();
  return status;
}
