/*
 * Starts gorv-server for one test. It writes the tokens file, picks a port, passes the listen
 * address, tokens path and debug logging plus any extra args, and waits for "msg=listening" in the
 * log and for the port to accept. It retries, up to five times, only when the server exited
 * reporting the address in use; otherwise it throws with the log. The URL helpers all format from
 * port_.
 */
#include "testkit/server_process.hpp"

#include <stdexcept>

namespace gorv::testkit {

ServerProcess::ServerProcess(ServerProcessOptions opts) {
  std::string tokens;
  for (const auto& t : opts.tokens) tokens += t + "\n";
  write_file(dir_.file("tokens"), tokens);
  // A port found free may be taken by the time the server binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = opts.port != 0 ? opts.port : free_port();
    std::vector<std::string> argv = {program("gorv-server"), "--listen", "127.0.0.1:" + std::to_string(port_),
                                     "--tokens", dir_.file("tokens"), "--log-level", "debug"};
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
    // Replacing proc_ destroys the previous BackgroundProcess, which stops it. GORV_SERVER_TOKENS
    // is removed so a value in the runner's environment does not reach the server.
    proc_ = std::make_unique<BackgroundProcess>(argv, dir_.file("server.log"),
                                                std::map<std::string, std::optional<std::string>>{
                                                    {"GORV_SERVER_TOKENS", std::nullopt}});
    if (wait_for_text(dir_.file("server.log"), "msg=listening", 15) && wait_for_port(port_, 5)) return;
    if (!proc_->running() && log().find("Address already in use") != std::string::npos) continue;
    break;
  }
  throw std::runtime_error("gorv-server did not start:\n" + log());
}

ServerProcess::~ServerProcess() = default;

std::string ServerProcess::connect_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/_connect"; }

std::string ServerProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ServerProcess::tunnel_host(const std::string& name) const {
  return name + ".localhost:" + std::to_string(port_);
}

std::vector<std::string> ServerProcess::curl_resolve(const std::string& name) const {
  return {"--resolve", tunnel_host(name) + ":127.0.0.1"};
}

}  // namespace gorv::testkit
