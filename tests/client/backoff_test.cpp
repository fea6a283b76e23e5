// Retry delays and the fatal-error rules.
#include "client/backoff.hpp"
#include "client/errors.hpp"
#include "protocol/message.hpp"
#include "transport/errors.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace gorv::client {
namespace {

using namespace std::chrono_literals;
using base::Duration;

std::vector<Duration> draws(Backoff& b, int n) {
  std::vector<Duration> out;
  for (int i = 0; i < n; ++i) out.push_back(b.Next());
  return out;
}

TEST(Backoff, BaseDelaysDoubleUpToMaxWithTheDrawnSpread) {
  struct Case {
    const char* name;
    Duration min, max;
    double r;
    std::vector<Duration> want;
  };
  const std::vector<Case> cases = {
      {"middle draw gives the bases", 1s, 30s, 0.5, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"lowest draw gives 0.8 of the base", 1s, 30s, 0.0, {800ms, 1600ms, 3200ms}},
      {"min above max: first from min, then max", 10s, 4s, 0.5, {10s, 4s, 4s}},
      {"max not a doubling of min", 3s, 10s, 0.5, {3s, 6s, 10s, 10s}},
  };
  for (const auto& c : cases) {
    Backoff b = NewBackoff(c.min, c.max);
    b.Rand = [r = c.r] { return r; };
    EXPECT_EQ(draws(b, static_cast<int>(c.want.size())), c.want) << c.name;
  }
}

TEST(Backoff, ResetStartsFromMinAgainAndATopDrawStaysBelowTheUpperBound) {
  Backoff b = NewBackoff(1s, 30s);
  b.Rand = [] { return 0.5; };
  draws(b, 4);
  EXPECT_EQ(b.current, 8s);
  b.current = Duration::zero();
  EXPECT_EQ(b.Next(), 1s);

  b.current = Duration::zero();
  b.Rand = [] { return std::nextafter(1.0, 0.0); };
  const Duration d = b.Next();
  EXPECT_GT(d, 1199ms);
  EXPECT_LE(d, 1200ms);
}

TEST(Backoff, PlatformDrawsStayWithinTwentyPercentOfTheBase) {
  Backoff b = NewBackoff(1s, 30s);
  EXPECT_DOUBLE_EQ(b.Jitter, 0.2);
  ASSERT_TRUE(b.Rand);
  const Duration first = b.Next();
  EXPECT_GE(first, 800ms);
  EXPECT_LE(first, 1200ms);
  bool varied = false;
  Duration base = 1s;
  for (int i = 0; i < 200; ++i) {
    const Duration d = b.Next();
    base = std::min<Duration>(base * 2, 30s);
    EXPECT_LE(b.current, 30s);
    EXPECT_GE(d, base * 8 / 10);
    EXPECT_LE(d, base * 12 / 10);
    if (d != base) varied = true;
  }
  EXPECT_TRUE(varied) << "the platform generator never moved a delay off its base";
}

TEST(IsFatal, RefusedTokenAndServerRefusalCodes) {
  const auto refusal = [](const char* code) { return base::make_typed<protocol::Error>(code, "refused"); };
  struct Case {
    const char* name;
    base::Error err;
    bool before_online, after_online;
  };
  const std::vector<Case> cases = {
      {"unauthorized", transport::ErrUnauthorized, true, true},
      {"unauthorized wrapped", base::errorf("dial: {}", transport::ErrUnauthorized), true, true},
      {"forbidden", refusal("forbidden"), true, true},
      {"client_deprecated", refusal("client_deprecated"), true, true},
      {"invalid_subdomain", refusal("invalid_subdomain"), true, true},
      {"unsupported_version", refusal("unsupported_version"), true, true},
      {"tunnel_limit", refusal("tunnel_limit"), true, false},
      {"subdomain_taken", refusal("subdomain_taken"), true, false},
      {"subdomain_taken wrapped", base::errorf("register: {}", refusal("subdomain_taken")), true, false},
      {"other code", refusal("server_error"), false, false},
      {"code compared exactly", refusal("Forbidden"), false, false},
      {"server lost", errServerLost, false, false},
      {"status error", base::make_typed<transport::StatusError>(403), false, false},
      {"network", base::make_error("connect: connection refused"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFatal(c.err, false), c.before_online) << c.name;
    EXPECT_EQ(IsFatal(c.err, true), c.after_online) << c.name;
  }
}

}  // namespace
}  // namespace gorv::client
