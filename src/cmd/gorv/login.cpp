#include "base/flags.hpp"
#include "client/config/config.hpp"
#include "cmd/gorv/commands.hpp"

namespace gorv::cmd {

base::Error cmdLogin(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  base::FlagSet flags("gorv login", err);
  std::string server, config_path;
  flags.text(&server, "server", "", "tunnel server to save");
  flags.text(&config_path, "config", "", "path to config file");

  auto [positional, perr] = base::parseInterspersed(flags, args);
  if (perr) return perr;
  if (positional.size() != 1) return base::make_error("usage: gorv login <token> [--server DOMAIN]");
  // The token is stored exactly as typed; an empty one removes the stored token.
  const std::string& token = positional.front();

  std::string path = config_path;
  if (path.empty()) {
    auto [def, derr] = client::config::DefaultPath();
    if (derr) return derr;
    path = def;
  }
  // A file that cannot be read is never overwritten: Load fails before anything is written.
  auto [file, lerr] = client::config::Load(path);
  if (lerr) return lerr;
  const client::config::File next{server.empty() ? file.Server : server, token};
  if (base::Error serr = client::config::Save(path, next)) return serr;

  (void)out.write("token saved to " + path + "\n");
  return base::Error();
}

}  // namespace gorv::cmd
