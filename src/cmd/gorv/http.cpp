/*
 * Implements gorv http. localAddr normalises the typed local target. cmdHTTP parses flags and
 * takes the token and server from the flag, then the environment, then the config file (then a
 * default server). It wraps standard output and standard error in background writers when they
 * have file descriptors, and calls client::Run. After Run returns, it writes the terminal reset if
 * the console is a terminal and flushes each writer for at most kFlushLimit.
 */
#include "cmd/gorv/http.hpp"

#include "base/background_writer.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "client/config/config.hpp"
#include "client/output.hpp"
#include "client/run.hpp"
#include "cmd/gorv/commands.hpp"
#include "cmd/gorv/program.hpp"
#include "transport/http_client.hpp"
#include "transport/url.hpp"

#include <charconv>
#include <cstdlib>

namespace gorv::cmd {

namespace {

using namespace std::chrono_literals;

// Bound on waiting for queued console and log output when the command ends.
constexpr base::Duration kFlushLimit = 2s;

const char* const kUsage = "usage: gorv http <port | host:port> [flags]";
const char* const kTerminalReset = "\033[?25h\033[?1049l\033[0m";

// The host:port split of the standard library form: an IPv6 host in brackets, one colon
// otherwise. False for no colon, too many colons or misplaced brackets.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  // The split is at the last colon. For "[::1]:8080", i is 5 and the bracket ends at 4, so host is
  // "::1" and port is "8080". For "a:b:c", host "a:b" still holds a colon, so the text is
  // rejected.
  const std::size_t i = s.rfind(':');
  if (i == std::string_view::npos) return false;
  std::size_t j = 0, k = 0;
  if (!s.empty() && s.front() == '[') {
    const std::size_t end = s.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != i) return false;  // "]" not right before the last colon
    host = std::string(s.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(s.substr(0, i));
    if (host.find(':') != std::string::npos) return false;
  }
  // No "[" may appear after a leading bracket and no "]" after the host's closing bracket. This
  // rejects "a]:80" and "[a]b]:80".
  if (s.substr(j).find('[') != std::string_view::npos) return false;
  if (s.substr(k).find(']') != std::string_view::npos) return false;
  port = std::string(s.substr(i + 1));
  return true;
}

// A decimal number with an optional sign, in 1..65535.
bool validPort(std::string_view p) {
  // A "+" is removed here because std::from_chars does not accept it, so "+80" is valid. A "-" is
  // rejected before parsing.
  if (!p.empty() && (p.front() == '+' || p.front() == '-')) {
    if (p.front() == '-') return false;
    p.remove_prefix(1);
  }
  if (p.empty()) return false;
  long v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The end check rejects trailing text such as "80x". Values too large for long set ec and fail.
  return ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535;
}

std::string fromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Gives the first non-empty text in argument order, which sets the precedence. Gives an empty
// string when all are empty.
std::string firstNonEmpty(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return {};
}

// A writer that never blocks the event loop for a file descriptor; a writer without one (a test
// buffer) is used as it is.
struct ConsoleSink {
  explicit ConsoleSink(base::Writer& w) {
    // A non-negative native handle means a file descriptor, which gets its own background writer.
    // Otherwise target is the given writer itself.
    if (w.native_handle() >= 0) bg = std::make_shared<base::BackgroundWriter>(std::make_unique<base::FdWriter>(w.native_handle()));
    target = bg ? static_cast<base::Writer*>(bg.get()) : &w;
  }
  void flush() {
    if (bg) bg->flush(kFlushLimit);
  }
  std::shared_ptr<base::BackgroundWriter> bg;
  base::Writer* target = nullptr;
};

// The logger keeps its writer alive: tasks of a session that has just ended may still log.
struct OwnedLogger {
  // writer is declared before logger, so it is initialised first and its raw pointer is valid when
  // the logger is built.
  OwnedLogger(std::shared_ptr<base::Writer> w, int threshold) : writer(std::move(w)), logger(writer.get(), threshold) {}
  std::shared_ptr<base::Writer> writer;
  base::Logger logger;
};

}  // namespace

base::Result<std::string> localAddr(std::string_view typed) {
  using R = base::Result<std::string>;
  const std::string text(base::trim_space(typed));
  if (text.empty()) return R{{}, base::make_error("empty local address")};

  std::string host, port;
  if (text.find("://") != std::string::npos) {
    auto [u, err] = transport::parse_url(text);
    if (err) return R{{}, base::errorf("invalid local address {}: {}", base::quote(text), err)};
    if (u.scheme != "http" && u.scheme != "https") {
      return R{{}, base::errorf("invalid local address {}: unsupported scheme {}", base::quote(text),
                                base::quote(u.scheme))};
    }
    host = u.hostname();
    if (host.empty()) host = "localhost";
    port = !u.port.empty() ? u.port : (u.scheme == "http" ? "80" : "443");
  } else if (splitHostPort(text, host, port)) {
    if (host.empty()) host = "localhost";
  } else {
    host = "localhost";
    port = text;
  }
  if (!validPort(port)) {
    return R{{}, base::errorf("invalid local address {}: use PORT or HOST:PORT", base::quote(text))};
  }
  // A host that contains a colon is IPv6 and gets its brackets back: "[::1]:8080" gives host
  // "::1", which becomes "[::1]:8080" again.
  if (host.find(':') != std::string::npos) return R{"[" + host + "]:" + port, {}};
  return R{host + ":" + port, {}};
}

boost::asio::awaitable<base::Error> cmdHTTP(std::shared_ptr<base::Context> ctx, std::vector<std::string> args,
                                            base::Writer& out, base::Writer& err) {
  base::FlagSet flags("gorv http", err);
  std::string subdomain, hostHeader, serverFlag, tokenFlag, logLevel, configPath;
  bool insecure = false;
  flags.text(&subdomain, "subdomain", "", "request a specific subdomain");
  // Both names fill the same variable.
  flags.text(&subdomain, "s", "", "request a specific subdomain (shorthand)");
  flags.text(&hostHeader, "host-header", "", "rewrite the Host header sent to the local service");
  flags.text(&serverFlag, "server", "", "tunnel server");
  flags.text(&tokenFlag, "token", "", "client token");
  flags.text(&logLevel, "log-level", "warn", "debug, info, warn or error");
  flags.boolean(&insecure, "insecure", false, "allow insecure TLS connections");
  flags.text(&configPath, "config", "", "path to config file");

  auto [positional, perr] = base::parseInterspersed(flags, std::move(args));
  if (perr) co_return perr;
  // Exactly one positional argument, the local target, is accepted.
  if (positional.size() != 1) co_return base::make_error(kUsage);

  auto [local, lerr] = localAddr(positional.front());
  if (lerr) co_return lerr;

  const std::optional<int> threshold = base::parse_level(logLevel);
  if (!threshold) co_return base::errorf("invalid --log-level {}", base::quote(logLevel));

  std::string path = configPath;
  if (path.empty()) {
    auto [def, derr] = client::config::DefaultPath();
    if (derr) co_return derr;
    path = def;
  }
  auto [file, cerr] = client::config::Load(path);
  if (cerr) co_return cerr;

  // The flag comes first, then GORV_TOKEN, then the config file. The server follows the same order
  // and ends with the built-in default.
  const std::string token = firstNonEmpty({tokenFlag, fromEnv("GORV_TOKEN"), file.Token});
  if (token.empty()) co_return base::make_error("no token: run 'gorv login <token>' or set GORV_TOKEN");
  const std::string server =
      firstNonEmpty({serverFlag, fromEnv("GORV_SERVER"), file.Server, std::string(defaultServer())});

  transport::HttpClientPtr httpClient;
  if (insecure) {
    // The same settings as the connection's own client, without certificate checks.
    auto c = std::make_shared<transport::HttpClient>();
    c->verify_tls = false;
    httpClient = std::move(c);
  }

  // Neither a stalled terminal nor a stalled standard error may hold up the tunnel.
  ConsoleSink console(out);
  std::shared_ptr<base::Writer> logWriter;
  if (err.native_handle() >= 0) {
    logWriter = std::make_shared<base::BackgroundWriter>(std::make_unique<base::FdWriter>(err.native_handle()));
  } else {
    // The no-op deleter leaves err with its caller. The shared pointer only lets the logger hold
    // it the same way as a background writer.
    logWriter = std::shared_ptr<base::Writer>(&err, [](base::Writer*) {});
  }
  auto owned = std::make_shared<OwnedLogger>(logWriter, *threshold);
  // This aliasing pointer shares ownership of the whole OwnedLogger, so the writer lives as long
  // as any copy of the logger.
  base::LoggerPtr logger(owned, &owned->logger);

  const bool terminal = client::IsTerminal(*console.target);
  if (!terminal) {
    (void)console.target->write("gorv " + programVersion() + "  connecting to " + transport::redact_url(server) + "\n");
  }

  client::Options opts;
  opts.Server = server;
  opts.Token = token;
  opts.Local = local;
  opts.Subdomain = subdomain;
  opts.HostHeader = hostHeader;
  opts.Version = programVersion();
  opts.HTTPClient = std::move(httpClient);
  opts.Logger = logger;
  opts.Out = console.target;
  base::Error runErr = co_await client::Run(std::move(ctx), std::move(opts));

  // The reset is queued before the flush so it goes out with the remaining output.
  if (terminal) (void)console.target->write(kTerminalReset);
  console.flush();
  // The log writer is a BackgroundWriter only when standard error had a descriptor; a caller's
  // writer has nothing queued to flush.
  if (auto* bg = dynamic_cast<base::BackgroundWriter*>(logWriter.get())) bg->flush(kFlushLimit);
  co_return runErr;
}

}  // namespace gorv::cmd
