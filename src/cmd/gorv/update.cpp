#include "cmd/gorv/commands.hpp"

namespace gorv::cmd {

// The self-update is not part of this build yet; say so instead of pretending.
boost::asio::awaitable<base::Error> cmdUpdate(std::vector<std::string>, base::Writer&, base::Writer&) {
  co_return base::make_error("gorv update is not available in this build yet");
}

}  // namespace gorv::cmd
