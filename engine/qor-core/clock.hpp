#pragma once
// The engine's 100-ns time base, read from CLOCK_MONOTONIC (counter frequency 1e9 per second).

#include <cstdint>

#include "qor-core/errors.hpp"

namespace qor::core::clock {

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;  // 100-ns units

// Counts per second of `counter_now` (always 1,000,000,000 here).
Result<std::int64_t> counter_frequency();
// The raw monotonic counter in nanoseconds.
std::int64_t counter_now();
// value × multiplier ÷ divisor, exact in 128 bits, truncated toward zero; divisor 0 aborts.
std::int64_t mul_div(std::int64_t value, std::int64_t multiplier, std::int64_t divisor);
// Monotonic now in 100-ns units.
std::int64_t now_100ns();

// An injectable source of "now" in 100-ns units, for code whose pacing is tested without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_100ns() = 0;
  // Sleeps until the given instant (tests advance their fake instead).
  virtual void sleep_until_100ns(std::int64_t instant) = 0;
};

// The real monotonic clock.
Clock& system_clock();

}  // namespace qor::core::clock
