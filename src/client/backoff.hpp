// The delay between tunnel sessions: exponential growth from Min to Max with a random spread,
// reset after every session that came online.
#pragma once

#include "base/text.hpp"

#include <functional>

namespace gorv::client {

struct Backoff {
  base::Duration Min{};
  base::Duration Max{};
  // Relative spread of a delay around its base: 0.2 gives 0.8 to 1.2 times the base.
  double Jitter = 0;
  // The last base delay; zero means reset.
  base::Duration current{};
  // Uniform in [0, 1); when empty, a process-wide generator is used.
  std::function<double()> Rand;

  // The next delay. The base starts at Min (not capped), then doubles up to Max; the delay is
  // base * ((2r - 1) * Jitter + 1), truncated to whole nanoseconds.
  base::Duration Next();
};

// A reset Backoff with Jitter 0.2 and the process-wide uniform generator.
Backoff NewBackoff(base::Duration min, base::Duration max);

// A uniform draw from [0, 1) from a generator seeded once per thread.
double uniformRand();

}  // namespace gorv::client
