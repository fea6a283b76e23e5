// libFuzzer target: arbitrary bytes from the peer fed to the receiving side of a session, mixed
// with the operations of a reader (reads, the window rule, closes, timers). Whatever arrives,
// the logic must neither crash nor break its bounds: no stream ever holds more than its window,
// and a session that has ended takes nothing more in.
#include "mux/core.hpp"
#include "mux/frame.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace gorv::mux;
using namespace gorv::mux::detail;

struct Host : CoreHost {
  std::size_t control = 0;
  int ended_calls = 0;
  Clock::time_point t{};
  std::shared_ptr<StreamState> make_stream(std::uint32_t id, std::uint32_t window) override {
    return std::make_shared<StreamState>(id, window);
  }
  void send_control(const Header&) override { ++control; }
  void ended() override { ++ended_calls; }
  Clock::time_point now() override { return t; }
  void deadline_added(Clock::time_point) override {}
  std::string remote_address() const override { return "fuzz"; }
  void log(std::string_view) override {}
};

void check(bool ok) {
  if (!ok) std::abort();
}

void check_stream(const StreamState& s, std::uint32_t max) {
  check(std::uint64_t{s.buffered()} + s.rx_pending + s.recv_window <= max);
  check(s.buf.capacity() <= 262144);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Two control bytes: role, backlog, chunking and a small window now and then.
  std::uint8_t a = data[0];
  std::uint8_t b = data[1];
  data += 2;
  size -= 2;
  Config cfg;
  cfg.accept_backlog = 1 + (a & 7);
  if ((a & 0x40) != 0) cfg.max_stream_window = 4096;
  Host host;
  Core core((a & 0x80) != 0 ? Role::kServer : Role::kClient, cfg, host);
  std::vector<std::shared_ptr<StreamState>> streams;
  std::uint8_t lent[700];
  std::uint8_t out[5000];
  std::size_t chunk = 1 + (b % 97);
  std::size_t step = 0;

  std::size_t off = 0;
  while (off < size && !core.ended()) {
    std::size_t n = std::min(chunk, size - off);
    // Ask for the payload target only when it will be filled, as the receive task does.
    std::span<std::uint8_t> target;
    if ((step & 1) != 0) target = core.payload_target();
    if (!target.empty()) {
      // The zero-copy path: "read" straight into where the payload goes.
      std::size_t k = std::min(n, target.size());
      std::memcpy(target.data(), data + off, k);
      core.payload_written(k);
      off += k;
    } else {
      std::size_t used = core.feed(data + off, n);
      check(used <= n);
      if (used < n) check(core.ended() || core.yielded());
      off += used;
    }
    ++step;
    // A reader's turn: take the new streams, read some, run the window rule, sometimes lend
    // a buffer or close.
    while (auto s = core.pop_accept()) {
      (void)core.window_update(*s);
      streams.push_back(std::move(s));
    }
    if ((step % 3) == 0 && core.open_place_free() && !core.ended()) {
      auto [s, err] = core.open_stream();
      if (!err) {
        (void)core.window_update(*s);
        streams.push_back(std::move(s));
      }
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      StreamState& s = *streams[i];
      check_stream(s, cfg.max_stream_window);
      if (s.direct_n > 0 && !s.direct_busy) s.direct_n = 0;  // the lending reader took them
      std::size_t want = (step + i * 7) % sizeof out;
      ReadStep r = core.read(s, out, want);
      check(r.n <= want);
      (void)core.window_update(s);
      if ((step + i) % 11 == 0 && s.direct == nullptr && s.direct_n == 0 && !s.direct_busy) {
        s.direct = lent;
        s.direct_cap = sizeof lent;
      } else if (!s.direct_busy && s.direct_n == 0) {
        s.direct = nullptr;
        s.direct_cap = 0;
      }
      if ((step + i) % 13 == 0) (void)core.close_stream(s);
      if (!s.direct_busy && !s.writing && core.write_error(s) == gorv::base::Error() && s.send_window > 0) {
        std::uint32_t sent = 0;
        (void)core.data_header(s, 1000, sent);
        core.data_sent(s, sent);
      }
    }
    host.t += std::chrono::seconds(30);
    core.expire(host.t);
  }
  // Bounded work: at most one control frame per header's worth of input, one end.
  check(host.control <= size / kHeaderSize + 1 + streams.size());
  check(host.ended_calls <= 1);
  if (core.ended()) {
    std::uint8_t junk[kHeaderSize] = {};
    check(core.feed(junk, sizeof junk) == 0);
    core.close_all_streams();
    check(core.num_streams() == 0);
  }
  return 0;
}
