#include "qor-audio/lead_watch.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qor::audio::lead_watch {
namespace {

// A stream read every 10 ms (480 frames at 48 kHz): its stamps lie `step(i) + lost(i)` frames past
// the track position, and it arrives `lost(i)` frames later than its sound would.
TEST(LeadWatch, TellsSoundLostFromFiguresThatStepped) {
  struct Case {
    const char* what;
    std::function<std::int64_t(int)> lost;
    std::function<std::int64_t(int)> step;
    std::optional<std::int64_t> first;  // the loss the first read to tell one says
  };
  const auto from_20 = [](std::int64_t frames) { return [=](int i) { return i >= 20 ? frames : std::int64_t{0}; }; };
  const auto none = [](int) { return std::int64_t{0}; };
  const Case cases[] = {
      {"100 ms lost", from_20(4800), none, 4800},
      {"figures 110 ms later, the sound arriving as before", none, from_20(5280), std::nullopt},
      {"figures 110 ms earlier", none, from_20(-5280), std::nullopt},
      {"figures 95 ms later for 200 ms only", none, [](int i) { return i >= 20 && i < 40 ? 4560 : 0; }, std::nullopt},
      {"25 ms later for good: jitter", none, from_20(1200), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LeadWatch watch(48'000);
    std::optional<std::int64_t> told;
    for (int i = 0; i < 120 && !told; ++i) {
      const std::int64_t heard = std::int64_t{i} * 100'000;
      const std::int64_t at = heard + 100'000 + c.lost(i) * 10'000'000 / 48'000;
      // The track's end, this read on it, lies where the stream's own count puts it.
      const std::int64_t lag = at - heard - 100'000;
      watch.arrived(at, lag);
      told = watch.lost(heard + (c.step(i) + c.lost(i)) * 10'000'000 / 48'000, at, c.step(i) + c.lost(i));
    }
    EXPECT_EQ(told, c.first);
  }
}

TEST(LeadWatch, AJumpIsBehindOnlyWhenTheReadCameThatMuchLater) {
  LeadWatch watch(48'000);
  EXPECT_TRUE(watch.arrived_behind(0, 14'400));  // nothing to measure against
  watch.arrived(0, 200'000);
  watch.arrived(100'000, 250'000);
  EXPECT_FALSE(watch.arrived_behind(300'000, 14'400));            // 10 ms later, 300 ms jump
  EXPECT_TRUE(watch.arrived_behind(200'000 + 3'000'000, 14'400));  // 300 ms later
}

}  // namespace
}  // namespace qor::audio::lead_watch
