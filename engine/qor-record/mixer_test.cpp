// The mixed-track thread at the end of a recording: it waits for the inputs still at work, and gives
// up on one that hangs.

#include "qor-record/mixer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qor-core/clock.hpp"

namespace qor::record::mixer {
namespace {

namespace mix = ::qor::audio::mix;
using namespace std::chrono_literals;

class FakeClock final : public core::clock::Clock {
 public:
  std::atomic<std::int64_t> now{1'000'000'000};
  std::int64_t now_100ns() override { return now.load(); }
  void sleep_until_100ns(std::int64_t instant) override { now = std::max(now.load(), instant); }
};

std::vector<float> live_sound(std::size_t frames) { return std::vector<float>(frames * 2, 0.25f); }

// The microphone (input 1) has delivered a second and ends at the stop; the system sound (input 0),
// its thread starved, has delivered half of that. Either it keeps at work for seconds past the stop
// and then pushes the rest, which the mix must hold as its own track does, or it hangs, and the mix
// ends soon with what it has.
TEST(MixedTrackThread, WaitsForAnInputStillAtWorkAndNotForOneThatHangs) {
  struct Case {
    const char* what;
    bool hangs;
  };
  for (const Case c : {Case{"still at work", false}, Case{"hangs", true}}) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    const mix::MixBus bus(2, clock);
    auto [tx, rx] = make_channel<WriterMsg>(1024);
    auto shared = std::make_shared<RecorderShared>();
    shared->start_gate.open(core::clock::now_100ns() - 100'000'000);
    std::thread thread(run, MixerJob{std::move(tx), "混合", bus, 0, 128, shared});

    // The starved input first: the mix thread may drain between the two pushes, and an input that has
    // never delivered is not waited for.
    bus.push(0, 0, live_sound(24'000));
    bus.push(1, 0, live_sound(48'000));
    shared->request_stop();
    bus.close(1);
    const auto stopped = std::chrono::steady_clock::now();
    if (c.hangs) {
      clock.now += mix::kInputQuietLimit + 1;
    } else {
      // Longer than a mix that waits a fixed while would: the track still says what it keeps back.
      while (std::chrono::steady_clock::now() - stopped < 6s) {
        bus.hold(0, 24'000);
        std::this_thread::sleep_for(100ms);
      }
      bus.push(0, 24'000, live_sound(24'000));
      bus.close(0);
    }
    thread.join();
    const auto waited = std::chrono::steady_clock::now() - stopped;

    std::optional<std::uint64_t> mixed_end;
    while (auto msg = rx.recv()) {
      if (const auto* end = std::get_if<TrackEnd>(&*msg)) mixed_end = end->samples;
    }
    EXPECT_EQ(mixed_end, std::optional<std::uint64_t>(48'000));
    if (c.hangs) {
      EXPECT_LT(waited, 2s);
    } else {
      EXPECT_EQ(bus.late_frames(), (std::vector<std::uint64_t>{0, 0}));
    }
  }
}

}  // namespace
}  // namespace qor::record::mixer
