/*
 * Dispatches one command line. The first argument picks help, version, or one of the http, login
 * and update commands, and each of those returns an error instead of printing it. run then maps
 * that error to an exit status and, for a real failure, prints one "gorv: " line. describe builds
 * that line, rewording a refused token and a tunnel server's refusal.
 */
#include "cmd/gorv/run.hpp"

#include "base/flags.hpp"
#include "base/text.hpp"
#include "cmd/gorv/commands.hpp"
#include "cmd/gorv/program.hpp"
#include "protocol/message.hpp"
#include "transport/errors.hpp"

namespace gorv::cmd {

const std::string& usageText() {
  // Built once on the first call, because the text includes the server returned by
  // defaultServer().
  static const std::string text =
      "gorv - expose a local HTTP service through a gorv tunnel\n"
      "\n"
      "Usage:\n"
      "  gorv http <port | addr | url> [flags]  start a tunnel\n"
      "  gorv login <token> [--server DOMAIN]   save credentials to the config file\n"
      "  gorv update [--server DOMAIN]          update gorv to the latest version\n"
      "  gorv version                           print the version\n"
      "  gorv help                              print usage\n"
      "\n"
      "Flags for \"gorv http\":\n"
      "  -s, --subdomain NAME request a specific subdomain (default: random)\n"
      "  --host-header HOST   rewrite the Host header sent to the local service\n"
      "  --server DOMAIN      tunnel server (default: " +
      std::string(defaultServer()) +
      ")\n"
      "  --token TOKEN        client token (default: $GORV_TOKEN or the config file)\n"
      "  --config PATH        path to config file (default: ~/.config/gorv/config.yaml)\n"
      "  --insecure           allow insecure TLS connections\n"
      "  --log-level LEVEL    debug, info, warn or error (default: warn)\n";
  return text;
}

std::string describe(const base::Error& err) {
  if (base::is(err, transport::ErrUnauthorized)) {
    return "the server rejected the token; check --token, $GORV_TOKEN or run 'gorv login <token>'";
  }
  // A protocol::Error that base::as finds in err is shown as its Message followed by its Code in
  // parentheses.
  if (const auto* refusal = base::as<protocol::Error>(err)) return refusal->Message + " (" + refusal->Code + ")";
  return err.message();
}

boost::asio::awaitable<int> run(std::shared_ptr<base::Context> ctx, std::vector<std::string> args, base::Writer& out,
                                base::Writer& err) {
  // Failures to write to the console change nothing: there is nowhere left to report them.
  if (args.empty()) {
    (void)err.write(usageText());
    co_return 2;
  }
  const std::string command = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());

  base::Error failure;
  if (command == "-h" || command == "help" || command == "--help") {
    (void)out.write(usageText());
    co_return 0;
  } else if (command == "version") {
    (void)out.write("gorv " + programVersion() + "\n");
    co_return 0;
  } else if (command == "http") {
    // Only http receives the cancellation context. login runs without awaiting, and update takes
    // neither the context nor a cancellation path.
    failure = co_await cmdHTTP(std::move(ctx), std::move(rest), out, err);
  } else if (command == "login") {
    failure = cmdLogin(rest, out, err);
  } else if (command == "update") {
    failure = co_await cmdUpdate(std::move(rest), out, err);
  } else {
    (void)err.write("gorv: unknown command " + base::quote(command) + "\n\n" + usageText());
    co_return 2;
  }

  // base::ErrHelp counts as success: the status is 0 and no error line is printed. Any other error
  // gives status 1 after its describe line.
  if (!failure || base::is(failure, base::ErrHelp)) co_return 0;
  (void)err.write("gorv: " + describe(failure) + "\n");
  co_return 1;
}

}  // namespace gorv::cmd
