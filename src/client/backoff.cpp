#include "client/backoff.hpp"

#include <cmath>
#include <random>

namespace gorv::client {

double uniformRand() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  const double r = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  // Some standard libraries can round a draw up to exactly 1.
  return r < 1.0 ? r : std::nextafter(1.0, 0.0);
}

base::Duration Backoff::Next() {
  if (current == base::Duration::zero()) {
    current = Min;
  } else if (current > Max / 2) {  // doubling would pass Max (or overflow)
    current = Max;
  } else {
    current *= 2;
  }
  const double r = Rand ? Rand() : uniformRand();
  const double f = ((r + r) - 1) * Jitter + 1;
  const double d = static_cast<double>(current.count()) * f;
  return base::Duration(static_cast<base::Duration::rep>(d));
}

Backoff NewBackoff(base::Duration min, base::Duration max) {
  Backoff b;
  b.Min = min;
  b.Max = max;
  b.Jitter = 0.2;
  b.Rand = uniformRand;
  return b;
}

}  // namespace gorv::client
