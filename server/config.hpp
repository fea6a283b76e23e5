// The settings of gorv-server, from its command line and environment.
#pragma once

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/text.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gorv::server {

// The environment variable with tokens (separated by commas or blanks), used with or instead of
// the tokens file.
inline constexpr const char* kTokensEnv = "GORV_SERVER_TOKENS";

struct Config {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8080;
  // A second listener serving the same routes without TLS; empty host means none.
  std::string plain_host;
  std::uint16_t plain_port = 0;
  std::string domain = "localhost";
  std::string tls_cert;
  std::string tls_key;
  std::string tokens_file;
  std::string tokens_env;  // the value of kTokensEnv
  std::size_t max_tunnels = 10;
  std::string latest_version;
  std::string min_client_version;
  std::string bin_dir;
  // How public clients reach this server (behind a reverse proxy these differ from the
  // listener): empty means "as the listener", 0 the listener's port.
  std::string public_scheme;
  std::uint16_t public_port = 0;
  int log_level = 0;  // base::level::kInfo
  base::Duration shutdown_grace = std::chrono::seconds(5);
  // How long a new connection may take to send its first request head (TLS included), and a
  // tunnel client its register message.
  base::Duration head_timeout = std::chrono::seconds(30);
  base::Duration register_timeout = std::chrono::seconds(10);

  bool tls() const { return !tls_cert.empty(); }
  bool plain_listener() const { return !plain_host.empty(); }
};

// Parses the arguments (without the program name). Flag errors and the help listing go to
// out; a help request gives base::ErrHelp. getenv looks environment variables up.
base::Result<Config> parse_config(const std::vector<std::string>& args, base::Writer& out,
                                  const std::function<std::optional<std::string>(const char*)>& getenv);

// "250ms", "5s", "1.5s", "2m", "1h", or "0".
base::Result<base::Duration> parse_duration(std::string_view text);

// "host:port", "[v6]:port" or ":port" (all interfaces).
base::Error split_host_port(std::string_view text, std::string& host, std::uint16_t& port);

// What --help prints after the flag listing.
extern const char* const kHelpNotes;

}  // namespace gorv::server
