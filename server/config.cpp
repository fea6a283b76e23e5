/*
 * Turns gorv-server's arguments and one environment variable into a checked Config. Each flag is
 * first collected as text by base::FlagSet; parse_config then converts and checks the values in a
 * fixed order: addresses through split_host_port, the domain through lowercasing and valid_domain,
 * counts and ports through parse_uint, timeouts through parse_duration, and finally the token
 * sources. The first failing check returns its error and no Config.
 */
#include "server/config.hpp"

#include "base/flags.hpp"
#include "base/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace gorv::server {

// The environment variable's name is a separate literal joined to its neighbours at compile time,
// spelled like kTokensEnv.
const char* const kHelpNotes =
    "\n"
    "Tokens: --tokens names a file with one token a line (blank lines and lines starting with #\n"
    "are skipped; a line \"!TOKEN\" disables that token: it still connects, but registration is\n"
    "refused with \"forbidden\"). The environment variable " "GORV_SERVER_TOKENS" " may list more,\n"
    "separated by commas or blanks. There is no built-in token.\n"
    "\n"
    "Signals: SIGTERM or SIGINT stops accepting, tells every tunnel client (GOAWAY), lets open\n"
    "connections finish for --shutdown-grace and exits 0; SIGHUP reads the tokens file again.\n";

namespace {

// from_chars takes only digits here, with no sign or blanks, and p must reach the end, so "80x"
// and "" fail; "65536" with max 65535 parses but fails the bound, though out already holds 65536.
bool parse_uint(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc{} && p == s.data() + s.size() && out <= max;
}

// Accepts 1 to 253 characters in dot-separated labels of 1 to 63 lowercase letters, digits or
// hyphens, with no hyphen at either end of a label; uppercase fails, so the caller lowercases
// first.
bool valid_domain(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  std::size_t label = 0;
  // The loop runs one step past the end so that the last label is closed and checked like the
  // others.
  for (std::size_t i = 0; i <= d.size(); ++i) {
    if (i == d.size() || d[i] == '.') {
      // d[i - 1] is the label's last character and d[i - label] its first; the label == 0 test
      // comes first, so a leading dot or ".." returns before these reads.
      if (label == 0 || label > 63 || d[i - 1] == '-' || d[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = d[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++label;
  }
  return true;
}

}  // namespace

// Splits leading digits and dots from a unit suffix: "1.5s" gives number "1.5", unit "s", scale
// 1e9, so 1,500,000,000 ns; no sign is accepted, so negatives fail.
base::Result<base::Duration> parse_duration(std::string_view text) {
  using R = base::Result<base::Duration>;
  const base::Error bad = base::errorf("invalid duration {}", base::quote(text));
  // Bare "0" is the only value allowed without a unit.
  if (text == "0") return R{base::Duration::zero(), {}};
  std::size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  const std::string number(text.substr(0, i));
  const std::string_view unit = text.substr(i);
  if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) return R{{}, bad};
  double v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc{} || end != number.data() + number.size()) return R{{}, bad};
  double scale = 0;
  if (unit == "ms") {
    scale = 1e6;
  } else if (unit == "s") {
    scale = 1e9;
  } else if (unit == "m") {
    scale = 60e9;
  } else if (unit == "h") {
    scale = 3600e9;
  } else {
    return R{{}, bad};
  }
  const double ns = v * scale;
  // The 1e18 ns cap lies below the int64 maximum of about 9.22e18, so the cast cannot overflow;
  // fractions of a nanosecond are cut off.
  if (!std::isfinite(ns) || ns > 1e18) return R{{}, bad};
  return R{base::Duration(static_cast<std::int64_t>(ns)), {}};
}

// "[::1]:8080" gives host "::1"; otherwise the last colon splits, and a further colon in the host
// (an unbracketed IPv6 address) is refused.
base::Error split_host_port(std::string_view text, std::string& host, std::uint16_t& port) {
  const base::Error bad = base::errorf("invalid address {}: want host:port", base::quote(text));
  std::string_view h;
  std::string_view p;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Refuses a missing ']' and "[::1]" with no ":port" after it.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return bad;
  }
  std::uint64_t n = 0;
  // Port 0 passes here; only --public-port refuses it.
  if (!parse_uint(p, 65535, n)) return bad;
  // An empty host, as in ":8080" or "[]:8080", means every IPv4 interface.
  host = h.empty() ? "0.0.0.0" : std::string(h);
  port = static_cast<std::uint16_t>(n);
  return {};
}

base::Result<Config> parse_config(const std::vector<std::string>& args, base::Writer& out,
                                  const std::function<std::optional<std::string>(const char*)>& getenv) {
  using R = base::Result<Config>;
  Config cfg;
  std::string listen, plain_listen, domain, max_tunnels, public_port, log_level, grace, head_timeout, register_timeout;
  base::FlagSet fs("gorv-server", out);
  fs.text(&listen, "listen", "127.0.0.1:8080", "address to listen on for tunnel clients and public traffic (host:port)");
  fs.text(&plain_listen, "plain-listen", "",
          "also serve plain HTTP on this address (host:port), e.g. port 80 beside a TLS --listen on 443, "
          "or for a TLS-terminating proxy in front; public URLs do not change");
  fs.text(&domain, "domain", "localhost", "base domain: tunnels are reached at NAME.DOMAIN");
  fs.text(&cfg.tls_cert, "tls-cert", "", "certificate chain file (PEM); serve TLS on the listener (with --tls-key)");
  fs.text(&cfg.tls_key, "tls-key", "", "private key file (PEM) for --tls-cert");
  fs.text(&cfg.tokens_file, "tokens", "", "file with the client tokens, one a line (see below)");
  fs.text(&max_tunnels, "max-tunnels", "10", "most live tunnels one token may hold");
  fs.text(&cfg.latest_version, "latest-version", "", "newest client release, announced to clients in every ack");
  fs.text(&cfg.min_client_version, "min-client-version", "",
          "refuse clients below this version (\"client_deprecated\"); development builds pass");
  fs.text(&cfg.bin_dir, "bin-dir", "", "folder whose files are served at /bin/NAME (client self-update)");
  fs.text(&cfg.public_scheme, "public-scheme", "",
          "scheme of the public URLs, http or https (default: https with TLS, else http)");
  fs.text(&public_port, "public-port", "", "port of the public URLs (default: the --listen port; 80/443 are left out)");
  fs.text(&log_level, "log-level", "info", "debug, info, warn or error");
  fs.text(&grace, "shutdown-grace", "5s", "how long open connections may go on after SIGTERM");
  fs.text(&head_timeout, "head-timeout", "30s",
          "how long a new connection may take to send its first request head (TLS handshake included)");
  fs.text(&register_timeout, "register-timeout", "10s",
          "how long a tunnel client may take to register after its WebSocket is open");

  if (base::Error err = fs.parse(args)) return R{{}, err};
  // Leftover positional arguments are reported both on out and as the error.
  if (!fs.rest().empty()) {
    const std::string msg = fmt::format("unexpected argument {}", base::quote(fs.rest().front()));
    (void)out.write(msg + "\n");
    return R{{}, base::make_error(msg)};
  }

  if (base::Error err = split_host_port(listen, cfg.listen_host, cfg.listen_port)) return R{{}, err};
  if (!plain_listen.empty()) {
    if (base::Error err = split_host_port(plain_listen, cfg.plain_host, cfg.plain_port)) {
      return R{{}, base::errorf("invalid --plain-listen: {}", err)};
    }
  }

  cfg.domain = domain;
  // ASCII-only lowercasing plus dropping one trailing dot turns "Example.COM." into "example.com";
  // the error still quotes the text as given.
  for (char& c : cfg.domain) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (!cfg.domain.empty() && cfg.domain.back() == '.') cfg.domain.pop_back();
  if (!valid_domain(cfg.domain)) return R{{}, base::errorf("invalid --domain {}", base::quote(domain))};

  // Both files or neither; Config::tls() looks only at the certificate.
  if (cfg.tls_cert.empty() != cfg.tls_key.empty()) {
    return R{{}, base::make_error("--tls-cert and --tls-key go together")};
  }

  std::uint64_t n = 0;
  // Accepts 1 to 1000000; n is reused for --public-port below.
  if (!parse_uint(max_tunnels, 1000000, n) || n == 0) {
    return R{{}, base::errorf("invalid --max-tunnels {}: want a positive number", base::quote(max_tunnels))};
  }
  cfg.max_tunnels = n;

  if (!cfg.public_scheme.empty() && cfg.public_scheme != "http" && cfg.public_scheme != "https") {
    return R{{}, base::errorf("invalid --public-scheme {}: want http or https", base::quote(cfg.public_scheme))};
  }
  if (!public_port.empty()) {
    // Zero is refused because public_port 0 in Config means "the listener's port".
    if (!parse_uint(public_port, 65535, n) || n == 0) {
      return R{{}, base::errorf("invalid --public-port {}", base::quote(public_port))};
    }
    cfg.public_port = static_cast<std::uint16_t>(n);
  }

  const auto lvl = base::parse_level(log_level);
  if (!lvl) return R{{}, base::errorf("invalid --log-level {}", base::quote(log_level))};
  cfg.log_level = *lvl;

  // Binds each timeout flag's text to its Config field by reference, so one loop parses all three
  // and names the flag in any error.
  struct {
    const char* flag;
    const std::string& text;
    base::Duration& out;
  } durations[] = {{"shutdown-grace", grace, cfg.shutdown_grace},
                   {"head-timeout", head_timeout, cfg.head_timeout},
                   {"register-timeout", register_timeout, cfg.register_timeout}};
  for (auto& d : durations) {
    auto [v, derr] = parse_duration(d.text);
    if (derr) return R{{}, base::errorf("invalid --{}: {}", d.flag, derr)};
    d.out = v;
  }

  // The environment is read after the flags; either source alone is enough, but an empty variable
  // counts as no tokens.
  if (auto env = getenv(kTokensEnv)) cfg.tokens_env = *env;
  if (cfg.tokens_file.empty() && cfg.tokens_env.empty()) {
    return R{{}, base::errorf("no tokens configured: use --tokens FILE or {}", kTokensEnv)};
  }
  return R{std::move(cfg), {}};
}

}  // namespace gorv::server
