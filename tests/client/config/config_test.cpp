#include "client/config/config.hpp"

#include "testkit/testkit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace gorv::client::config {
namespace {

using testkit::file_mode;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Sets or removes an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Config, DefaultPath) {
  using Opt = std::optional<std::string>;
  const struct {
    Opt xdg, home;
    std::string want;  // empty: an error
  } cases[] = {
      {"/cfg", "/users/u", "/cfg/gorv/config.yaml"},
      {"/cfg//sub/", "/users/u", "/cfg/sub/gorv/config.yaml"},
      {"rel/./a/../b", "/users/u", "rel/b/gorv/config.yaml"},
      {"../up", std::nullopt, "../up/gorv/config.yaml"},
      {"/cfg", std::nullopt, "/cfg/gorv/config.yaml"},  // no home needed
      {"", "/users/u", "/users/u/.config/gorv/config.yaml"},
      {std::nullopt, "/users/u/", "/users/u/.config/gorv/config.yaml"},
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto [path, err] = DefaultPath();
    if (c.want.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "config: $HOME is not defined");
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(path, c.want);
    }
  }
}

TEST(Config, LoadMissingEmptyAndBadFiles) {
  TempDir tmp;
  for (const std::string& missing : {tmp.file("none.yaml"), tmp.file("no/such/dir/config.yaml")}) {
    auto [f, err] = Load(missing);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(f, File{});
  }

  write_file(tmp.file("empty.yaml"), "");
  auto [empty, eerr] = Load(tmp.file("empty.yaml"));
  EXPECT_FALSE(eerr);
  EXPECT_EQ(empty, File{});

  write_file(tmp.file("dup.yaml"), "server: a\nserver: b\n");
  auto [dup, derr] = Load(tmp.file("dup.yaml"));
  EXPECT_EQ(derr.message(), "config: parse " + tmp.file("dup.yaml") + ": yaml: line 2: key \"server\" already defined at line 1");

  write_file(tmp.file("bad.yaml"), "server: [unclosed\n");
  auto [bad, berr] = Load(tmp.file("bad.yaml"));
  EXPECT_TRUE(berr.message().starts_with("config: parse " + tmp.file("bad.yaml") + ": yaml: line ")) << berr.message();

  // A directory where the file should be cannot be read; it is not a parse error.
  std::filesystem::create_directory(tmp.file("dir.yaml"));
  auto [dir, rerr] = Load(tmp.file("dir.yaml"));
  EXPECT_TRUE(rerr.message().starts_with("config: read " + tmp.file("dir.yaml") + ": ")) << rerr.message();
}

TEST(Config, SaveReplacesWholeFileAndDropsOtherKeys) {
  TempDir tmp;
  const std::string path = tmp.file("config.yaml");
  write_file(path, "server: old.example\ntoken: old\ncolor: blue\n");
  ::chmod(path.c_str(), 0644);

  auto [f, err] = Load(path);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(f, (File{"old.example", "old"}));
  f.Token = "12345";
  ASSERT_FALSE(Save(path, f));
  EXPECT_EQ(read_file(path), "server: old.example\ntoken: \"12345\"\n");
  EXPECT_EQ(file_mode(path), 0600);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.yaml"});  // no temporary file left

  auto [back, berr] = Load(path);
  ASSERT_FALSE(berr);
  EXPECT_EQ(back, (File{"old.example", "12345"}));

  ASSERT_FALSE(Save(path, File{}));
  EXPECT_EQ(read_file(path), "{}\n");
}

TEST(Config, SaveCreatesPrivateDirectoriesWhateverTheUmask) {
  TempDir tmp;
  EnvVar xdg("XDG_CONFIG_HOME", tmp.file("elsewhere"));
  const mode_t old_umask = ::umask(0277);
  const std::string path = tmp.file("a/b/config.yaml");
  const base::Error err = Save(path, File{"", "tok"});
  ::umask(old_umask);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(file_mode(tmp.file("a")), 0700);
  EXPECT_EQ(file_mode(tmp.file("a/b")), 0700);
  EXPECT_EQ(file_mode(path), 0600);
  EXPECT_EQ(read_file(path), "token: tok\n");
}

TEST(Config, SaveTightensOnlyTheProgramsOwnDirectory) {
  TempDir tmp;
  EnvVar xdg("XDG_CONFIG_HOME", tmp.file("xdg"));
  std::filesystem::create_directories(tmp.file("xdg/gorv"));
  std::filesystem::create_directories(tmp.file("shared"));
  ::chmod(tmp.file("xdg/gorv").c_str(), 0755);
  ::chmod(tmp.file("shared").c_str(), 0755);

  // A directory named by the user keeps its mode; the file is private all the same.
  ASSERT_FALSE(Save(tmp.file("shared/config.yaml"), File{"", "t"}));
  EXPECT_EQ(file_mode(tmp.file("shared")), 0755);
  EXPECT_EQ(file_mode(tmp.file("shared/config.yaml")), 0600);

  // The default directory is tightened, also when reached through another spelling.
  ASSERT_FALSE(Save(tmp.file("xdg/gorv/../gorv/other.yaml"), File{"", "t"}));
  EXPECT_EQ(file_mode(tmp.file("xdg/gorv")), 0700);
  ::chmod(tmp.file("xdg/gorv").c_str(), 0755);
  auto [def, err] = DefaultPath();
  ASSERT_FALSE(err);
  ASSERT_FALSE(Save(def, File{"", "t"}));
  EXPECT_EQ(file_mode(tmp.file("xdg/gorv")), 0700);
  EXPECT_EQ(file_mode(def), 0600);
}

TEST(Config, SaveBareFileNameLeavesCurrentDirectoryMode) {
  TempDir tmp;
  EnvVar xdg("XDG_CONFIG_HOME", tmp.file("xdg"));
  const std::string work = tmp.file("work");
  std::filesystem::create_directory(work);
  ::chmod(work.c_str(), 0755);
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(work);
  const base::Error err = Save("config.yaml", File{"s.example", ""});
  std::filesystem::current_path(old_cwd);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(read_file(work + "/config.yaml"), "server: s.example\n");
  EXPECT_EQ(file_mode(work), 0755);
  EXPECT_EQ(names_in(work), std::vector<std::string>{"config.yaml"});
}

TEST(Config, FailedSaveLeavesNothingBehind) {
  TempDir tmp;
  EnvVar xdg("XDG_CONFIG_HOME", tmp.file("xdg"));
  const std::string path = tmp.file("config.yaml");
  write_file(path, "token: keep\n");

  // Cannot be encoded.
  const base::Error enc = Save(path, File{"", "bad\xff"});
  EXPECT_TRUE(enc.message().starts_with("config: encode: ")) << enc.message();
  EXPECT_EQ(read_file(path), "token: keep\n");

  // The rename fails: a directory stands at the target path.
  std::filesystem::create_directories(tmp.file("target.yaml/inside"));
  const base::Error ren = Save(tmp.file("target.yaml"), File{"", "t"});
  EXPECT_TRUE(ren.message().starts_with("config: rename ")) << ren.message();
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"config.yaml", "target.yaml"}));
  EXPECT_EQ(names_in(tmp.file("target.yaml")), std::vector<std::string>{"inside"});

  // The directory cannot be made: a file stands in its way.
  const base::Error dir = Save(tmp.file("config.yaml/sub/config.yaml"), File{"", "t"});
  EXPECT_TRUE(dir.message().starts_with("config: mkdir " + tmp.file("config.yaml/sub") + ": ")) << dir.message();
  EXPECT_EQ(read_file(path), "token: keep\n");
}

}  // namespace
}  // namespace gorv::client::config
