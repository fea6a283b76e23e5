// A gorv-server process for one test: started on a free loopback port with its own tokens file
// in a temporary folder, stopped (SIGTERM, then SIGKILL) when the object goes.
#pragma once

#include "testkit/background.hpp"
#include "testkit/testkit.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gorv::testkit {

struct ServerProcessOptions {
  // Lines of the tokens file ("!TOKEN" disables one).
  std::vector<std::string> tokens = {"test-token"};
  // More flags for gorv-server.
  std::vector<std::string> args;
  // The port to listen on (a server started again where another one ran); 0 picks a free one.
  std::uint16_t port = 0;
};

class ServerProcess {
 public:
  // Starts the server and waits until it accepts connections; throws when it does not.
  explicit ServerProcess(ServerProcessOptions opts = {});
  ~ServerProcess();

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:PORT/_connect"
  std::string connect_url() const;
  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  // The Host under which the tunnel NAME is reached: "NAME.localhost:PORT".
  std::string tunnel_host(const std::string& name) const;
  // curl arguments that send a request for NAME.localhost to this server.
  std::vector<std::string> curl_resolve(const std::string& name) const;

  BackgroundProcess& process() { return *proc_; }
  std::string log() const { return proc_->log(); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<BackgroundProcess> proc_;
};

}  // namespace gorv::testkit
