/*
 * Tests the output display: how IsTerminal picks terminal or plain mode, the full frames drawn in
 * terminal mode, and the one-line-per-event text of plain mode. A RecordingWriter keeps each write
 * separately, so tests can check both the number of writes and their exact bytes. outputTestAccess
 * reaches state that output does not expose. Terminal mode writes an entry sequence before its
 * first frame, and close writes a restore sequence only after such an entry. Text from outside
 * must reach the writer with its control bytes escaped.
 */
#include "client/output.hpp"

#include "base/error.hpp"
#include "client/display_testing.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>

namespace gorv::client {
namespace {

using namespace std::chrono_literals;
using namespace testing_display;

// 92 box-drawing characters, the width of the terminal rule; plain mode uses 72 dashes instead.
const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 92; ++i) r += "\u2500";
  return r;
}();

class Display : public ::testing::Test {
 protected:
  void SetUp() override { useUTC(); }
  // term selects terminal frames or plain lines; with the fixed clock and UTC, every timestamp
  // prints as 14:05:09.
  std::unique_ptr<output> make(bool term, std::string version = "v0.2.0") {
    return std::make_unique<output>(w, "http://localhost:3000", std::move(version), fixedTime, term);
  }
  RecordingWriter w;
};

// Sets or removes an environment variable for the life of the object.
class EnvVar {
 public:
  // Saves the previous value before changing it, so the destructor can restore it, or remove the
  // variable if it was unset.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was unset at construction.
  std::optional<std::string> old_;
};

// Each case sets NO_COLOR and TERM, then asks IsTerminal about a writer. A non-empty NO_COLOR or a
// TERM of exactly dumb gives false. Otherwise the answer is true only when the writer has a file
// handle that is a character device.
TEST(IsTerminal, EnvironmentFirstThenCharacterDevice) {
  const int devnull = ::open("/dev/null", O_WRONLY);  // a character device, like a console
  ASSERT_GE(devnull, 0);
  testkit::TempDir dir;
  const int file = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Duplicating and then closing yields a descriptor number that no longer refers to an open file.
  int closed = ::dup(file);
  ::close(closed);  // a handle whose status cannot be read

  base::FdWriter console(devnull), regular(file), piped(fds[1]), broken(closed);
  base::StringWriter memory;
  const struct {
    std::optional<std::string> no_color, term;
    const base::Writer* w;
    bool want;
    const char* why;
  } cases[] = {
      {std::nullopt, "xterm-256color", &console, true, "console"},
      {std::nullopt, std::nullopt, &console, true, "no TERM at all"},
      {"1", "xterm", &console, false, "NO_COLOR set"},
      {"", "xterm", &console, true, "NO_COLOR empty counts as unset"},
      {std::nullopt, "dumb", &console, false, "TERM=dumb"},
      {std::nullopt, "dumber", &console, true, "only exactly dumb"},
      {std::nullopt, "xterm", &regular, false, "regular file"},
      {std::nullopt, "xterm", &piped, false, "pipe"},
      {std::nullopt, "xterm", &memory, false, "no file handle"},
      {std::nullopt, "xterm", &broken, false, "status query fails"},
  };
  for (const auto& c : cases) {
    // The guards restore both variables at the end of each iteration, before the next case sets
    // them.
    EnvVar nc("NO_COLOR", c.no_color);
    EnvVar term("TERM", c.term);
    EXPECT_EQ(IsTerminal(*c.w), c.want) << c.why;
  }
  ::close(devnull);
  ::close(file);
  ::close(fds[0]);
  ::close(fds[1]);
}

// redraw before any set call still writes the entry sequence and then a frame with the initial
// connecting and waiting texts.
TEST_F(Display, FirstFrameBeforeAnyStateCall) {
  auto out = make(true);
  outputTestAccess::redraw(*out);
  const auto writes = w.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "\033[?1049h\033[2J\033[?25l");
  const std::string want = "\033[H"
                           "\033[1;36mgorv" + std::string(72, ' ') + "\033[0m\033[90m(Ctrl+C to quit)\033[0m\033[K\n\n"
                           "\033[90mSession Status:\033[0m   \033[1;33mconnecting...\033[0m\033[K\n"
                           "\033[90mPublic Ingress:\033[0m   \033[1;36m(waiting for assignment...)\033[0m\033[K\n"
                           "\033[90mLocal Target:\033[0m     \033[1;37mhttp://localhost:3000\033[0m\033[K\n"
                           "\033[K\n"
                           "\033[90m" + kRule + "\033[0m\033[K\n"
                           "\033[90mLive Ingress Stream (Recent 10)\033[0m\033[K\n"
                           "\033[K\n"
                           "\033[90m(waiting for incoming requests...)\033[0m\033[K\n"
                           "\033[J";
  EXPECT_EQ(writes[1], want);
  // The hint starts at index 76 of the visible title: the 4-byte name plus 72 spaces.
  EXPECT_EQ(visible(lines(want)[0]).find("(Ctrl+C to quit)"), 76u);  // column 77
}

TEST_F(Display, TerminalStateLines) {
  auto out = make(true);
  out->setConnecting("wss://tunnel.example.dev/_connect");
  ASSERT_EQ(w.writes().size(), 2u);  // entry sequence, then the frame
  EXPECT_EQ(lines(w.last())[2],
            "\033[90mSession Status:\033[0m   \033[1;33mconnecting to wss://tunnel.example.dev/_connect...\033[0m\033[K");

  out->setOnline("https://abc.tunnel.example.dev", "http://localhost:3000");
  ASSERT_EQ(w.writes().size(), 3u);  // later calls write only frames
  auto l = lines(w.last());
  EXPECT_EQ(l[2], "\033[90mSession Status:\033[0m   \033[1;32monline\033[0m\033[K");
  EXPECT_EQ(l[3], "\033[90mPublic Ingress:\033[0m   \033[1;36mhttps://abc.tunnel.example.dev\033[0m\033[K");

  // 1234500 microseconds shows as 1.235s, rounded to milliseconds.
  out->setReconnecting(base::make_error("connection to server lost"), 1234500us);
  l = lines(w.last());
  EXPECT_EQ(visible(l[2]), "Session Status:   reconnecting (connection to server lost, retry in 1.235s)");
  EXPECT_NE(l[2].find("\033[1;33mreconnecting"), std::string::npos);
  EXPECT_EQ(visible(l[3]), "Public Ingress:   https://abc.tunnel.example.dev");  // kept while away

  // Without an error only the delay is shown, and 2min prints as 2m0s.
  out->setReconnecting(base::Error(), 2min);
  EXPECT_EQ(visible(lines(w.last())[2]), "Session Status:   reconnecting (retry in 2m0s)");

  out->setOffline(base::make_error("client: subdomain taken"));
  EXPECT_EQ(lines(w.last())[2], "\033[90mSession Status:\033[0m   \033[1;31moffline (client: subdomain taken)\033[0m\033[K");
  out->setOffline(base::Error());
  EXPECT_EQ(visible(lines(w.last())[2]), "Session Status:   offline");
  // Every frame begins with \033[H and ends with \033[J, so a shorter frame leaves nothing of the
  // previous one below it.
  for (const auto& frame : w.writes()) {
    if (frame.rfind("\033[H", 0) == 0) {
      EXPECT_EQ(frame.substr(frame.size() - 3), "\033[J");
    }
  }
}

// The title is the name, a space, the notice, at least two spaces of fill and the hint; the notice
// is 40 bytes plus the version. So 1.2.10 gives 4 + 1 + 46 + 25 = 76, a 29-byte version gives 4 +
// 1 + 69 + 2 = 76, and one more byte pushes the hint to 77.
TEST_F(Display, UpdateNoticeKeepsQuitHintInColumn77) {
  const std::string v29 = "1.2.10-rc.1+build.20261215abc";
  ASSERT_EQ(v29.size(), 29u);
  const struct {
    std::string latest;
    std::size_t fill;  // 0: no notice
    std::size_t column;
  } cases[] = {
      {"1.2.10", 25, 76},
      {v29, 2, 76},
      {v29 + "x", 2, 77},  // a longer notice pushes the hint right
      {"v0.2.0", 0, 76},   // not newer
      {"v0.1.9", 0, 76},
      {"not a version", 0, 76},
  };
  for (const auto& c : cases) {
    w.clear();
    auto out = make(true);
    out->setLatestVersion(c.latest);
    EXPECT_TRUE(w.writes().empty()) << "nothing is drawn before the first frame";
    out->setConnecting("x");
    const std::string title = lines(w.last())[0];
    const std::string shown = visible(title);
    EXPECT_EQ(shown.find("(Ctrl+C to quit)"), c.column) << c.latest;
    // Versions that are equal, older or not a version at all show no notice.
    if (c.fill == 0) {
      EXPECT_EQ(shown.find("update available"), std::string::npos) << c.latest;
      continue;
    }
    const std::string notice = "(update available: " + c.latest + " - run 'gorv update')";
    EXPECT_EQ(title, "\033[H\033[1;36mgorv\033[0m \033[1;33m" + notice + "\033[0m" + std::string(c.fill, ' ') +
                         "\033[90m(Ctrl+C to quit)\033[0m\033[K")
        << c.latest;
  }

  // Once a frame is up, a new latest version redraws at once.
  w.clear();
  auto out = make(true);
  out->setConnecting("x");
  // A newer version after a frame exists causes a third write, a redraw carrying the notice.
  out->setLatestVersion("v9.0.0");
  ASSERT_EQ(w.writes().size(), 3u);
  EXPECT_NE(w.last().find("(update available: v9.0.0 - run 'gorv update')"), std::string::npos);
}

// close before any frame writes nothing. After a frame, the first close restores the screen and a
// second close writes nothing, giving three writes in all.
TEST_F(Display, CloseRestoresOnlyWhatWasTaken) {
  auto out = make(true);
  out->close();
  EXPECT_TRUE(w.writes().empty());
  out->setConnecting("x");
  out->close();
  out->close();
  auto writes = w.writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2], "\033[?25h\033[?1049l\033[0m");
  // A terminal call after close takes the alternate screen again.
  out->setOnline("https://a.example", "http://localhost:3000");
  writes = w.writes();
  // The terminal call after close writes the entry sequence and a frame again, the fourth and
  // fifth writes.
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[3], "\033[?1049h\033[2J\033[?25l");
}

// Each plain event is one timestamped line, except going online, which prints an untimestamped
// banner; setLatestVersion and close print nothing here.
TEST_F(Display, PlainLines) {
  auto out = make(false);
  out->setLatestVersion("v9.9.9");
  out->setConnecting("wss://tunnel.example.dev/_connect");
  out->setOnline("https://abc.example.dev", "http://localhost:3000");
  out->setReconnecting(base::make_error("connection to server lost"), 2min);
  // Delays are rounded to milliseconds: 500 microseconds gives 1ms and 400 gives 0s.
  out->setReconnecting(base::make_error("x"), 500us);
  out->setReconnecting(base::Error(), 400us);
  out->setOnline("https://abc.example.dev", "http://localhost:3000");
  out->setOffline(base::make_error("client: token revoked"));
  out->setOffline(base::Error());
  out->close();
  // Each | marks the end of one write, so the banner is five writes, the last ending with an empty
  // line.
  const std::string banner =
      "Session Status:   Online\n|Public Ingress:   https://abc.example.dev\n|Local Target:     http://localhost:3000\n|\n" +
      std::string(72, '-') + "\n|Live Ingress Stream (Recent 10)\n\n|";
  std::string got;
  for (const auto& s : w.writes()) got += s + "|";
  EXPECT_EQ(got, "14:05:09  connecting to wss://tunnel.example.dev/_connect\n|" + banner +
                     "14:05:09  disconnected (connection to server lost), reconnecting in 2m0s\n|"
                     "14:05:09  disconnected (x), reconnecting in 1ms\n|"
                     "14:05:09  disconnected, reconnecting in 0s\n|" +
                     banner +
                     "14:05:09  offline: client: token revoked\n|"
                     "14:05:09  offline\n|");
}

// Text from the server reaches the terminal with its control characters made visible.
TEST_F(Display, OutsideTextCannotDriveTheTerminal) {
  // shown is evil with each control byte written as a \x escape.
  const std::string evil = "https://a.example/\033]0;pwned\007\033[2J";
  const std::string shown = R"(https://a.example/\x1b]0;pwned\x07\x1b[2J)";
  for (bool term : {true, false}) {
    w.clear();
    auto out = make(term);
    out->setOnline(evil, "http://localhost:3000");
    // The error text is wrapped in another error, so escaping must reach nested messages too.
    out->setReconnecting(base::errorf("read: {}", base::make_error("\033[31mred\x9b")), 1s);
    out->setLatestVersion("v9.0.0\033[5m");
    out->setConnecting("wss://x.example");
    const std::string all = w.all();
    EXPECT_NE(all.find(shown), std::string::npos) << term;
    EXPECT_NE(all.find(R"(read: \x1b[31mred\x9b)"), std::string::npos) << term;
    EXPECT_EQ(all.find("\033]"), std::string::npos) << term;
    EXPECT_EQ(all.find("\033[31m"), std::string::npos) << term;
    EXPECT_EQ(all.find("\x9b"), std::string::npos) << term;
    if (term) {
      EXPECT_NE(all.find(R"(update available: v9.0.0\x1b[5m)"), std::string::npos);
      // Searching from index 12 skips the clear inside the entry sequence, the only one allowed.
      EXPECT_EQ(all.find("\033[2J", 12), std::string::npos) << "only the entry sequence clears";
    } else {
      // Plain mode writes no escape byte at all.
      EXPECT_EQ(all.find('\033'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace gorv::client
