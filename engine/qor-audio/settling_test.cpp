/*
 * Checks `estimate` against a table of made-up streams. Each case bends the same 60 evenly spaced
 * reads with two functions of the read's index, one for the stamps and one for the arrivals, and
 * gives the level and loss expected back. Stamps and arrivals vary apart because a step in the
 * stamps alone must not count as lost sound.
 */
#include "qor-audio/settling.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qor::audio::settling {
namespace {

// 60 reads of 480 frames at 48 kHz, 10 ms apart on the engine clock; stream frame 0 heard at 1 s.
constexpr std::int64_t kLevel = 10'000'000;
constexpr std::int64_t kMs = 10'000;

TEST(Settling, EstimateTakesTheSettledLevelAndOnlyARealLoss) {
  struct Case {
    const char* what;
    std::function<std::int64_t(int)> stamp_off;  // how far read i's stamp lies off the first level (100-ns)
    std::function<std::int64_t(int)> late;       // how much later read i arrives than its sound (100-ns)
    bool reported;                               // read 30 reports lost sound
    std::int64_t start;                          // the recording's start
    // Expected level at the end of the reads: after a loss it is the later one, and `loss` carries
    // the level before.
    std::int64_t offset;
    std::optional<Loss> loss;
  };
  const auto none = [](int) { return std::int64_t{0}; };
  // The same 100 ms step in the stamps from read 30 is a loss when the arrivals slip with it or
  // the read reports it; with neither, only the level moves.
  const Case cases[] = {
      {"steady stamps", none, none, false, 0, kLevel, std::nullopt},
      {"one figure 2 s late", [](int i) { return i == 55 ? 2000 * kMs : 0; }, none, false, 0, kLevel, std::nullopt},
      {"one figure 2 s early", [](int i) { return i == 57 ? -2000 * kMs : 0; }, none, false, 0, kLevel, std::nullopt},
      {"figures kept once per 30 ms cycle, asked for every 10 ms", [](int i) { return (i % 3) * 10 * kMs; }, none,
       false, 0, kLevel, std::nullopt},
      {"a pile 180 ms early, drained faster than the clock", [](int i) { return i < 20 ? -(20 - i) * 9 * kMs : 0; },
       none, false, 0, kLevel, std::nullopt},
      {"100 ms lost in a pause of delivery", [](int i) { return i >= 30 ? 100 * kMs : 0; },
       [](int i) { return i >= 30 ? 100 * kMs : 0; }, false, 0, kLevel + 100 * kMs,
       Loss{kLevel, 30 * 480, 100 * kMs}},
      {"100 ms reported lost without a pause", [](int i) { return i >= 30 ? 100 * kMs : 0; }, none, true, 0,
       kLevel + 100 * kMs, Loss{kLevel, 30 * 480, 100 * kMs}},
      {"stamps 100 ms later without a pause or a word", [](int i) { return i >= 30 ? 100 * kMs : 0; }, none, false,
       0, kLevel + 100 * kMs, std::nullopt},
      {"a loss before the recording's start", [](int i) { return i >= 30 ? 100 * kMs : 0; },
       [](int i) { return i >= 30 ? 100 * kMs : 0; }, false, 2 * kLevel, kLevel + 100 * kMs, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HeldRead> reads;
    for (int i = 0; i < 60; ++i) {
      const auto frame = static_cast<std::uint64_t>(i) * 480;
      // Read 30 starts at frame 14'400, 300 ms into the stream, so it is heard at 13'000'000.
      const std::int64_t heard = kLevel + static_cast<std::int64_t>(frame) * 10'000'000 / 48'000;
      // A read comes 10 ms after its first frame is heard, the length of its 480 frames.
      reads.push_back({kLevel + c.stamp_off(i), frame, heard + 10 * kMs + c.late(i), c.reported && i == 30});
    }
    const Estimate e = estimate(reads, 48'000, c.start);
    EXPECT_EQ(e.offset, c.offset);
    // Asserted, not expected: the lines below dereference `e.loss`.
    ASSERT_EQ(e.loss.has_value(), c.loss.has_value());
    if (c.loss) {
      EXPECT_EQ(e.loss->offset_before, c.loss->offset_before);
      EXPECT_EQ(e.loss->first_frame_after, c.loss->first_frame_after);
      EXPECT_EQ(e.loss->lost, c.loss->lost);
    }
  }
}

}  // namespace
}  // namespace qor::audio::settling
