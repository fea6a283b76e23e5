// The commands that the dispatcher runs. Each takes the arguments after the command word and
// returns its error (none on success); a flag parser's help request comes back as base::ErrHelp.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace gorv::cmd {

// gorv http: the tunnel. The only command that is given the cancellation context.
boost::asio::awaitable<base::Error> cmdHTTP(std::shared_ptr<base::Context> ctx, std::vector<std::string> args,
                                            base::Writer& out, base::Writer& err);

// gorv login <token> [--server DOMAIN] [--config PATH]: stores the token in the configuration file.
base::Error cmdLogin(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

// gorv update: replaces the running executable with the newest one from the server.
boost::asio::awaitable<base::Error> cmdUpdate(std::vector<std::string> args, base::Writer& out, base::Writer& err);

}  // namespace gorv::cmd
