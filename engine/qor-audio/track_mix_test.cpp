// Device tracks feeding one mix bus, drained as the mixed-track thread drains it.

#include <gtest/gtest.h>

#include <vector>

#include "qor-audio/track.hpp"
#include "qor-audio/track_test_rig.hpp"

namespace qor::audio::track {
namespace {

using namespace test_rig;

constexpr std::uint64_t kAllowance = 28'800;  // the mixed-track thread's 600 ms while recording
constexpr std::int64_t kStep = 200'000;        // 20 ms between pumps and drains

// Collects the mix as the mixed-track thread would: one gap-free run from frame 0.
struct MixOut {
  std::vector<float> samples;
  bool contiguous = true;
  void take(const mix::MixBus& bus, std::uint64_t allowance) {
    while (auto block = bus.drain(allowance)) {
      contiguous = contiguous && block->start_frame == samples.size() / 2;
      samples.insert(samples.end(), block->samples.begin(), block->samples.end());
    }
  }
};

// System sound on input 0 and the microphone on input 1 of one bus, as a recording with a mixed track
// has them.
// The system track may be given the recording's stop instant.
struct MixedPair {
  explicit MixedPair(std::function<std::optional<std::int64_t>()> system_stop = {}) {
    system.stop_instant = std::move(system_stop);
    sys_track = system.open(device::AudioRole::System, bus, 0);
    mic_track = mic.open(device::AudioRole::Mic, bus, 1);
  }
  bool ok() const { return sys_track.has_value() && mic_track.has_value(); }
  mix::MixBus bus{2};
  Rig system, mic;
  Result<AudioTrack> sys_track = core::fail(EngineError::other("not opened"));
  Result<AudioTrack> mic_track = core::fail(EngineError::other("not opened"));
};

// A muted microphone delivers steadily while the system sound comes late, in one block (a server
// that renders in blocks, a starved thread): the muted silence must not run the mix past the system
// sound, which then belongs in the mix as much as in its own track.
TEST(TracksIntoTheMix, MutedMicrophoneCannotPushLateSystemSoundOut) {
  MixedPair pair;
  ASSERT_TRUE(pair.ok());
  auto& [bus, system, mic, sys_track, mic_track] = pair;
  constexpr int kSteps = 100;     // two seconds
  constexpr int kLateStep = 75;   // the system sound of the first 1.5 s arrives at once
  std::vector<aac::AacFrame> frames;
  MixOut out;
  for (int step = 0; step < kSteps; ++step) {
    system.clock.now += kStep;
    mic.clock.now += kStep;
    mic.chunk(step * 960, 960, 0.25f);
    if (step == kLateStep) system.chunk(0, 72'000, 0.5f);
    ASSERT_TRUE(mic_track->pump(true, 1.0f, frames).has_value());
    ASSERT_TRUE(sys_track->pump(false, 1.0f, frames).has_value());
    out.take(bus, kAllowance);
  }
  bus.close(0);
  bus.close(1);
  out.take(bus, 0);

  EXPECT_TRUE(out.contiguous);
  ASSERT_GE(out.samples.size(), 2u * 72'000);
  std::size_t silent = 0;
  for (std::size_t i = 0; i < 2u * 72'000; ++i) silent += out.samples[i] == 0.0f;
  EXPECT_EQ(silent, 0u) << "system sound missing from the mix";
}

// A track keeps its first sound back while it learns where the sound belongs, and later sound while its
// reads lie past its position: all of it belongs in the mix, however far ahead the other device is.
TEST(TracksIntoTheMix, SoundKeptBackIsNeverLostToTheMix) {
  struct Case {
    const char* what;
    std::int64_t system_window;  // how long the system track's first reads are held
    int first_step;              // the system sound's first delivery
    std::int64_t lead_from;      // step from which its reads lie 40 ms past its position (0: never)
    int block;                   // steps of sound per delivery
  };
  const Case cases[] = {
      {"first reads held while the microphone runs ahead", kEstimateWindow, 20, 0, 1},
      {"reads past the position held behind a long-latency monitor", 0, 25, 60, 1},
      {"half-second blocks past the position, held for a whole block", 0, 0, 60, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MixedPair pair;
    pair.system.estimate_window = c.system_window;
    pair.sys_track = pair.system.open(device::AudioRole::System, pair.bus, 0);
    ASSERT_TRUE(pair.ok());
    auto& [bus, system, mic, sys_track, mic_track] = pair;
    std::vector<aac::AacFrame> frames;
    MixOut out;
    for (int step = 0; step < 150; ++step) {
      system.clock.now += kStep;
      mic.clock.now += kStep;
      mic.chunk(step * 960, 960, 0.25f);
      // The system sound of each block, delivered late by its first delivery's lateness.
      if (step >= c.first_step && (step - c.first_step + 1) % c.block == 0) {
        const int from = step - c.block + 1;
        system.chunk((from - c.first_step) * 960 + (c.lead_from && from >= c.lead_from ? 1920 : 0),
                     static_cast<std::size_t>(c.block) * 960, 0.5f);
      }
      ASSERT_TRUE(mic_track->pump(false, 1.0f, frames).has_value());
      ASSERT_TRUE(sys_track->pump(false, 1.0f, frames).has_value());
      out.take(bus, kAllowance);
    }
    EXPECT_EQ(bus.late_frames()[0], 0u);
    EXPECT_TRUE(out.contiguous);
  }
}

// Tracks that reach the end differently (one still delivering past it, one behind it) end on the
// same sample, and so does the mix of the two; a track learns the stop from the recording in the
// pump that reads past it, or is told by its owner.
TEST(TracksIntoTheMix, EveryTrackEndsOnTheStopSample) {
  const auto stop = static_cast<std::int64_t>(kStart) + 10'000'000;  // one second in
  MixedPair pair([&] { return std::optional<std::int64_t>(stop); });
  ASSERT_TRUE(pair.ok());
  auto& [bus, system, mic, sys_track, mic_track] = pair;
  const std::uint64_t stop_sample = 48'000;
  system.clock.now = mic.clock.now = stop + kStep;
  system.chunk(0, 60'000);  // sound that goes on past the stop
  mic.chunk(0, 20'000);     // a device that lags
  std::vector<aac::AacFrame> frames;
  mic_track->end_at(stop);
  for (auto* t : {&*sys_track, &*mic_track}) {
    ASSERT_TRUE(t->pump(false, 1.0f, frames).has_value());
    EXPECT_LE(t->samples(), stop_sample);
    ASSERT_TRUE(t->finish(frames, stop).has_value());
    EXPECT_EQ(t->samples(), stop_sample);
  }
  bus.close(0);
  bus.close(1);
  MixOut out;
  out.take(bus, 0);
  EXPECT_EQ(out.samples.size() / 2, stop_sample);
}

}  // namespace
}  // namespace qor::audio::track
