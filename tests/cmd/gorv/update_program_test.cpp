// gorv update as a user runs it: the built program copied into a temporary folder updates itself
// from a real gorv-server (and from a small Python server for redirects and odd answers).
#include "testkit/background.hpp"
#include "testkit/testkit.hpp"
#include "testkit/tls_certs.hpp"
#include "testkit/tmux.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace gorv::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::read_file;
using testkit::write_file;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kName = "gorv-linux-amd64";

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string lines(std::initializer_list<std::string> ls) {
  std::string s;
  for (const auto& l : ls) s += l + "\n";
  return s;
}

class Update : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  std::string dir = tmp.file("app");  // where the executable lives
  std::string exe = dir + "/gorv";
  std::string served = tmp.file("served");  // gorv-server's --bin-dir
  std::string original;                     // the program as built
  std::uint16_t port = 0;
  std::unique_ptr<testkit::BackgroundProcess> gorv_server;
  std::vector<std::unique_ptr<testkit::BackgroundProcess>> peers;

  void SetUp() override {
    fs::create_directories(dir);
    fs::create_directories(served);
    fs::copy_file(testkit::program("gorv"), exe);
    ::chmod(exe.c_str(), 0755);
    original = read_file(exe);
    ASSERT_FALSE(original.empty());
  }

  // A runnable new release: the program with a marker behind it.
  std::string release(int n) { return original + "\n#release " + std::to_string(n) + "\n"; }

  void startServer(std::vector<std::string> extra = {}) {
    port = testkit::free_port();
    std::vector<std::string> argv{testkit::program("gorv-server"), "--listen", "127.0.0.1:" + std::to_string(port),
                                  "--bin-dir", served};
    argv.insert(argv.end(), extra.begin(), extra.end());
    gorv_server = std::make_unique<testkit::BackgroundProcess>(argv, tmp.file("server.log"),
                                                          Env{{"GORV_SERVER_TOKENS", "t"}});
    ASSERT_TRUE(testkit::wait_for_port(port)) << gorv_server->log();
  }
  std::string serverURL() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The Python server in one of its modes; returns its port. Requests are logged to log.
  std::uint16_t startPeer(const std::string& log, std::vector<std::string> mode) {
    const std::uint16_t p = testkit::free_port();
    std::vector<std::string> argv{"/usr/bin/python3", testkit::source_dir() + "/tests/cmd/gorv/update_peer.py",
                                  std::to_string(p), log};
    argv.insert(argv.end(), mode.begin(), mode.end());
    peers.push_back(std::make_unique<testkit::BackgroundProcess>(argv, log + ".out"));
    EXPECT_TRUE(testkit::wait_for_port(p)) << peers.back()->log();
    return p;
  }

  Env baseEnv() const {
    return {{"HOME", tmp.path()},         {"XDG_CONFIG_HOME", tmp.file("xdg")},
            {"GORV_SERVER", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
            {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
            {"http_proxy", std::nullopt},  {"SSL_CERT_FILE", std::nullopt}};
  }

  testkit::ProcessResult run(const std::string& path, std::vector<std::string> args, const Env& env = {},
                             std::vector<std::string> prefix = {}) {
    args.insert(args.begin(), {path, "update"});
    args.insert(args.begin(), prefix.begin(), prefix.end());
    testkit::ProcessOptions opts;
    opts.env = baseEnv();
    for (const auto& [k, v] : env) opts.env[k] = v;
    opts.cwd = tmp.path();
    opts.timeout_s = 60;
    return testkit::run(args, opts);
  }
  testkit::ProcessResult update(std::vector<std::string> args, const Env& env = {}) {
    return run(exe, std::move(args), env);
  }

  std::string successOut(const std::string& server_text, const std::string& at) const {
    return lines({"Checking for updates from " + server_text + "...", "Downloading " + kName + "...",
                  "Successfully updated gorv at " + at + "!"});
  }
};

TEST_F(Update, ReplacesTheExecutableAndRotatesTheBackup) {
  startServer();
  write_file(served + "/" + kName, release(1));
  write_file(exe + ".old", "an earlier backup");

  auto r = update({"--server", serverURL()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, successOut(serverURL(), exe));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"gorv", "gorv.old"}));
  EXPECT_TRUE(read_file(exe) == release(1)) << "the executable is the download";
  EXPECT_TRUE(read_file(exe + ".old") == original) << "the backup is the program that ran";
  EXPECT_EQ(testkit::file_mode(exe), 0755);

  // The installed download runs, and updating again makes it the backup.
  write_file(served + "/" + kName, release(2));
  r = update({"--server", serverURL()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, successOut(serverURL(), exe));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"gorv", "gorv.old"}));
  EXPECT_TRUE(read_file(exe) == release(2));
  EXPECT_TRUE(read_file(exe + ".old") == release(1));
}

TEST_F(Update, FailuresLeaveTheDiskAsItWas) {
  startServer();
  write_file(exe + ".old", "an earlier backup");
  const std::string addr = serverURL() + "/bin/" + kName;
  const std::uint16_t closed = testkit::free_port();
  write_file(tmp.file("half"), release(1));
  const std::uint16_t truncating = startPeer(tmp.file("truncate.log"), {"truncate", tmp.file("half")});

  struct Case {
    std::string what;
    std::string server;
    std::function<void()> prepare;
    std::string want_err;  // a prefix of the error line
  };
  const Case cases[] = {
      {"not found", serverURL(), [] {}, "gorv: download failed: " + addr + " (HTTP 404)\n"},
      {"empty body", serverURL(), [&] { write_file(served + "/" + kName, ""); }, "gorv: downloaded file is empty\n"},
      {"body cut short", "http://127.0.0.1:" + std::to_string(truncating), [] {}, "gorv: save update: read body: "},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closed), [] {},
       "gorv: download update from http://127.0.0.1:" + std::to_string(closed) + "/bin/" + kName + ": "},
      // The password of a server address is shown as xxxxx.
      {"password in the address", "http://u:secret@127.0.0.1:" + std::to_string(closed), [] {},
       "gorv: download update from http://127.0.0.1:" + std::to_string(closed) + "/bin/" + kName + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const auto r = update({"--server", c.server});
    EXPECT_EQ(r.status, 1);
    std::string shown = c.server;
    if (auto at = shown.find(":secret@"); at != std::string::npos) shown.replace(at + 1, 6, "xxxxx");
    EXPECT_EQ(r.out, lines({"Checking for updates from " + shown + "...", "Downloading " + kName + "..."}));
    EXPECT_TRUE(r.err.starts_with(c.want_err)) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"gorv", "gorv.old"})) << "no gorv-update-* left";
    EXPECT_TRUE(read_file(exe) == original);
    EXPECT_EQ(read_file(exe + ".old"), "an earlier backup");
  }
}

TEST_F(Update, ReadOnlyFolderGivesThePermissionMessage) {
  startServer();
  write_file(served + "/" + kName, release(1));
  ::chmod(dir.c_str(), 0555);
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    // Root writes anywhere: run as an unprivileged user, who must be able to reach the program.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
    ::chmod(tmp.path().c_str(), 0755);
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  const auto r = run(exe, {"--server", serverURL()}, {}, prefix);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "gorv: permission denied writing to " + dir + ": please run with sudo or appropriate permissions\n");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"gorv"});
  EXPECT_TRUE(read_file(exe) == original);
}

TEST_F(Update, ThroughASymbolicLinkTheTargetIsReplaced) {
  startServer();
  write_file(served + "/" + kName, release(1));
  const std::string links = tmp.file("links");
  fs::create_directories(links);
  const std::string link = links + "/gorv";
  fs::create_symlink(exe, link);

  const auto r = run(link, {"--server", serverURL()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string real_exe = fs::canonical(exe).string();
  EXPECT_EQ(r.out, successOut(serverURL(), real_exe));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link).string(), exe);
  EXPECT_EQ(names_in(links), std::vector<std::string>{"gorv"});
  EXPECT_TRUE(read_file(exe) == release(1));
  EXPECT_TRUE(read_file(exe + ".old") == original);
}

TEST_F(Update, WhereTheServerComesFrom) {
  startServer();
  write_file(served + "/" + kName, release(1));
  const std::string broken = tmp.file("broken.yaml");
  write_file(broken, "server: [unclosed\n");
  const std::string good = tmp.file("good.yaml");
  write_file(good, "server: " + serverURL() + "\ntoken: tok\n");
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testkit::free_port());
  fs::create_directories(tmp.file("xdg/gorv"));
  write_file(tmp.file("xdg/gorv/config.yaml"), "server: " + nowhere + "\n");

  struct Case {
    std::string what;
    std::vector<std::string> args;
    Env env;
    std::string shown;  // the server named on the first line
  };
  const Case cases[] = {
      {"a broken config file is passed over", {"--config", broken}, {{"GORV_SERVER", serverURL()}}, serverURL()},
      {"the config file's server", {"--config=" + good}, {}, serverURL()},
      {"the flag before the environment", {"--server", serverURL()}, {{"GORV_SERVER", nowhere}}, serverURL()},
      {"the environment before the file", {"--config", good}, {{"GORV_SERVER", serverURL()}}, serverURL()},
      {"flags end at the first other argument", {"extra", "--server", nowhere}, {{"GORV_SERVER", serverURL()}},
       serverURL()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = update(c.args, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, successOut(c.shown, exe));
  }

  // Without --config the default file (under XDG_CONFIG_HOME) names the server.
  const auto r = update({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Checking for updates from " + nowhere + "...\n")) << r.out;
}

TEST_F(Update, FlagErrorsAndHelp) {
  const std::string usage = lines({"Usage of gorv update:", "  -config string", "    \tpath to config file",
                                   "  -insecure", "    \tallow insecure TLS connections", "  -server string",
                                   "    \ttunnel server to download from"});
  auto r = update({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, usage);

  r = update({"--insecure=maybe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "invalid boolean value \"maybe\" for -insecure: parse error\n" + usage +
                       "gorv: invalid boolean value \"maybe\" for -insecure: parse error\n");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"gorv"});
}

TEST_F(Update, RequestAndRedirect) {
  startServer();
  write_file(served + "/" + kName, release(1));
  const std::string log = tmp.file("requests.log");
  const std::uint16_t redirecting = startPeer(log, {"redirect", serverURL() + "/bin/" + kName});

  // A ws URL's path and query are dropped; the download follows the redirect.
  const std::string server = "ws://127.0.0.1:" + std::to_string(redirecting) + "/some/path?x=1";
  const auto r = update({"--server", server});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, successOut(server, exe));
  const std::string version = testkit::run({testkit::program("gorv"), "version"}).out;  // "gorv v0.2.0\n"
  ASSERT_TRUE(version.starts_with("gorv "));
  const std::string agent = "gorv/" + version.substr(5, version.size() - 6) + " (linux/amd64)";
  EXPECT_EQ(read_file(log), "{\"method\": \"GET\", \"path\": \"/bin/" + kName + "\", \"ua\": \"" + agent + "\"}\n");
  EXPECT_TRUE(read_file(exe) == release(1));
}

TEST_F(Update, CertificatesAreCheckedUnlessInsecure) {
  const auto certs = testkit::make_test_certs(tmp.path(), {"IP:127.0.0.1"});
  startServer({"--tls-cert", certs.server_cert, "--tls-key", certs.server_key});
  write_file(served + "/" + kName, release(1));
  const std::string https = "https://127.0.0.1:" + std::to_string(port);
  // A plain http server that sends the download to https.
  const std::uint16_t redirecting = startPeer(tmp.file("requests.log"), {"redirect", https + "/bin/" + kName});
  const std::string http = "http://127.0.0.1:" + std::to_string(redirecting);

  struct Case {
    std::string what;
    std::vector<std::string> args;
    bool trust_ca;
    bool ok;
  };
  const Case cases[] = {
      {"https, unknown CA", {"--server", https}, false, false},
      {"https, trusted CA", {"--server", https}, true, true},
      {"http redirected to https, unknown CA", {"--server", http}, false, false},
      {"http redirected to https, trusted CA", {"--server", http}, true, true},
      {"--insecure redirected to https, unknown CA", {"--server", http, "--insecure"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(exe, original);
    ::chmod(exe.c_str(), 0755);
    const auto r = update(c.args, c.trust_ca ? Env{{"SSL_CERT_FILE", certs.ca_cert}} : Env{});
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(read_file(exe) == release(1));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("tls: failed to verify certificate"), std::string::npos) << r.err;
      EXPECT_TRUE(read_file(exe) == original);
    }
  }
}

// The download's progress on a terminal (a tmux pane) while standard output goes to a file.
TEST_F(Update, ProgressOnATerminalIsShownThenErased) {
  ASSERT_TRUE(testkit::Tmux::available()) << "tmux is needed (scripts/setup installs it)";
  const std::string body = tmp.file("body");
  write_file(body, std::string(1024 * 1024, 'x'));

  struct Case {
    std::string mode;
    std::string halfway;
  };
  for (const Case& c : {Case{"hold", "Downloaded 512.0 KiB of 1.0 MiB (50%)"}, Case{"hold-unsized", "Downloaded "}}) {
    SCOPED_TRACE(c.mode);
    write_file(exe, original);
    const std::string release_file = tmp.file("release-" + c.mode);
    const std::uint16_t p = startPeer(tmp.file(c.mode + ".log"), {c.mode, body, release_file});
    const std::string server = "http://127.0.0.1:" + std::to_string(p);
    const std::string out = tmp.file(c.mode + ".out"), status = tmp.file(c.mode + ".status");
    const std::string cmd = "env HOME=" + testkit::shell_quote(tmp.path()) + " XDG_CONFIG_HOME=" + testkit::shell_quote(tmp.file("xdg")) +
                            " " + testkit::shell_quote(exe) + " update --server " + server + " >" + testkit::shell_quote(out) +
                            "; echo $? >" + testkit::shell_quote(status) + "; echo END; sleep 60";
    testkit::Tmux tmux("update");
    ASSERT_TRUE(tmux.start(100, 10, cmd));

    ASSERT_TRUE(testkit::wait_until([&] { return tmux.capture().find(c.halfway) != std::string::npos; })) << tmux.capture();
    const std::string halfway = tmux.capture();
    if (c.mode == "hold-unsized") {
      EXPECT_EQ(halfway.find("%"), std::string::npos) << "no percentage without a length: " << halfway;
    }
    write_file(release_file, "");
    ASSERT_TRUE(testkit::wait_until([&] { return tmux.capture().find("END") != std::string::npos; })) << tmux.capture();
    EXPECT_EQ(read_file(status), "0\n");
    EXPECT_EQ(read_file(out), successOut(server, exe)) << "standard output keeps its three lines";
    const std::string last = tmux.capture();
    // The shell's END took the progress line's place: it was blanked out and the cursor put back.
    EXPECT_TRUE(last.starts_with("END\n")) << last;
    EXPECT_EQ(last.find("Downloaded"), std::string::npos) << last;
    EXPECT_TRUE(read_file(exe) == read_file(body));
  }
}

}  // namespace
}  // namespace gorv::cmd
