// The dashboard as a person sees it: the driver draws it in a real terminal (a tmux pane), the
// pane is captured and read back, then Ctrl+C must give the shell its screen back.
// The captures are kept in <build>/test-artifacts/ for a person to look at.
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace gorv::client {
namespace {

using namespace std::chrono_literals;

// The program's path from PATH, or empty.
std::string lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  for (std::size_t i = 0; i <= dirs.size(); ++i) {
    if (i == dirs.size() || dirs[i] == ':') {
      const std::string candidate = dirs.substr(start, i - start) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = i + 1;
    }
  }
  return {};
}

class Tmux {
 public:
  Tmux() : bin_(lookPath("tmux")), socket_("gorv-test-" + std::to_string(::getpid())) {}
  ~Tmux() {
    if (!bin_.empty()) run({"kill-server"});
  }
  bool found() const { return !bin_.empty(); }

  testkit::ProcessResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), {bin_, "-L", socket_, "-f", "/dev/null"});
    return testkit::run(args, {.timeout_s = 20});
  }
  std::string out(std::vector<std::string> args) const { return run(std::move(args)).out; }
  std::string format(const std::string& f) const {
    std::string s = out({"display-message", "-p", "-t", "s", f});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  std::string bin_;
  std::string socket_;
};

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\n') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Column (0-based, in characters) at which needle starts in line, or npos.
std::size_t column(const std::string& line, const std::string& needle) {
  const std::size_t at = line.find(needle);
  if (at == std::string::npos) return at;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++chars;
  }
  return chars;
}

TEST(DashboardInTerminal, DrawnRestoredAndNotHijacked) {
  Tmux tmux;
  ASSERT_TRUE(tmux.found()) << "tmux is needed (scripts/setup installs it)";
  testkit::TempDir dir;
  const std::string ready = dir.file("ready");
  ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "s", "-x", "120", "-y", "30",
                      "env -u NO_COLOR PS1='PROMPT$ ' bash --norc --noprofile"})
                .status,
            0);
  ASSERT_TRUE(waitFor([&] { return tmux.out({"capture-pane", "-p", "-t", "s"}).find("PROMPT$") != std::string::npos; }));
  const std::string before_title = tmux.format("#{pane_title}");
  tmux.run({"send-keys", "-t", "s", "-l", testkit::program("display_driver") + " " + ready});
  tmux.run({"send-keys", "-t", "s", "Enter"});
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(ready); })) << "driver never drew its dashboard";
  ASSERT_TRUE(waitFor([&] {
    return tmux.out({"capture-pane", "-p", "-t", "s"}).find("DELETE") != std::string::npos;
  }));

  const std::string plain = tmux.out({"capture-pane", "-p", "-t", "s"});
  const std::string coloured = tmux.out({"capture-pane", "-p", "-e", "-t", "s"});
  const std::string artifacts = testkit::build_dir() + "/test-artifacts";
  std::filesystem::create_directories(artifacts);
  testkit::write_file(artifacts + "/dashboard.txt", coloured);
  testkit::write_file(artifacts + "/dashboard-plain.txt", plain);

  EXPECT_EQ(tmux.format("#{alternate_on} #{cursor_flag}"), "1 0") << "alternate screen, cursor hidden";
  const auto l = splitLines(plain);
  ASSERT_GE(l.size(), 16u) << plain;
  EXPECT_EQ(rtrim(l[0]), "gorv (update available: v0.3.0 - run 'gorv update')                         (Ctrl+C to quit)");
  EXPECT_EQ(column(l[0], "(Ctrl+C to quit)"), 76u);
  EXPECT_EQ(rtrim(l[1]), "");
  EXPECT_EQ(rtrim(l[2]), "Session Status:   online");
  EXPECT_EQ(rtrim(l[3]), "Public Ingress:   https://demo.tunnel.gorv.dev");
  EXPECT_EQ(rtrim(l[4]), "Local Target:     http://localhost:3000");
  std::string rule;
  for (int i = 0; i < 92; ++i) rule += "\u2500";
  EXPECT_EQ(rtrim(l[6]), rule);
  EXPECT_EQ(rtrim(l[7]), "Live Ingress Stream (Recent 10)");
  EXPECT_EQ(rtrim(l[9]), "14:05:09  local service localhost:3000 unreachable: dial tcp 127.0.0.1:3000: connection refused");
  EXPECT_EQ(rtrim(l[10]), "14:05:09  stream  -" + std::string(49, ' ') + " -" + std::string(15, ' ') + " 2m0s");
  EXPECT_EQ(rtrim(l[11]), "14:05:09  GET     " + std::string(R"(/\x1b]0;pwned\x07\x1b[2J)") + std::string(26, ' ') +
                              " 200 OK           3ms");
  EXPECT_EQ(rtrim(l[12]), "14:05:09  DELETE  /api/items/7" + std::string(38, ' ') + " 500 Internal Server Error 1.235s");
  EXPECT_EQ(rtrim(l[13]), "14:05:09  POST    /api/items" + std::string(40, ' ') + " 201 Created      48ms");
  EXPECT_EQ(rtrim(l[14]), "14:05:09  GET     /api/items?page=2" + std::string(33, ' ') + " 404 Not Found    12ms");
  for (std::size_t i = 15; i < l.size(); ++i) EXPECT_EQ(rtrim(l[i]), "") << "line " << i;

  // Colours as the terminal holds them (tmux writes each attribute as its own sequence and does
  // not repeat one that carries over from the line before).
  for (const char* want : {"\033[1m\033[36mgorv", "\033[1m\033[33m(update available", "\033[1m\033[32monline",
                           "\033[1m\033[36mhttps://demo", "\033[1m\033[37mhttp://localhost:3000", "\033[90m(Ctrl+C to quit)", "\033[90mstream",
                           "\033[1m\033[32mGET", "\033[1m\033[34mPOST", "\033[1m\033[31mDELETE", "\033[1m\033[33m404 Not Found",
                           "\033[1m\033[32m201 Created", "\033[1m\033[31m500 Internal", "\033[1m\033[33mlocal service",
                           "\033[90m14:05:09"}) {
    EXPECT_NE(coloured.find(want), std::string::npos) << testkit::build_dir() << "/test-artifacts/dashboard.txt lacks "
                                                      << std::string(want + 1);
  }
  // The request path tried to retitle the terminal; it must not have.
  EXPECT_EQ(tmux.format("#{pane_title}"), before_title);

  // Ctrl+C: the driver gives the terminal back and the shell's own screen returns.
  tmux.run({"send-keys", "-t", "s", "C-c"});
  ASSERT_TRUE(waitFor([&] { return tmux.format("#{alternate_on} #{cursor_flag}") == "0 1"; }));
  ASSERT_TRUE(waitFor([&] {
    auto after = splitLines(tmux.out({"capture-pane", "-p", "-t", "s"}));
    while (!after.empty() && rtrim(after.back()).empty()) after.pop_back();
    return after.size() > 1 && rtrim(after.back()) == "PROMPT$";
  })) << tmux.out({"capture-pane", "-p", "-t", "s"});
  const std::string after = tmux.out({"capture-pane", "-p", "-e", "-t", "s"});
  testkit::write_file(artifacts + "/dashboard-after-close.txt", after);
  EXPECT_EQ(after.find("Session Status"), std::string::npos);
  EXPECT_NE(after.find("display_driver"), std::string::npos) << "the command line typed before is back";
}

}  // namespace
}  // namespace gorv::client
