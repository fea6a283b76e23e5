// The command dispatcher: picks a command by the first argument, runs it, and turns its outcome
// into one error line and an exit status (0 success or help, 1 a failed command, 2 a missing or
// unknown command).
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace gorv::cmd {

// The usage text of the program (17 lines).
const std::string& usageText();

// Runs one command line (the arguments after the program's name); returns the exit status.
// Only the dispatcher prints errors: "gorv: " and describe(err) on err.
boost::asio::awaitable<int> run(std::shared_ptr<base::Context> ctx, std::vector<std::string> args, base::Writer& out,
                                base::Writer& err);

// The user's wording of a failed command's error: advice for a refused token, "<message> (<code>)"
// for the tunnel server's refusal, else the error's own text.
std::string describe(const base::Error& err);

}  // namespace gorv::cmd
