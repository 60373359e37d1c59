#include "qor-audio/device_clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace qor::audio::device_clock {
namespace {

constexpr std::uint32_t kRate = 48'000;

// Feeds `seconds` of 10 ms reads from `from` (seconds into the stream), the device running at
// `ppm` off the system clock, each stamp `offset` (100-ns units) off the truth and each read coming
// 2 ms after its sound, `late` more.
void feed(DeviceClock& clock, double from, double seconds, double ppm, std::int64_t offset = 0,
          std::int64_t late = 0) {
  const double rate = kRate * (1.0 + ppm * 1e-6);
  for (double t = from; t < from + seconds; t += 0.01) {
    const auto heard = static_cast<std::int64_t>(t * 1e7);
    clock.add(static_cast<std::uint64_t>(t * rate), heard + offset, heard + 20'000 + late);
  }
}

// A card's rate is learned once, then moves only as a crystal's does: stamps that say it changed by
// 500 ppm at once move it by no more than the slew allows; stamps no card could give leave it alone.
TEST(DeviceClock, RateIsLearnedThenMovesOnlyAsACrystalDoes) {
  DeviceClock clock(kRate);
  feed(clock, 0, 40, 100);
  EXPECT_NEAR(clock.ratio(), 1.0001, 2e-6);
  feed(clock, 40, 60, 600);
  EXPECT_LE(clock.ratio() - 1.0001, kRateSlewPerSecond * 60 + 1e-7);
  EXPECT_GT(clock.ratio(), 1.0001 + kRateSlewPerSecond * 30);

  // Learned from the first seconds, a card a thousand ppm off included; stamps that ramp after that
  // (figures that change slowly) are no change of the card's rate.
  for (const double ppm : {-1000.0, 650.0}) {
    DeviceClock early(kRate);
    feed(early, 0, 2, ppm);
    EXPECT_NEAR(early.ratio(), 1.0 + ppm * 1e-6, 20e-6);
    feed(early, 2, 6, ppm);
    EXPECT_NEAR(early.ratio(), 1.0 + ppm * 1e-6, 2e-6);
    feed(early, 8, 20, ppm - 2000);
    EXPECT_NEAR(early.ratio(), 1.0 + ppm * 1e-6, kRateSlewPerSecond * 20 + 2e-6);
  }

  DeviceClock wild(kRate);
  feed(wild, 0, 20, 5000);
  EXPECT_EQ(wild.ratio(), 1.0);
}

// A step in the figures leaves the line where the sound is, across a restart after lost sound too.
TEST(DeviceClock, AStepInTheStampsLeavesTheLineWhereTheSoundIs) {
  DeviceClock clock(kRate);
  feed(clock, 0, 10, 0);
  feed(clock, 10, 10, 0, -1'000'000);
  const auto at = clock.time_of(static_cast<std::uint64_t>(19.0 * kRate));
  ASSERT_TRUE(at.has_value());
  EXPECT_NEAR(*at, 19.0e7, 2'000);
  // Lost sound leaves the figures where they were: the level the stamps stepped to outlives the
  // restart, and no one stamp after it, however far off, sets a new one.
  clock.restart();
  EXPECT_FALSE(clock.time_of(0).has_value());
  clock.add(static_cast<std::uint64_t>(20.0 * kRate), 20 * 10'000'000 - 1'000'000 - 20'000'000, 20 * 10'000'000);
  feed(clock, 20.01, 5, 0, -1'000'000);
  const auto after = clock.time_of(static_cast<std::uint64_t>(24.0 * kRate));
  ASSERT_TRUE(after.has_value());
  EXPECT_NEAR(*after, 24.0e7, 2'000);
}

// Stamps that step while the reads come as much later (a graph that paused and went on with every
// sample) moved the sound: the line moves with them, and the rate stays. Reads that moved by
// another amount (fragments that changed with another client's latency) leave it where it was.
TEST(DeviceClock, AStepTheArrivalsShowTooMovesTheLine) {
  struct Case {
    std::int64_t stamps;  // the step in the stamps
    std::int64_t reads;   // how much later the reads came
    std::int64_t line;    // how far the line moves
  };
  for (const Case& c : {Case{100'000, 100'000, 100'000},
                        Case{300'000, 280'000, 300'000}, Case{30'000, 25'000, 30'000},
                        // Sound never comes sooner than it was played: reads that did were held back.
                        Case{-60'000, -60'000, 0},
                        Case{300'000, 100'000, 0}, Case{-30'000, -80'000, 0},
                        Case{100'000, -100'000, 0}, Case{100'000, 5'000, 0}}) {
    SCOPED_TRACE(std::to_string(c.stamps) + " in the stamps, " + std::to_string(c.reads) + " in the reads");
    DeviceClock clock(kRate);
    feed(clock, 0, 30, 50);
    feed(clock, 30, 10, 50, c.stamps, c.reads);
    const auto at = clock.time_of(static_cast<std::uint64_t>(39.0 * kRate * (1 + 50e-6)));
    ASSERT_TRUE(at.has_value());
    EXPECT_NEAR(*at, 39.0e7 + double(c.line), 2'000);
    EXPECT_NEAR(clock.ratio(), 1.00005, 2e-6);
  }
}

TEST(DeviceClock, StretchKeepsItsBounds) {
  struct Case {
    double ratio, ahead, stretch;
  };
  const Case cases[] = {
      {1.0001, 0.0, 1.0001},
      {1.0, 0.001, 1.0005},                            // a millisecond ahead: taken back over two seconds
      {1.0, 1.0, 1.0 + kLargestCorrection},            // far ahead: no faster than the correction's bound
      {1.0, -1.0, 1.0 - kLargestCorrection},
      {1.0 + kLargestDrift, 1.0, 1.0 + kLargestStretch},  // the whole stretch stays within its own bound
  };
  for (const auto& c : cases) EXPECT_NEAR(stretch(c.ratio, c.ahead), c.stretch, 1e-9) << c.ratio << " " << c.ahead;
}

}  // namespace
}  // namespace qor::audio::device_clock
