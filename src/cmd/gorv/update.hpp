// gorv update: downloads this build's executable from the tunnel server's /bin/ folder and puts
// it in place of the running one, keeping the previous one beside it as "<path>.old".
//
// The download goes to a private temporary file beside the executable ("gorv-update-*"), which
// becomes executable and takes the executable's place only once it is complete; the temporary
// file never outlives the command. When the last step fails, the previous executable is moved
// back, so the program is never left missing.
#pragma once

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/text.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace gorv::cmd {

// The name the server serves this build's executable under: "gorv-<os>-<arch>", plus ".exe" on
// Windows.
std::string downloadName();

// The download address for a server text (a bare domain with an optional port, or a URL):
// http for ws and http URLs, https for everything else, http for all with insecure. User
// information, path, query and fragment of a URL are dropped.
std::string downloadURL(std::string_view server, bool insecure, std::string_view name);

// The User-Agent of the download: "gorv/<version> (<os>/<arch>)".
std::string updateUserAgent();

// What doUpdate takes from outside; tests replace the rename to make a step fail and shorten
// the limit.
struct UpdateSettings {
  // Renames from to to, replacing a file at to.
  std::function<base::Error(const std::string& from, const std::string& to)> rename;
  // For the whole exchange: redirects and reading the body included.
  base::Duration limit = std::chrono::seconds(60);
  UpdateSettings();
};

// Downloads from server and replaces the executable at exe_path (a path with symbolic links
// resolved). Writes three progress lines to out; when err is a terminal, it shows the download's
// progress there and erases it again.
boost::asio::awaitable<base::Error> doUpdate(std::string exe_path, std::string server, bool insecure,
                                             base::Writer& out, base::Writer& err, UpdateSettings settings = {});

}  // namespace gorv::cmd
