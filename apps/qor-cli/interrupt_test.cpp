// Ctrl+C during a start that runs on its own thread: the start is called off at once, and the console
// then sleeps until the start has returned, however long that takes.

#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "qor-cli/interrupt.hpp"

namespace qor::cli {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A start stuck in a call that cannot be cut short ends a second after the signal: the thread that waits
// for it takes next to no CPU meanwhile, and the start saw itself called off.
TEST(InterruptWatch, WaitsForACalledOffStartWithoutSpinning) {
  const InterruptWatch interrupt;
  std::chrono::steady_clock::time_point signalled;
  std::thread signaller([&] {
    std::this_thread::sleep_for(100ms);
    signalled = std::chrono::steady_clock::now();
    ::kill(::getpid(), SIGINT);
  });
  // Of the thread that waits, from before the start: its wait before the signal is a few polls.
  const auto cpu_before = thread_cpu_time();
  const bool saw_call_off = interrupt.cancellable([&](std::stop_token cancel) {
    while (!cancel.stop_requested()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(1s);
    return cancel.stop_requested();
  });
  const auto cpu_used = thread_cpu_time() - cpu_before;
  const auto ended = std::chrono::steady_clock::now();
  signaller.join();
  EXPECT_TRUE(saw_call_off);
  EXPECT_TRUE(interrupt.requested());
  EXPECT_GE(ended - signalled, 1s);
  EXPECT_LT(cpu_used, 50ms);
}

}  // namespace
}  // namespace qor::cli
