// The gorv program as a user runs it, with its configuration directory in a temporary folder.
#include "buildinfo/buildinfo.hpp"
#include "cmd/gorv/run.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace gorv::cmd {
namespace {

using testkit::file_mode;
using testkit::read_file;
using testkit::write_file;

class Program : public ::testing::Test {
 protected:
  testkit::TempDir home;
  std::string xdg = home.file("xdg");
  std::string default_path = xdg + "/gorv/config.yaml";

  testkit::ProcessResult gorv(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), testkit::program("gorv"));
    testkit::ProcessOptions opts;
    opts.env = {{"HOME", home.path()},
                {"XDG_CONFIG_HOME", xdg},
                {"GORV_TOKEN", std::nullopt},
                {"GORV_SERVER", std::nullopt}};
    for (auto& [k, v] : env) opts.env[k] = v;
    opts.cwd = home.path();
    opts.timeout_s = 30;
    return testkit::run(args, opts);
  }

  std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Program, VersionHelpAndUnknownCommands) {
  auto r = gorv({"version", "--whatever"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "gorv " + std::string(buildinfo::StampedVersion()) + "\n");
  EXPECT_EQ(r.err, "");

  r = gorv({"help", "more"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usageText());
  EXPECT_EQ(r.err, "");

  r = gorv({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, usageText());

  r = gorv({"-help"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "gorv: unknown command \"-help\"\n\n" + usageText());

  r = gorv({"http", "3000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "gorv: no token: run 'gorv login <token>' or set GORV_TOKEN\n");
}

TEST_F(Program, LoginToTheDefaultFile) {
  auto r = gorv({"login", "tok_ABC-123"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "token saved to " + default_path + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(default_path), "token: tok_ABC-123\n");
  EXPECT_EQ(file_mode(xdg + "/gorv"), 0700);
  EXPECT_EQ(file_mode(default_path), 0600);

  // The server flag before or after the token; later logins keep the stored server.
  r = gorv({"login", "--server", "other.test", "t2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(default_path), "server: other.test\ntoken: t2\n");
  r = gorv({"login", "t3", "--server=example.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(default_path), "server: example.test\ntoken: t3\n");
  r = gorv({"login", "t4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(default_path), "server: example.test\ntoken: t4\n");

  // A token of digits only stays text; an empty token removes the stored one.
  r = gorv({"login", "12345"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(default_path), "server: example.test\ntoken: \"12345\"\n");
  r = gorv({"login", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "token saved to " + default_path + "\n");
  EXPECT_EQ(read_file(default_path), "server: example.test\n");

  // The program's own directory is made private again even when someone opened it up.
  ::chmod((xdg + "/gorv").c_str(), 0755);
  ::chmod(default_path.c_str(), 0644);
  r = gorv({"login", "t5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_mode(xdg + "/gorv"), 0700);
  EXPECT_EQ(file_mode(default_path), 0600);
  EXPECT_EQ(names_in(xdg + "/gorv"), std::vector<std::string>{"config.yaml"});

  // Without XDG_CONFIG_HOME the file lives under the home directory; with neither, no file.
  r = gorv({"login", "t6"}, {{"XDG_CONFIG_HOME", ""}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(home.file(".config/gorv/config.yaml")), "token: t6\n");
  r = gorv({"login", "t7"}, {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "gorv: config: $HOME is not defined\n");
}

TEST_F(Program, LoginWithConfigFlagKeepsTheDirectoryMode) {
  const std::string dir = home.file("shared");
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  auto r = gorv({"login", "--config", dir + "/gorv.yaml", "tok"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "token saved to " + dir + "/gorv.yaml\n");
  EXPECT_EQ(read_file(dir + "/gorv.yaml"), "token: tok\n");
  EXPECT_EQ(file_mode(dir), 0755);
  EXPECT_EQ(file_mode(dir + "/gorv.yaml"), 0600);

  // A bare file name writes into the current directory and leaves its mode alone.
  ::chmod(home.path().c_str(), 0755);
  r = gorv({"login", "tok", "--config", "here.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "token saved to here.yaml\n");
  EXPECT_EQ(read_file(home.file("here.yaml")), "token: tok\n");
  EXPECT_EQ(file_mode(home.path()), 0755);
  EXPECT_EQ(file_mode(xdg), -1) << "the default location is not touched";
}

TEST_F(Program, TokenThatLooksLikeAFlag) {
  auto r = gorv({"login", "-abc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -abc\nUsage of gorv login:\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\ngorv: flag provided but not defined: -abc\n")) << r.err;
  EXPECT_EQ(file_mode(xdg), -1);

  r = gorv({"login", "--", "-abc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(default_path), "token: -abc\n");
}

TEST_F(Program, UnparsableFileIsLeftAlone) {
  const std::string path = home.file("config.yaml");
  const struct {
    std::string content, reason;
  } cases[] = {
      {"server: [oops\n", "yaml: line "},
      {"token: a\ntoken: b\n", "yaml: line 2: key \"token\" already defined at line 1"},
      {"server:\n  - a\n  - b\n", "yaml: line 2: server must be a text, not a sequence"},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    ::chmod(path.c_str(), 0644);
    auto r = gorv({"login", "--config", path, "new-token"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("gorv: config: parse " + path + ": " + c.reason)) << r.err;
    EXPECT_EQ(read_file(path), c.content);
    EXPECT_EQ(file_mode(path), 0644);
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"config.yaml"});
  }
}

}  // namespace
}  // namespace gorv::cmd
