#include "qor-record/shared.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

namespace qor::record {
namespace {

using namespace std::chrono_literals;

// A device thread that never learns the start would hold up the join of every stop; this only tells a
// hang from a wake-up on a busy machine.
constexpr auto kWakeBound = 10s;

// A device waits for the start; the recording is stopped before it (or after it) is set.
TEST(StartGate, AStopWakesADeviceStillWaitingForTheStart) {
  struct Case {
    const char* name;
    bool opened_first;
  };
  for (const Case c : {Case{"stopped before the start", false}, Case{"stopped after the start", true}}) {
    RecorderShared shared;
    shared.start_gate.expect_device();
    std::promise<std::int64_t> woke;
    std::thread device([&] { woke.set_value(shared.start_gate.wait_start()); });
    constexpr std::int64_t kStart = 1234;
    if (c.opened_first) shared.start_gate.open(kStart);
    shared.request_stop();
    auto answer = woke.get_future();
    const bool woken = answer.wait_for(kWakeBound) == std::future_status::ready;
    if (!woken) shared.start_gate.open(kStart);  // let the thread end before failing
    device.join();
    ASSERT_TRUE(woken) << c.name;
    ASSERT_TRUE(shared.stopped_at()) << c.name;
    // Before the start the track begins where it ends (it holds nothing); a start already set stays.
    EXPECT_EQ(answer.get(), c.opened_first ? kStart : *shared.stopped_at()) << c.name;
  }
}

}  // namespace
}  // namespace qor::record
