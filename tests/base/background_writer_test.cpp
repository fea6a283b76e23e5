#include "base/background_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace gorv::base {
namespace {

using namespace std::chrono_literals;

// A pipe whose buffer is already full: every further write to it blocks until someone reads.
struct FullPipe {
  int rd = -1, wr = -1;
  std::size_t prefill = 0;
  FullPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    rd = fds[0], wr = fds[1];
    const int flags = ::fcntl(wr, F_GETFL);
    ::fcntl(wr, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'p');
    for (;;) {
      const ssize_t n = ::write(wr, chunk.data(), chunk.size());
      if (n <= 0) break;
      prefill += static_cast<std::size_t>(n);
    }
    while (::write(wr, "p", 1) == 1) ++prefill;
    ::fcntl(wr, F_SETFL, flags);
  }
  // Reads until n bytes have arrived (or the writer closed).
  std::string read_n(std::size_t n) const {
    std::string out;
    char buf[8192];
    while (out.size() < n) {
      const ssize_t got = ::read(rd, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
};

TEST(BackgroundWriter, KeepsOrderAndFlushes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    BackgroundWriter w(std::make_unique<FdWriter>(fds[1]));
    EXPECT_EQ(w.native_handle(), fds[1]);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(w.write(fmt::format("line {}\n", i)));
    EXPECT_TRUE(w.flush(10s));
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  std::string want;
  for (int i = 0; i < 100; ++i) want += fmt::format("line {}\n", i);
  EXPECT_EQ(got, want);
}

// The caller never waits for a blocked output: plain writes beyond the bound are dropped and
// counted in a note, a newer snapshot replaces a queued one, and everything kept comes out in
// order once the reader catches up.
TEST(BackgroundWriter, BlockedOutputNeverBlocksTheCaller) {
  FullPipe pipe;
  ASSERT_GT(pipe.prefill, 0u);
  BackgroundWriter::Options opts;
  opts.max_queued_bytes = 56;
  opts.close_timeout = 100ms;
  auto w = std::make_unique<BackgroundWriter>(std::make_unique<FdWriter>(pipe.wr), opts);

  // The thread takes this one and blocks in it; nothing queued after it can go out yet.
  EXPECT_FALSE(w->write("first\n"));
  EXPECT_FALSE(w->write_snapshot("[screen 1]"));
  EXPECT_FALSE(w->write_snapshot("[screen 2]"));
  int dropped = 0;
  for (int i = 0; i < 20; ++i) {
    if (w->write(fmt::format("line {:03}\n", i))) ++dropped;  // 10 bytes each
  }
  EXPECT_EQ(dropped, 15);  // 56 bytes hold "first\n" (queued or in flight) and five lines
  EXPECT_EQ(w->dropped(), 15u);
  EXPECT_FALSE(w->flush(20ms));  // still blocked

  const std::string want = "first\n[screen 2]line 000\nline 001\nline 002\nline 003\nline 004\n[... 15 lines dropped]\n";
  std::string got;
  std::thread reader([&] { got = pipe.read_n(pipe.prefill + want.size()); });
  EXPECT_TRUE(w->flush(10s));
  reader.join();
  EXPECT_EQ(got.substr(pipe.prefill), want);

  // Caught up: writes go out again.
  EXPECT_FALSE(w->write("after\n"));
  EXPECT_TRUE(w->flush(10s));
  EXPECT_EQ(pipe.read_n(6), "after\n");

  // Destruction with the output blocked again gives up after close_timeout instead of hanging.
  FullPipe again;
  auto stuck = std::make_unique<BackgroundWriter>(std::make_unique<FdWriter>(again.wr), opts);
  EXPECT_FALSE(stuck->write("never read\n"));
  stuck.reset();
  w.reset();
  ::close(pipe.rd);
  ::close(pipe.wr);
}

}  // namespace
}  // namespace gorv::base
