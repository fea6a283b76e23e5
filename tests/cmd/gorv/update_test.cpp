// The self-update's pure parts (download address, progress line) and its swap with one file
// operation made to fail, against a real gorv-server.
#include "cmd/gorv/program.hpp"
#include "cmd/gorv/progress.hpp"
#include "cmd/gorv/update.hpp"
#include "testkit/background.hpp"
#include "testkit/testkit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace gorv::cmd {
namespace {

using namespace std::chrono_literals;

TEST(UpdateAddress, SchemeAndHostFromTheServerText) {
  const std::string name = "gorv-linux-amd64";
  struct Case {
    std::string server;
    bool insecure;
    std::string want;
  };
  const Case cases[] = {
      {"example.test", false, "https://example.test/bin/gorv-linux-amd64"},
      {"example.test:8443", false, "https://example.test:8443/bin/gorv-linux-amd64"},
      {"example.test", true, "http://example.test/bin/gorv-linux-amd64"},
      {"https://example.test/some/path", false, "https://example.test/bin/gorv-linux-amd64"},
      {"https://example.test", true, "http://example.test/bin/gorv-linux-amd64"},
      {"http://example.test:8080", false, "http://example.test:8080/bin/gorv-linux-amd64"},
      {"ws://example.test", false, "http://example.test/bin/gorv-linux-amd64"},
      {"wss://example.test", false, "https://example.test/bin/gorv-linux-amd64"},
      {"WS://example.test", false, "http://example.test/bin/gorv-linux-amd64"},
      {"HtTp://example.test", false, "http://example.test/bin/gorv-linux-amd64"},
      {"ftp://example.test", false, "https://example.test/bin/gorv-linux-amd64"},
      // User information, query and fragment go; an IPv6 host keeps its brackets and port.
      {"wss://user:secret@example.test:9/p?q=1#f", false, "https://example.test:9/bin/gorv-linux-amd64"},
      {"http://[::1]:8080", false, "http://[::1]:8080/bin/gorv-linux-amd64"},
      // Not a URL although it has "://": the whole text is the host.
      {"https://exa mple.test", false, "https://https://exa mple.test/bin/gorv-linux-amd64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downloadURL(c.server, c.insecure, name), c.want) << c.server << (c.insecure ? " --insecure" : "");
  }
}

TEST(UpdateAddress, NamesOfThisBuild) {
  EXPECT_EQ(downloadName(), "gorv-linux-amd64");
  EXPECT_EQ(updateUserAgent(), "gorv/" + programVersion() + " (linux/amd64)");
}

TEST(UpdateProgress, Text) {
  struct Case {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::string want;
  };
  const Case cases[] = {
      {0, 2048, "Downloaded 0 B of 2.0 KiB (0%)"},
      {512 * 1024, 1024 * 1024, "Downloaded 512.0 KiB of 1.0 MiB (50%)"},
      {1023, 1024, "Downloaded 1023 B of 1.0 KiB (99%)"},
      {1024, 1024, "Downloaded 1.0 KiB of 1.0 KiB (100%)"},
      {3ull << 30, 6ull << 30, "Downloaded 3.0 GiB of 6.0 GiB (50%)"},
      {1536 * 1024, std::nullopt, "Downloaded 1.5 MiB"},
      {5, 0, "Downloaded 5 B"},  // a zero length tells nothing
  };
  for (const auto& c : cases) EXPECT_EQ(progressText(c.done, c.total), c.want);
}

TEST(UpdateProgress, RedrawsInPlaceAndErasesOnce) {
  base::StringWriter term;
  const auto t0 = DownloadProgress::Clock::time_point() + 1h;
  {
    DownloadProgress p(&term, 1000);
    p.add(5, t0);        // first bytes: drawn at once
    p.add(5, t0 + 10ms); // 1% now: drawn although quick
    p.add(1, t0 + 20ms); // still 1% and quick: skipped
    p.add(1, t0 + 200ms);
    EXPECT_EQ(term.str(),
              "\rDownloaded 5 B of 1000 B (0%)"
              "\rDownloaded 10 B of 1000 B (1%)"
              "\rDownloaded 12 B of 1000 B (1%)");
    term.clear();
    p.clear();
    p.clear();
    EXPECT_EQ(term.str(), "\r" + std::string(30, ' ') + "\r");
    term.clear();
  }  // nothing on screen: the destructor writes nothing
  EXPECT_EQ(term.str(), "");

  // A shorter line covers the rest of a longer one; the destructor erases what is left.
  {
    DownloadProgress p(&term, std::nullopt);
    p.add(1023897, t0);
    p.add(100000, t0 + 1s);
  }
  EXPECT_EQ(term.str(), "\rDownloaded 999.9 KiB\rDownloaded 1.1 MiB  \r" + std::string(20, ' ') + "\r");
}

// The swap against a real server, with the executable a plain file in a temporary folder.
class UpdateSwap : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  std::string dir = tmp.file("app");
  std::string exe = dir + "/gorv";
  std::string served = tmp.file("served");
  std::uint16_t port = testkit::free_port();
  std::unique_ptr<testkit::BackgroundProcess> gorv_server;

  void SetUp() override {
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(served);
    testkit::write_file(exe, "old program");
    testkit::write_file(dir + "/gorv.old", "older program");
    testkit::write_file(served + "/gorv-linux-amd64", "new program");
    gorv_server = std::make_unique<testkit::BackgroundProcess>(
        std::vector<std::string>{testkit::program("gorv-server"), "--listen", "127.0.0.1:" + std::to_string(port),
                                 "--bin-dir", served},
        tmp.file("server.log"), std::map<std::string, std::optional<std::string>>{{"GORV_SERVER_TOKENS", "t"}});
    ASSERT_TRUE(testkit::wait_for_port(port)) << gorv_server->log();
  }

  std::string serverURL() const { return "http://127.0.0.1:" + std::to_string(port); }

  base::Error update(UpdateSettings settings, base::StringWriter& out, std::string server = {}) {
    boost::asio::io_context io;
    base::StringWriter err;
    base::Error result;
    bool done = false;
    if (server.empty()) server = serverURL();
    boost::asio::co_spawn(
        io, doUpdate(exe, server, false, out, err, std::move(settings)),
        [&](std::exception_ptr e, base::Error r) {
          if (e) std::rethrow_exception(e);
          result = r;
          done = true;
        });
    io.run_for(30s);
    EXPECT_TRUE(done);
    EXPECT_EQ(err.str(), "");
    return result;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(UpdateSwap, FailedRenamesPutTheProgramBack) {
  struct Case {
    std::string what;
    int final_errno;    // the temporary file taking the executable's place fails with this
    bool restore_fails; // moving the backup back fails too
    int backup_errno;   // the executable becoming the backup fails with this
    std::string want;   // the error text; {exe} and {backup} stand for the paths
    std::vector<std::string> files;
    std::string at_exe;  // the executable's contents afterwards
  };
  const Case cases[] = {
      {"final rename fails", EXDEV, false, 0, "replace executable: rename {tmp} {exe}: Invalid cross-device link",
       {"gorv"}, "old program"},
      {"final rename refused", EACCES, false, 0, "permission denied replacing {exe}: please run with sudo",
       {"gorv"}, "old program"},
      {"final rename and restore fail", EIO, true, 0,
       "replace executable: rename {tmp} {exe}: Input/output error; the previous executable is at {backup} "
       "(moving it back failed: rename {backup} {exe}: Input/output error)",
       {"gorv.old"}, ""},
      {"backup fails", 0, false, EIO, "backup old executable: rename {exe} {backup}: Input/output error",
       {"gorv"}, "old program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::write_file(exe, "old program");
    testkit::write_file(dir + "/gorv.old", "older program");
    std::string tmp_path;
    UpdateSettings settings;
    settings.rename = [&, real = settings.rename](const std::string& from, const std::string& to) -> base::Error {
      const bool is_tmp = std::filesystem::path(from).filename().string().starts_with("gorv-update-");
      if (is_tmp) {
        tmp_path = from;
        // The download is complete and executable by the time it is moved.
        EXPECT_EQ(testkit::read_file(from), "new program");
        EXPECT_EQ(testkit::file_mode(from), 0755);
        if (c.final_errno != 0) return base::errorf("rename {} {}: {}", from, to, base::from_errno(c.final_errno));
      } else if (from == exe && c.backup_errno != 0) {
        return base::errorf("rename {} {}: {}", from, to, base::from_errno(c.backup_errno));
      } else if (from == exe + ".old" && c.restore_fails) {
        return base::errorf("rename {} {}: {}", from, to, base::from_errno(EIO));
      }
      return real(from, to);
    };
    base::StringWriter out;
    const base::Error err = update(settings, out);
    std::string want = c.want;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{tmp}", tmp_path}, {"{exe}", exe},
                              {"{backup}", exe + ".old"}}) {
      for (auto at = want.find(key); at != std::string::npos; at = want.find(key)) want.replace(at, key.size(), value);
    }
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(names(), c.files);
    if (!c.at_exe.empty()) {
      EXPECT_EQ(testkit::read_file(exe), c.at_exe);
    }
    if (c.restore_fails) {
      EXPECT_EQ(testkit::read_file(exe + ".old"), "old program");
    }
    EXPECT_EQ(out.str(), "Checking for updates from http://127.0.0.1:" + std::to_string(port) +
                             "...\nDownloading gorv-linux-amd64...\n");
  }

  // And with nothing made to fail, the same fixture updates.
  testkit::write_file(exe, "old program");
  base::StringWriter out;
  EXPECT_FALSE(update(UpdateSettings(), out));
  EXPECT_EQ(names(), (std::vector<std::string>{"gorv", "gorv.old"}));
  EXPECT_EQ(testkit::read_file(exe), "new program");
  EXPECT_EQ(testkit::read_file(exe + ".old"), "old program");
  EXPECT_EQ(out.str().substr(out.str().rfind("Successfully")), "Successfully updated gorv at " + exe + "!\n");
}

}  // namespace
}  // namespace gorv::cmd

namespace gorv::cmd {
namespace {

TEST_F(UpdateSwap, TheTimeLimitCoversTheBody) {
  // Half the body arrives, then the server stalls for good.
  const std::uint16_t stalling = testkit::free_port();
  testkit::write_file(tmp.file("body"), std::string(64 * 1024, 'x'));
  testkit::BackgroundProcess peer({"/usr/bin/python3", testkit::source_dir() + "/tests/cmd/gorv/update_peer.py",
                                   std::to_string(stalling), tmp.file("peer.log"), "hold", tmp.file("body"),
                                   tmp.file("never")},
                                  tmp.file("peer.out"));
  ASSERT_TRUE(testkit::wait_for_port(stalling)) << peer.log();

  UpdateSettings settings;
  settings.limit = 500ms;
  base::StringWriter out;
  const base::Error err = update(settings, out, "http://127.0.0.1:" + std::to_string(stalling));
  EXPECT_EQ(err.message(), "save update: read body: timed out after 500ms");
  EXPECT_TRUE(base::is_timeout(err));
  EXPECT_EQ(names(), (std::vector<std::string>{"gorv", "gorv.old"}));
  EXPECT_EQ(testkit::read_file(exe), "old program");
}

}  // namespace
}  // namespace gorv::cmd
