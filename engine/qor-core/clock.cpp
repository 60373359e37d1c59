/*
 * Reads CLOCK_MONOTONIC in nanoseconds and scales it to 100-ns ticks, behind both free functions
 * and the Clock interface, so an instant computed from now_100ns can go straight to
 * sleep_until_100ns.
 */
#include "qor-core/clock.hpp"

#include <cstdlib>
#include <ctime>
#include <thread>
#include <chrono>
#include <cerrno>

namespace qor::core::clock {

Result<std::int64_t> counter_frequency() { return 1'000'000'000; }

std::int64_t counter_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t mul_div(std::int64_t value, std::int64_t multiplier, std::int64_t divisor) {
  if (divisor == 0) std::abort();
  __extension__ typedef __int128 i128;
  // Nanoseconds times 10,000,000 leaves the 64-bit range once the counter passes about 922 s, so
  // the product is formed in 128 bits before dividing.
  const i128 product = static_cast<i128>(value) * multiplier;
  return static_cast<std::int64_t>(product / divisor);
}

std::int64_t now_100ns() { return mul_div(counter_now(), kTicksPerSecond, 1'000'000'000); }

namespace {
class SystemClock final : public Clock {
 public:
  std::int64_t now_100ns() override { return clock::now_100ns(); }
  void sleep_until_100ns(std::int64_t instant) override {
    const std::int64_t ns = instant * 100;
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // The deadline is absolute: a sleep cut short by a signal resumes with the same ts.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
};
}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace qor::core::clock
