#include "cmd/gorv/update.hpp"

#include "base/flags.hpp"
#include "client/config/config.hpp"
#include "cmd/gorv/commands.hpp"
#include "cmd/gorv/platform.hpp"
#include "cmd/gorv/program.hpp"
#include "cmd/gorv/progress.hpp"
#include "transport/http_client.hpp"
#include "transport/url.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

// GCC 12 misreads Asio's coroutine frame allocation (aligned_alloc paired with its own
// operator delete) in large coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gorv::cmd {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

base::Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::errorf("rename {} {}: {}", from, to, base::from_errno(errno));
  }
  return {};
}

// The download in progress: closed, then removed by name, on every way out.
struct TempFile {
  int fd = -1;
  std::string path;

  ~TempFile() {
    close();
    if (!path.empty()) ::unlink(path.c_str());
  }
  base::Error close() {
    if (fd < 0) return {};
    const int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return base::errorf("close {}: {}", path, base::from_errno(errno));
    return {};
  }
};

base::Result<std::unique_ptr<TempFile>> createTemp(const std::string& dir) {
  std::string tmpl = dir + "/gorv-update-XXXXXX";
  // mkostemp creates the file exclusively with mode 0600.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return {nullptr, base::errorf("open {}: {}", tmpl, base::from_errno(errno))};
  auto f = std::make_unique<TempFile>();
  f->fd = fd;
  f->path = std::move(tmpl);
  return {std::move(f), {}};
}

base::Error writeAll(const TempFile& f, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(f.fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::errorf("write {}: {}", f.path, base::from_errno(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::optional<std::uint64_t> contentLength(const transport::Response& res) {
  const std::string text = res.header("Content-Length");
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Copies the body into the file; the count of bytes copied, or the error.
asio::awaitable<base::Result<std::uint64_t>> saveBody(transport::Response& res, const TempFile& file,
                                                      DownloadProgress& progress) {
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto [n, rerr] = co_await res.read_body(asio::buffer(buf.get(), kChunk));
    if (rerr == base::ErrEOF) break;
    if (rerr) co_return base::Result<std::uint64_t>{total, rerr};
    if (auto werr = writeAll(file, buf.get(), n)) co_return base::Result<std::uint64_t>{total, werr};
    total += n;
    progress.add(n);
  }
  // The new executable must be on disk before it takes the old one's place.
  if (::fsync(file.fd) != 0) {
    co_return base::Result<std::uint64_t>{total, base::errorf("sync {}: {}", file.path, base::from_errno(errno))};
  }
  co_return base::Result<std::uint64_t>{total, {}};
}

}  // namespace

UpdateSettings::UpdateSettings() : rename(renameFile) {}

std::string downloadName() {
  return fmt::format("gorv-{}-{}{}", platform::kOS, platform::kArch, platform::kExeSuffix);
}

std::string downloadURL(std::string_view server, bool insecure, std::string_view name) {
  std::string scheme = "https";
  std::string host(server);
  if (server.find("://") != std::string_view::npos) {
    auto [url, perr] = transport::parse_url(server);
    if (!perr) {
      if (url.scheme == "ws" || url.scheme == "http") scheme = "http";
      host = url.authority();
    }
  }
  if (insecure) scheme = "http";
  return fmt::format("{}://{}/bin/{}", scheme, host, name);
}

std::string updateUserAgent() {
  return fmt::format("gorv/{} ({}/{})", programVersion(), platform::kOS, platform::kArch);
}

asio::awaitable<base::Error> doUpdate(std::string exe_path, std::string server, bool insecure, base::Writer& out,
                                      base::Writer& err, UpdateSettings settings) {
  const std::string name = downloadName();
  const std::string address = downloadURL(server, insecure, name);

  transport::HttpClient client;
  client.overall_timeout = settings.limit;
  client.max_redirects = 10;
  // Certificates are checked unless the user said --insecure, also after a redirect from http.
  client.verify_tls = !insecure;
  // The environment's proxy serves https downloads; an http server is reached directly.
  client.use_env_proxy = address.starts_with("https://");

  (void)out.write("Checking for updates from " + transport::redact_url(server) + "...\n");
  (void)out.write("Downloading " + name + "...\n");

  transport::Request req;
  req.url = address;
  if (auto [parsed, perr] = transport::parse_url(address); perr) co_return perr;
  req.headers.emplace_back("User-Agent", updateUserAgent());

  // Not tied to the cancellation context: an interrupt does not leave a half-done update, and
  // the time limit bounds the wait.
  auto [res, serr] = co_await client.send(nullptr, std::move(req));
  if (serr) co_return base::errorf("download update from {}: {}", address, serr);
  // The response closes its connection when it goes out of scope, on every way out.
  if (res->status() != 200) co_return base::errorf("download failed: {} (HTTP {})", address, res->status());

  const std::string dir = std::filesystem::path(exe_path).parent_path().string();
  auto [tmp, terr] = createTemp(dir.empty() ? "." : dir);
  if (terr) {
    if (platform::isAccessDenied(terr)) {
      co_return base::errorf("permission denied writing to {}: please run with sudo or appropriate permissions", dir);
    }
    co_return base::errorf("create temp file: {}", terr);
  }

  base::Error save_err;
  std::uint64_t size = 0;
  {
    DownloadProgress progress(platform::isTerminal(err.native_handle()) ? &err : nullptr, contentLength(*res));
    auto [n, e] = co_await saveBody(*res, *tmp, progress);
    size = n;
    save_err = e;
  }  // the progress line is gone before anything else is written
  res->close();
  if (save_err) co_return base::errorf("save update: {}", save_err);
  if (size == 0) co_return base::make_error("downloaded file is empty");

  if (::fchmod(tmp->fd, 0755) != 0) {
    co_return base::errorf("set executable permissions: {}",
                           base::errorf("chmod {}: {}", tmp->path, base::from_errno(errno)));
  }
  if (auto cerr = tmp->close()) co_return cerr;

  const std::string backup = exe_path + ".old";
  ::unlink(backup.c_str());
  if (auto rerr = settings.rename(exe_path, backup)) co_return base::errorf("backup old executable: {}", rerr);

  if (auto rerr = settings.rename(tmp->path, exe_path)) {
    // Put the previous executable back: a failed update must not leave the user without gorv.
    if (auto back_err = settings.rename(backup, exe_path)) {
      co_return base::errorf("replace executable: {}; the previous executable is at {} (moving it back failed: {})",
                             rerr, backup, back_err);
    }
    if (platform::isAccessDenied(rerr)) {
      co_return base::errorf("permission denied replacing {}: please run with sudo", exe_path);
    }
    co_return base::errorf("replace executable: {}", rerr);
  }
  tmp->path.clear();  // it is the executable now

  (void)out.write("Successfully updated gorv at " + exe_path + "!\n");
  co_return base::Error();
}

asio::awaitable<base::Error> cmdUpdate(std::vector<std::string> args, base::Writer& out, base::Writer& err) {
  base::FlagSet flags("gorv update", err);
  std::string server_flag, config_path;
  bool insecure = false;
  flags.text(&server_flag, "server", "", "tunnel server to download from");
  flags.boolean(&insecure, "insecure", false, "allow insecure TLS connections");
  flags.text(&config_path, "config", "", "path to config file");
  // One pass: flags come first, and whatever follows the first other argument is ignored.
  if (auto perr = flags.parse(args)) co_return perr;

  // The configuration only offers a server here: a file that cannot be read is no reason to
  // refuse an update.
  std::string path = config_path;
  if (path.empty()) {
    auto [def, derr] = client::config::DefaultPath();
    if (!derr) path = def;
  }
  client::config::File file;
  if (!path.empty()) {
    auto [loaded, lerr] = client::config::Load(path);
    if (!lerr) file = loaded;
  }

  std::string server = server_flag;
  if (server.empty()) {
    const char* env = std::getenv("GORV_SERVER");
    if (env != nullptr) server = env;
  }
  if (server.empty()) server = file.Server;
  if (server.empty()) server = std::string(defaultServer());

  auto [exe, xerr] = platform::executablePath();
  if (xerr) co_return base::errorf("locate executable: {}", xerr);
  auto [resolved, rerr] = platform::resolveSymlinks(exe);
  if (rerr) co_return base::errorf("resolve executable symlink: {}", rerr);

  co_return co_await doUpdate(std::move(resolved), std::move(server), insecure, out, err);
}

}  // namespace gorv::cmd
