// The dashboard as a person sees it: the driver draws it in a real terminal (a tmux pane), the
// pane is captured and read back, then Ctrl+C must give the shell its screen back.
// The captures are kept in <build>/test-artifacts/ for a person to look at.
#include "testkit/testkit.hpp"
#include "testkit/tmux.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace gorv::client {
namespace {

using namespace std::chrono_literals;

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
  ASSERT_TRUE(testkit::Tmux::available()) << "tmux is needed (scripts/setup installs it)";
  testkit::Tmux tmux("dashboard");
  testkit::TempDir dir;
  const std::string ready = dir.file("ready");
  ASSERT_TRUE(tmux.start(120, 30, "env -u NO_COLOR PS1='PROMPT$ ' bash --norc --noprofile"));
  ASSERT_TRUE(testkit::wait_until([&] { return tmux.capture().find("PROMPT$") != std::string::npos; }));
  const std::string before_title = tmux.format("#{pane_title}");
  tmux.type(testkit::program("display_driver") + " " + ready);
  ASSERT_TRUE(testkit::wait_until([&] { return std::filesystem::exists(ready); })) << "driver never drew its dashboard";
  ASSERT_TRUE(testkit::wait_until([&] {
    return tmux.capture().find("DELETE") != std::string::npos;
  }));

  const std::string plain = tmux.capture();
  const std::string coloured = tmux.capture(true);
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
  ASSERT_TRUE(testkit::wait_until([&] { return tmux.format("#{alternate_on} #{cursor_flag}") == "0 1"; }));
  ASSERT_TRUE(testkit::wait_until([&] {
    auto after = splitLines(tmux.capture());
    while (!after.empty() && rtrim(after.back()).empty()) after.pop_back();
    return after.size() > 1 && rtrim(after.back()) == "PROMPT$";
  })) << tmux.capture();
  const std::string after = tmux.capture(true);
  testkit::write_file(artifacts + "/dashboard-after-close.txt", after);
  EXPECT_EQ(after.find("Session Status"), std::string::npos);
  EXPECT_NE(after.find("display_driver"), std::string::npos) << "the command line typed before is back";
}

}  // namespace
}  // namespace gorv::client
