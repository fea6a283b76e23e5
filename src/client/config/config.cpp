#include "client/config/config.hpp"

#include "client/config/yaml.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace gorv::client::config {

namespace {

// Lexical clean-up of a slash-separated path: no doubled or trailing separators, "." and ".."
// resolved by text. An empty result is ".".
std::string clean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leading_up = 0;  // ".." that cannot be resolved in a relative path
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!rooted) {
        ++leading_up;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < leading_up; ++i) out += out.empty() || out.back() == '/' ? ".." : "/..";
  for (const auto part : parts) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "." : out;
}

// The directory part of a path, cleaned: "." for a bare file name.
std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return clean(path.substr(0, slash + 1));
}

base::Error os_error(std::string_view op, std::string_view path, int errnum) {
  return base::errorf("{} {}: {}", op, path, base::from_errno(errnum));
}

// Creates dir and its missing parents; each directory made here gets mode 0700 whatever the
// umask. Tells whether dir itself was made.
base::Result<bool> make_dirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {false, base::Error()};
    return {false, os_error("mkdir", dir, ENOTDIR)};
  }
  if (errno != ENOENT) return {false, os_error("mkdir", dir, errno)};
  if (const std::string parent = dir_of(dir); parent != dir) {
    if (auto [made, err] = make_dirs(parent); err) return {false, err};
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int e = errno;
    // Someone else may have made it in the meantime.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {false, base::Error()};
    return {false, os_error("mkdir", dir, e)};
  }
  if (::chmod(dir.c_str(), 0700) != 0) return {true, os_error("chmod", dir, errno)};
  return {true, base::Error()};
}

// Whether dir is the directory of the default configuration path (compared as files, so that
// another spelling of the same directory counts too).
bool is_default_dir(const std::string& dir) {
  auto [def, err] = DefaultPath();
  if (err) return false;
  struct stat a {}, b {};
  if (::stat(dir.c_str(), &a) != 0 || ::stat(dir_of(def).c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string random_part() {
  std::uint32_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    // Any value will do: the file is created exclusively and another name is tried when taken.
    static std::uint32_t counter = 0;
    r = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<std::uint32_t>(::getpid()) ^ (++counter * 2654435761u);
  }
  return std::to_string(r);
}

base::Error write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::from_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Error();
}

// Removes the temporary file by name when the save ends, whichever way.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

base::Result<std::string> DefaultPath() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    return {clean(std::string(xdg) + "/gorv/config.yaml"), base::Error()};
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return {{}, base::errorf("config: {}", base::make_error("$HOME is not defined"))};
  }
  return {clean(std::string(home) + "/.config/gorv/config.yaml"), base::Error()};
}

base::Result<File> Load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return {{}, base::errorf("config: {}", os_error("open", path, errno))};
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return {{}, base::errorf("config: {}", os_error("read", path, e))};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto [file, err] = decode(text);
  if (err) return {{}, base::errorf("config: parse {}: {}", path, err)};
  return {std::move(file), base::Error()};
}

base::Error Save(const std::string& path, const File& file) {
  const std::string dir = dir_of(path);
  auto [made, err] = make_dirs(dir);
  if (err) return base::errorf("config: {}", err);
  // The program's own directory is kept private even when it existed before; a directory the
  // user named through --config keeps the mode it has (it may be /tmp or the current one).
  if (!made && is_default_dir(dir) && ::chmod(dir.c_str(), 0700) != 0) {
    return base::errorf("config: {}", os_error("chmod", dir, errno));
  }

  auto [text, eerr] = encode(file);
  if (eerr) return base::errorf("config: encode: {}", eerr);

  RemoveOnExit tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp.path = (dir == "/" ? std::string() : dir) + "/.config-" + random_part() + ".yaml";
    fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    const int e = errno;
    const std::string name = tmp.path;
    tmp.path.clear();  // not ours to remove
    return base::errorf("config: {}", os_error("open", name, e));
  }
  const auto fail = [&](std::string_view op, base::Error cause) {
    ::close(fd);
    return base::errorf("config: {} {}: {}", op, tmp.path, cause);
  };
  if (base::Error werr = write_all(fd, text)) return fail("write", werr);
  if (::fchmod(fd, 0600) != 0) return fail("chmod", base::from_errno(errno));
  // On disk before it takes the target's place, so a crash cannot leave an empty file behind.
  if (::fsync(fd) != 0) return fail("sync", base::from_errno(errno));
  if (::close(fd) != 0) return base::errorf("config: {}", os_error("close", tmp.path, errno));
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
    return base::errorf("config: rename {} {}: {}", tmp.path, path, base::from_errno(errno));
  }
  return base::Error();
}

}  // namespace gorv::client::config
