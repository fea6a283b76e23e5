#include "cmd/gorv/commands.hpp"

namespace gorv::cmd {

// The tunnel is not part of this build yet; say so instead of pretending.
boost::asio::awaitable<base::Error> cmdHTTP(std::shared_ptr<base::Context>, std::vector<std::string>, base::Writer&,
                                            base::Writer&) {
  co_return base::make_error("gorv http is not available in this build yet");
}

}  // namespace gorv::cmd
