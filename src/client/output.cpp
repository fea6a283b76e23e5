#include "client/output.hpp"

#include "client/ansi.hpp"
#include "version/version.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace gorv::client {

bool IsTerminal(const base::Writer& w) {
  if (const char* v = std::getenv("NO_COLOR"); v != nullptr && *v != '\0') return false;
  if (const char* t = std::getenv("TERM"); t != nullptr && std::string_view(t) == "dumb") return false;
  const int fd = w.native_handle();
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

std::unique_ptr<base::BackgroundWriter> consoleWriter(int fd) {
  return std::make_unique<base::BackgroundWriter>(std::make_unique<base::FdWriter>(fd));
}

output::output(base::Writer& writer, std::string local, std::string version, Clock clock, std::optional<bool> term)
    : w(writer),
      now(std::move(clock)),
      localTarget(base::escape_controls(local)),
      clientVersion(std::move(version)),
      isTerm(term) {}

bool output::isTerminal() const { return isTerm ? *isTerm : IsTerminal(w); }

std::string output::timeOfDay() const {
  return base::time_of_day(now ? now() : std::chrono::system_clock::now());
}

void output::setConnecting(std::string_view addr) {
  std::lock_guard lock(mu);
  status = "connecting";
  statusMsg = base::escape_controls(addr);
  if (isTerminal()) {
    redrawTerminalLocked();
  } else {
    (void)w.write(fmt::format("{}  connecting to {}\n", timeOfDay(), statusMsg));
  }
}

void output::setOnline(std::string_view url, std::string_view local) {
  std::lock_guard lock(mu);
  status = "online";
  statusMsg.clear();
  publicURL = base::escape_controls(url);
  localTarget = base::escape_controls(local);
  hasBanner = true;
  if (isTerminal()) {
    redrawTerminalLocked();
    return;
  }
  (void)w.write("Session Status:   Online\n");
  (void)w.write(fmt::format("Public Ingress:   {}\n", publicURL));
  (void)w.write(fmt::format("Local Target:     {}\n", localTarget));
  (void)w.write("\n" + std::string(72, '-') + "\n");
  (void)w.write("Live Ingress Stream (Recent 10)\n\n");
}

void output::setReconnecting(const base::Error& err, base::Duration delay) {
  std::lock_guard lock(mu);
  const std::string delayText = base::display_duration(delay);
  const std::string errText = base::escape_controls(err.message());
  status = "reconnecting";
  statusMsg = err ? fmt::format("{}, retry in {}", errText, delayText) : fmt::format("retry in {}", delayText);
  if (isTerminal()) {
    redrawTerminalLocked();
  } else if (err) {
    (void)w.write(fmt::format("{}  disconnected ({}), reconnecting in {}\n", timeOfDay(), errText, delayText));
  } else {
    (void)w.write(fmt::format("{}  disconnected, reconnecting in {}\n", timeOfDay(), delayText));
  }
}

void output::setOffline(const base::Error& err) {
  std::lock_guard lock(mu);
  status = "offline";
  statusMsg = base::escape_controls(err.message());
  if (isTerminal()) {
    redrawTerminalLocked();
  } else if (err) {
    (void)w.write(fmt::format("{}  offline: {}\n", timeOfDay(), statusMsg));
  } else {
    (void)w.write(fmt::format("{}  offline\n", timeOfDay()));
  }
}

void output::setLatestVersion(std::string_view version) {
  std::lock_guard lock(mu);
  latestVersion = std::string(version);
  // Before the first frame there is nothing to update; the notice shows in the next one.
  if (isTerminal() && altScreen) redrawTerminalLocked();
}

void output::close() {
  std::lock_guard lock(mu);
  if (!altScreen) return;
  (void)w.write(ansi::kRestore);
  altScreen = false;
}

void output::redrawTerminalLocked() {
  using namespace ansi;
  if (!altScreen) {
    altScreen = true;
    (void)w.write(kEnter);
  }
  std::string& f = frame;
  f.clear();
  f += kHome;

  // Title line: "(Ctrl+C to quit)" starts in column 77.
  if (!latestVersion.empty() && version::HasUpdate(clientVersion, latestVersion)) {
    const std::string notice =
        fmt::format("(update available: {} - run 'gorv update')", base::escape_controls(latestVersion));
    const std::size_t fill = notice.size() < 69 ? 71 - notice.size() : 2;
    fmt::format_to(std::back_inserter(f), "{}gorv{} {}{}{}{}{}(Ctrl+C to quit){}{}\n\n", kBoldCyan, kReset, kBoldYellow,
                   notice, kReset, std::string(fill, ' '), kGrey, kReset, kEraseLine);
  } else {
    fmt::format_to(std::back_inserter(f), "{}{}{}{}(Ctrl+C to quit){}{}\n\n", kBoldCyan, base::pad_right("gorv", 76),
                   kReset, kGrey, kReset, kEraseLine);
  }

  std::string state;
  const char* colour = kBoldYellow;
  if (status == "online") {
    state = "online";
    colour = kBoldGreen;
  } else if (status == "connecting") {
    state = statusMsg.empty() ? "connecting..." : fmt::format("connecting to {}...", statusMsg);
  } else if (status == "reconnecting") {
    state = statusMsg.empty() ? "reconnecting..." : fmt::format("reconnecting ({})", statusMsg);
  } else if (status == "offline") {
    state = statusMsg.empty() ? "offline" : fmt::format("offline ({})", statusMsg);
    colour = kBoldRed;
  } else {
    state = "connecting...";
  }
  fmt::format_to(std::back_inserter(f), "{}Session Status:{}   {}{}{}{}\n", kGrey, kReset, colour, state, kReset,
                 kEraseLine);
  fmt::format_to(std::back_inserter(f), "{}Public Ingress:{}   {}{}{}{}\n", kGrey, kReset, kBoldCyan,
                 publicURL.empty() ? std::string_view("(waiting for assignment...)") : std::string_view(publicURL),
                 kReset, kEraseLine);
  fmt::format_to(std::back_inserter(f), "{}Local Target:{}     {}{}{}{}\n", kGrey, kReset, kBoldWhite,
                 localTarget.empty() ? std::string_view("-") : std::string_view(localTarget), kReset, kEraseLine);
  f += kEraseLine;
  f += "\n";
  f += kGrey;
  for (int i = 0; i < 92; ++i) f += "\u2500";
  f += kReset;
  f += kEraseLine;
  f += "\n";
  fmt::format_to(std::back_inserter(f), "{}Live Ingress Stream (Recent 10){}{}\n", kGrey, kReset, kEraseLine);
  f += kEraseLine;
  f += "\n";
  if (requests.empty()) {
    fmt::format_to(std::back_inserter(f), "{}(waiting for incoming requests...){}{}\n", kGrey, kReset, kEraseLine);
  }
  for (const std::string& row : requests) {
    f += row;
    f += kEraseLine;
    f += "\n";
  }
  f += kEraseBelow;
  (void)w.write_snapshot(f);
}

void output::recordLocked(std::string row) {
  requests.push_front(std::move(row));
  if (requests.size() > kMaxRows) requests.resize(kMaxRows);
}

}  // namespace gorv::client
