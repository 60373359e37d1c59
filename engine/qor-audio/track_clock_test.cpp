// A track follows its device's clock and nothing else. The server's figures step when another client
// changes the sink's latency or the graph's quantum, and a figure can come back stale after a suspend;
// the sound itself goes on as it was. Driven through the real track, a minute of sound at a time: the
// stretch stays within the device's own rate and the correction's bound, and the sound stays where the
// wall clock put it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "qor-audio/device_clock.hpp"
#include "qor-audio/track.hpp"
#include "qor-audio/track_test_rig.hpp"

namespace qor::audio::track {
namespace {

using namespace test_rig;

struct StepCase {
  double ppm;             // the device's clock off the system clock
  std::int64_t step;      // 100-ns units the stamps move by, unreported, and stay
  std::int64_t at;        // stream time of the step (100-ns units)
  bool wild = false;      // one stamp only, the rest as they were
  std::int64_t pause = 0;  // from `at` on the device's sound comes this much later, stamps and reads alike
};

struct Followed {
  double worst_stretch_off = 0;  // |stretch / device rate - 1| over quarter seconds
  double worst_place_ms = 0;     // how far the track's end lay from where the wall clock puts it
  double final_place_ms = 0;     // the same at the end
  std::uint64_t silence = 0;
};

// 70 s of a device read every 10 ms with half a millisecond of stamp jitter either way; from `at` on
// the stamps are off by `step` (or, wild, only the one read at `at` is), or the device pauses for
// `pause` and goes on with every sample: what it plays after lies that much later on the wall clock.
Followed follow(const StepCase& c) {
  constexpr std::int64_t kRead = 100'000;
  constexpr std::int64_t kLength = 700'000'000;
  constexpr std::int64_t kWindow = 2'500'000;
  Rig rig;
  auto track = rig.open(device::AudioRole::System);
  EXPECT_TRUE(track.has_value());
  Followed f;
  if (!track) return f;
  const double rate = 48'000.0 * (1.0 + c.ppm * 1e-6);
  std::mt19937 rng(static_cast<unsigned>(c.ppm + 1000 + double(c.step / 10'000)));
  std::uniform_int_distribution<std::int64_t> jitter(-5'000, 5'000);
  std::vector<aac::AacFrame> out;
  std::uint64_t delivered = 0;
  std::uint64_t window_delivered = 0, window_samples = 0;
  bool wild_sent = false;
  for (std::int64_t t = kRead; t <= kLength; t += kRead) {
    rig.clock.now = static_cast<std::int64_t>(kStart) + t;
    std::int64_t played_until = t - 100'000;
    if (played_until >= c.at) played_until = std::max(c.at, played_until - c.pause);
    const auto due = static_cast<std::uint64_t>(double(played_until) * rate / 1e7);
    if (due > delivered) {
      auto heard = static_cast<std::int64_t>(double(delivered) * 1e7 / rate);
      if (heard >= c.at) heard += c.pause;
      std::int64_t off = delivered ? jitter(rng) : 0;
      if (heard >= c.at && (!c.wild || !wild_sent)) {
        off += c.step;
        wild_sent = true;
      }
      rig.state->reads.push_back({static_cast<std::uint64_t>(static_cast<std::int64_t>(kStart) + heard + off),
                                  std::vector<float>((due - delivered) * 2, 0.25f), std::nullopt, false});
      delivered = due;
    }
    EXPECT_TRUE(track->pump(false, 1.0f, out).has_value());
    out.clear();
    // Where the delivered sound ends by the wall clock, against where the track has it end.
    const bool paused = double(delivered) * 1e7 / rate >= double(c.at);
    const double truth = double(delivered) * 48'000.0 / rate + (paused ? double(c.pause) * 48'000.0 / 1e7 : 0.0);
    if (track->samples() > 0) {
      f.final_place_ms = std::fabs(double(track->samples()) - truth) / 48.0;
      f.worst_place_ms = std::max(f.worst_place_ms, f.final_place_ms);
    }
    if (t % kWindow == 0) {
      // The stretch after the first seconds, once the track follows the fitted clock; a window the
      // device paused in measures the pause.
      const bool paused_within = c.pause && t > c.at && t < c.at + c.pause + 2 * kWindow;
      if (t > 50'000'000 && !paused_within && track->samples() > window_samples) {
        const double stretch = double(delivered - window_delivered) / double(track->samples() - window_samples);
        f.worst_stretch_off = std::max(f.worst_stretch_off, std::fabs(stretch / (rate / 48'000.0) - 1.0));
      }
      window_delivered = delivered;
      window_samples = track->samples();
    }
  }
  f.silence = track->silence();
  return f;
}

TEST(AudioTrackClock, StepsAndAWildStampInTheFiguresNeitherBendNorMoveTheSound) {
  std::vector<StepCase> cases;
  for (const double ppm : {0.0, 100.0, -100.0}) {
    for (const std::int64_t step : {-3'000'000, -1'000'000, -400'000, 200'000}) {
      for (const std::int64_t at : {80'000'000, 300'000'000}) cases.push_back({ppm, step, at});
    }
    // A figure gone stale while the device slept: two seconds old, once, while the fit is still short.
    cases.push_back({ppm, -20'000'000, 80'000'000, true});
    // A graph that paused and went on with every sample, once the fit is long.
    cases.push_back({ppm, 0, 300'000'000, false, 120'000});
  }
  std::vector<Followed> results(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) threads.emplace_back([&, i] { results[i] = follow(cases[i]); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& f = results[i];
    const std::string what = c.pause ? "a pause of " + std::to_string(c.pause / 10'000)
                                     : (c.wild ? "one stamp " : "stamps ") + std::to_string(c.step / 10'000);
    const std::string row =
        std::to_string(int(c.ppm)) + " ppm, " + what + " ms at " + std::to_string(c.at / 10'000'000) + " s";
    std::printf("%s: stretch %.0f ppm off the device's rate, sound %.2f ms off its place at worst, %.2f ms at the end\n",
                row.c_str(), f.worst_stretch_off * 1e6, f.worst_place_ms, f.final_place_ms);
    SCOPED_TRACE(row);
    // The bound on the correction, and a few ppm for the rate the stamps' jitter lets the fit find. A
    // pause is taken up at the full correction, where one frame more or less in a quarter second's
    // count is another 83 ppm.
    EXPECT_LE(f.worst_stretch_off, device_clock::kLargestCorrection + (c.pause ? 1.0 / 12'000 + 20e-6 : 20e-6));
    // A pause moved the sound: the track takes it up by the correction, and ends where the sound is.
    EXPECT_LE(c.pause ? f.final_place_ms : f.worst_place_ms, 3.0);
    EXPECT_EQ(f.silence, 0u);
  }
}

}  // namespace
}  // namespace qor::audio::track
