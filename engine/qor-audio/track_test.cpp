#include "qor-audio/track.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "qor-audio/device_test_env.hpp"
#include "qor-audio/track_test_rig.hpp"
#include "qor-core/log.hpp"
#include "qor-mux/fmp4.hpp"

namespace qor::audio::track {
namespace {

using namespace test_rig;
using core::EngineError;
using core::Result;

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

TEST(AudioTrackGaps, FirstChunkOneSecondLateStartsWithOneSecondOfSilence) {
  log::install_memory(*log::Filter::parse("debug"));
  Rig rig;
  auto track = rig.open(device::AudioRole::Mic);
  ASSERT_TRUE(track.has_value()) << track.error().to_string();
  log::take_memory_lines();
  // The file's edit list skips the encoder's priming: positions are the sound's own times.
  EXPECT_EQ(track->priming(), 1024u);
  rig.chunk(48000, 4800);
  std::vector<aac::AacFrame> out;
  ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  EXPECT_EQ(track->corrections(), 1u);
  EXPECT_EQ(track->silence(), 48000u);
  EXPECT_EQ(track->samples(), 52800u);
  const auto lines = log::take_memory_lines();
  EXPECT_EQ(count_lines(lines, "qor_audio::track: 音訊有缺口，補靜音 track=麥克風 gap_ms=1000"), 1u);
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.front().pts, 0u);  // the silence comes first
}

TEST(AudioTrackGaps, OnlyLostSoundMovesTheTimeline) {
  struct Case {
    const char* what;
    std::int64_t late_frames;  // relative to the track position after the first chunk
    bool reported;             // the stream said it lost sound
    std::uint64_t silence;
  };
  const Case cases[] = {
      {"25 ms late: stamp jitter, kept as it is", 1200, false, 0},
      {"240 ms late: still within the jitter allowance", 11'520, false, 0},
      {"300 ms late: sound was lost, filled exactly", 14'400, false, 14'400},
      {"25 ms late after a reported loss: filled", 1200, true, 1200},
      {"15 ms late after a reported loss: kept", 720, true, 0},
      {"earlier than the position: appended, nothing dropped", -480, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto track = rig.open(device::AudioRole::Mic);
    ASSERT_TRUE(track.has_value());
    std::vector<aac::AacFrame> out;
    rig.chunk(0, 4800);
    ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
    ASSERT_EQ(track->samples(), 4800u);
    rig.chunk(4800 + c.late_frames, 480, 0.25f, c.reported);
    ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
    EXPECT_EQ(track->silence(), c.silence);
    EXPECT_EQ(track->corrections(), c.silence > 0 ? 1u : 0u);
    EXPECT_EQ(track->samples(), 4800u + c.silence + 480u);
  }
}

TEST(AudioTrackGaps, JitteringStampsNeverBecomeSilence) {
  // A stream that delivers every 10 ms, its stamps wandering up to 40 ms either way, as a server's
  // latency figures do between timing updates.
  Rig rig;
  auto track = rig.open(device::AudioRole::System);
  ASSERT_TRUE(track.has_value());
  std::vector<aac::AacFrame> out;
  const std::int64_t wander[] = {0, 1920, -960, 1440, 480, -1920, 960, 0};
  for (int i = 0; i < 200; ++i) {
    rig.chunk(i * 480 + wander[i % 8], 480);
    rig.clock.now = static_cast<std::int64_t>(kStart) + (i + 1) * 100'000;
    ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  }
  EXPECT_EQ(track->silence(), 0u);
  EXPECT_EQ(track->samples(), 200u * 480u);
}

// A server that falls behind can drop sound without saying so: its reads, arriving on the clock, bring
// that much less sound, and every stamp after the loss lies that much past the track position. Once
// every read has for 400 ms, the least of those leads is filled. A lead that goes away again (stale
// figures), stays within stamp jitter, or comes while the sound arrives as it did (another client
// changed the sink's latency, and with it the figures) moves nothing, however often it comes and goes.
TEST(AudioTrackGaps, SoundLostWithoutAWordIsFilledOnceEveryReadShowsIt) {
  struct Case {
    const char* what;
    std::function<std::int64_t(std::int64_t)> lost;  // frames the stream lost up to read i
    std::function<std::int64_t(std::int64_t)> step;  // frames the figures put read i later than its sound
    std::uint64_t silence;
  };
  const auto from = [](std::int64_t read, std::int64_t frames) {
    return [=](std::int64_t i) { return i >= read ? frames : std::int64_t{0}; };
  };
  const auto none = [](std::int64_t) { return std::int64_t{0}; };
  const Case cases[] = {
      {"a 100 ms loss: filled exactly, once", from(60, 4800), none, 4800},
      {"stamps wandering around a 40 ms loss: the least lead is filled", from(60, 1920),
       [](std::int64_t i) { return i >= 60 ? std::int64_t{240 * ((i % 4) - 1)} : 0; }, 1680},
      {"95 ms for 200 ms, then right again: stale figures, kept", none,
       [](std::int64_t i) { return i >= 60 && i < 80 ? 4560 : 0; }, 0},
      {"25 ms for good: within stamp jitter, kept", none, from(60, 1200), 0},
      {"figures 110 ms later for good, the sound arriving as before: kept", none, from(60, 5280), 0},
      {"figures 110 ms later, back, later again: kept", none,
       [](std::int64_t i) { return (i >= 60 && i < 130) || i >= 200 ? 5280 : 0; }, 0},
      {"figures 110 ms later, then a 100 ms loss: the loss filled", from(150, 4800), from(60, 5280), 4800},
  };
  constexpr std::int64_t kReads = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto track = rig.open(device::AudioRole::System);
    ASSERT_TRUE(track.has_value());
    std::vector<aac::AacFrame> out;
    for (std::int64_t i = 0; i < kReads; ++i) {
      rig.chunk(i * 480 + c.lost(i) + c.step(i), 480);
      // Each read arrives as its last frame is heard: lost sound leaves the stream's count behind.
      rig.clock.now = static_cast<std::int64_t>(kStart) + ((i + 1) * 480 + c.lost(i)) * 10'000'000 / 48'000;
      ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
    }
    EXPECT_EQ(track->silence(), c.silence);
    EXPECT_EQ(track->corrections(), c.silence > 0 ? 1u : 0u);
    EXPECT_EQ(track->samples(), kReads * 480u + c.silence);
  }
}

// Sound heard in the 400 ms before a loss counts as one is held back, not placed: silence for the loss
// goes in where the stream lost the sound, and a beep after it lands at its own time. Figures that were
// only stale for a while move nothing.
TEST(AudioTrackGaps, SoundAfterALossWithoutAWordKeepsItsTime) {
  struct Case {
    const char* what;
    std::int64_t lead;     // frames past the position from read 60 on
    std::int64_t back_at;  // read from which the stamps are right again (-1: never)
    bool lost;             // the lead is sound the stream lost, not stale figures
    std::int64_t beep_read;
  };
  const Case cases[] = {
      {"a 100 ms loss, a beep 100 ms after it", 4800, -1, true, 70},
      {"a 100 ms loss, a beep in the read that shows it", 4800, -1, true, 60},
      {"95 ms stale for 200 ms, a beep within it", 4560, 80, false, 70},
      {"figures 110 ms later for good, the sound arriving as before, a beep 100 ms after", 5280, -1, false, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mix::MixBus bus(1);
    Rig rig;
    auto track = rig.open(device::AudioRole::System, bus);
    ASSERT_TRUE(track.has_value());
    std::vector<aac::AacFrame> out;
    for (std::int64_t i = 0; i < 200; ++i) {
      const bool leading = i >= 60 && (c.back_at < 0 || i < c.back_at);
      // Once filled, the stamps of a stream that lost sound are where the track is.
      const std::int64_t lead = leading || (c.lost && i >= 60) ? c.lead : 0;
      rig.chunk(i * 480 + lead, 480, i == c.beep_read ? 0.75f : 0.25f);
      // Reads after lost sound arrive with that much less of it.
      rig.clock.now = static_cast<std::int64_t>(kStart) + ((i + 1) * 480 + (c.lost && i >= 60 ? c.lead : 0)) * 10'000'000 / 48'000;
      ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
    }
    ASSERT_TRUE(track->finish(out).has_value());
    EXPECT_EQ(track->silence(), c.lost ? static_cast<std::uint64_t>(c.lead) : 0u);
    auto block = bus.drain(0);
    ASSERT_TRUE(block.has_value());
    const auto beep_frame = first_frame_where(*block, [](float v) { return v > 0.5f; });
    ASSERT_TRUE(beep_frame.has_value());
    EXPECT_EQ(*beep_frame, static_cast<std::uint64_t>(c.beep_read * 480 + (c.lost ? c.lead : 0)));
  }
}

// A second gap while sound is kept back (its reads lay 40 ms past the position): the kept sound still
// lands where its stamps put it, and the silence for the second gap goes in after it, before the sound
// that follows the gap, whether the stream reported the loss, jumped past any jitter, or only moved its
// stamps on by a loss too small to tell from jitter at once; and however long the delivery stalled
// before the gap showed (a reader that stalls is what makes a stream overflow).
TEST(AudioTrackGaps, AGapWhileSoundIsKeptBackLandsInOrder) {
  struct Case {
    const char* what;
    std::int64_t lost;  // frames lost at read 70
    bool reported;
    std::int64_t stall;  // how much later than due read 70 and those after it come (100-ns units)
  };
  const Case cases[] = {
      {"100 ms reported", 4'800, true, 0},
      {"300 ms unreported: past the jitter allowance", 14'400, false, 0},
      {"50 ms unreported: told only by the stamps that follow", 2'400, false, 0},
      {"100 ms reported after delivery stalled for 600 ms", 4'800, true, 6'000'000},
  };
  constexpr std::int64_t kLead = 1'920;  // 40 ms
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mix::MixBus bus(1);
    Rig rig;
    auto track = rig.open(device::AudioRole::System, bus);
    ASSERT_TRUE(track.has_value());
    std::vector<aac::AacFrame> out;
    for (std::int64_t i = 0; i < 200; ++i) {
      const std::int64_t at = i * 480 + (i >= 60 ? kLead : 0) + (i >= 70 ? c.lost : 0);
      rig.chunk(at, 480, i == 65 ? 0.75f : i == 72 ? 0.5f : 0.25f, c.reported && i == 70);
      // A stalled delivery: the track is pumped on meanwhile, with nothing to read.
      // Reads after lost sound arrive with that much less of it.
      const std::int64_t behind = ((i >= 60 ? kLead : 0) + (i >= 70 ? c.lost : 0)) * 10'000'000 / 48'000;
      for (std::int64_t t = 0; i == 70 && t < c.stall; t += 100'000) {
        rig.clock.now = static_cast<std::int64_t>(kStart) + i * 100'000 + behind + t;
        rig.state->reads.push_front({});
        ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
      }
      rig.clock.now = static_cast<std::int64_t>(kStart) + (i + 1) * 100'000 + behind + (i >= 70 ? c.stall : 0);
      ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
    }
    ASSERT_TRUE(track->finish(out).has_value());
    EXPECT_EQ(track->silence(), static_cast<std::uint64_t>(kLead + c.lost));
    auto block = bus.drain(0);
    ASSERT_TRUE(block.has_value());
    const auto frame_of = [&](float low, float high) {
      return first_frame_where(*block, [&](float v) { return v > low && v < high; });
    };
    EXPECT_EQ(frame_of(0.7f, 1.0f), std::optional<std::uint64_t>(65 * 480 + kLead));            // kept back
    EXPECT_EQ(frame_of(0.4f, 0.6f), std::optional<std::uint64_t>(72 * 480 + kLead + c.lost));  // after the gap
  }
}

// A sink that renders in large blocks delivers a read every 400 to 500 ms, some of them later than
// others. When sound is lost without a word between two blocks, whether the lead lasted the window is
// told by the stamps of the block after, however late that block comes: the silence goes in where the
// sound was lost, and a beep in the block that showed the lead keeps its time.
TEST(AudioTrackGaps, SoundLostBetweenLargeBlocksIsFilledWhereItWasLost) {
  struct Case {
    const char* what;
    std::int64_t block;       // frames per read
    std::int64_t late_after;  // how much later than the others the block after the loss comes (100-ns)
  };
  const Case cases[] = {
      {"400 ms blocks, the one after the loss 150 ms late", 19'200, 1'500'000},
      {"500 ms blocks, the one after the loss 30 ms late", 24'000, 300'000},
      {"500 ms blocks on time", 24'000, 0},
  };
  constexpr std::int64_t kLost = 4'800;        // 100 ms
  constexpr std::int64_t kLossBlock = 4;       // the first block whose stamps lie past the position
  constexpr std::int64_t kLag = 200'000;       // each block reaches the track 20 ms after its last frame
  constexpr std::int64_t kPump = 100'000;      // the owner's wait between pumps
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mix::MixBus bus(1);
    Rig rig;
    auto track = rig.open(device::AudioRole::System, bus);
    ASSERT_TRUE(track.has_value());
    std::vector<aac::AacFrame> out;
    const std::int64_t block_time = c.block * 10'000'000 / 48'000;
    std::int64_t next = 0;
    for (std::int64_t t = kPump; t <= 12 * block_time; t += kPump) {
      // Blocks after the loss arrive with that much less sound.
      const std::int64_t due = (next + 1) * block_time + kLag + (next >= kLossBlock ? kLost * 10'000'000 / 48'000 : 0) +
                               (next == kLossBlock + 1 ? c.late_after : 0);
      if (t >= due) {
        std::vector<float> samples(static_cast<std::size_t>(c.block) * 2, 0.25f);
        // A beep in the middle of the block that shows the lead first.
        if (next == kLossBlock) std::fill_n(samples.begin() + c.block, 96, 0.75f);
        const std::int64_t first = next * c.block + (next >= kLossBlock ? kLost : 0);
        rig.state->reads.push_back({static_cast<std::uint64_t>(static_cast<std::int64_t>(kStart) +
                                                               (first * 10'000'000 + 47'999) / 48'000),
                                    std::move(samples), std::nullopt, false});
        ++next;
      }
      rig.clock.now = static_cast<std::int64_t>(kStart) + t;
      ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
    }
    ASSERT_TRUE(track->finish(out).has_value());
    EXPECT_EQ(track->silence(), static_cast<std::uint64_t>(kLost));
    EXPECT_EQ(track->corrections(), 1u);
    auto block = bus.drain(0);
    ASSERT_TRUE(block.has_value());
    const auto beep_frame = first_frame_where(*block, [](float v) { return v > 0.5f; });
    ASSERT_TRUE(beep_frame.has_value());
    EXPECT_EQ(*beep_frame, static_cast<std::uint64_t>(kLossBlock * c.block + kLost + c.block / 2));
  }
}

TEST(AudioTrackGaps, LateFirstDeliveryLandsAtItsTrueTime) {
  // A server rendering in large blocks hands over the first sound 1.5 s after the start, stamped
  // 60 ms after it: nothing may have been filled in the meantime.
  Rig rig;
  auto track = rig.open(device::AudioRole::System);
  ASSERT_TRUE(track.has_value());
  std::vector<aac::AacFrame> out;
  for (std::int64_t t = 0; t <= 15'000'000; t += 1'000'000) {
    rig.clock.now = static_cast<std::int64_t>(kStart) + t;
    ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  }
  EXPECT_EQ(track->samples(), 0u);
  rig.chunk(2880, 72'000);
  ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  EXPECT_EQ(track->silence(), 2880u);
  EXPECT_EQ(track->samples(), 2880u + 72'000u);
}

// A stream that opened before the recording started delivers sound from before it: only the part from
// the start on is the recording's, and it begins the track.
TEST(AudioTrackGaps, SoundFromBeforeTheStartIsLeftOut) {
  mix::MixBus bus(1);
  Rig rig;
  auto track = rig.open(device::AudioRole::Mic, bus);
  ASSERT_TRUE(track.has_value());
  std::vector<float> samples(2 * 24'000, 0.75f);   // half a second before the start
  samples.resize(2 * 72'000, 0.25f);                // one second from the start on
  rig.state->reads.push_back({kStart - 5'000'000, std::move(samples), std::nullopt, false});
  std::vector<aac::AacFrame> out;
  ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  EXPECT_EQ(track->samples(), 48'000u);
  EXPECT_EQ(track->silence(), 0u);
  auto block = bus.drain(0);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->start_frame, 0u);
  ASSERT_EQ(block->samples.size(), 2u * 48'000);
  for (float v : block->samples) ASSERT_EQ(v, 8191.0f / 32768.0f);
}

// A track opened before the recording's start learns it later. What its stream buffered meanwhile is
// cut by its stamps, over as many reads as it takes: sound from before the start is left out, and
// sound from after it (which a busy machine may have queued before the track woke) is kept.
TEST(AudioTrackGaps, SoundQueuedBeforeALaterStartIsCutByStamp) {
  struct Case {
    const char* what;
    std::int64_t first_frame;  // stamp of the first read, in frames from the start
    std::vector<std::pair<std::size_t, float>> reads;  // frames and level of consecutive reads
    std::uint64_t kept;
    float peak;
  };
  const Case cases[] = {
      {"half a second before, then the start's own", -24'000, {{24'000, 0.75f}, {4'800, 0.25f}}, 4'800, 0.25f},
      {"the start falls inside the second read", -36'000, {{24'000, 0.75f}, {12'000, 0.75f}, {4'800, 0.25f}}, 4'800,
       0.25f},
      {"all of it from before the start", -4'800, {{4'800, 0.75f}}, 0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto track = rig.open(device::AudioRole::Mic);
    ASSERT_TRUE(track.has_value());
    std::int64_t at = c.first_frame;
    for (const auto& [frames, level] : c.reads) {
      rig.chunk(at, frames, level);
      at += static_cast<std::int64_t>(frames);
    }
    track->begin_at(kStart);
    std::vector<aac::AacFrame> out;
    for (std::size_t i = 0; i < c.reads.size(); ++i) ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
    EXPECT_EQ(track->samples(), c.kept);
    EXPECT_EQ(track->silence(), 0u);
    EXPECT_EQ(track->peak(), c.peak);
  }
  // Sound queued while the track waited that was captured after the start stays on the track.
  Rig rig;
  auto track = rig.open(device::AudioRole::Mic);
  ASSERT_TRUE(track.has_value());
  std::vector<float> samples(2 * 4'800, 0.75f);  // 100 ms before the start
  samples.resize(2 * 14'400, 0.25f);             // 200 ms after it
  rig.state->reads.push_back({kStart - 1'000'000, std::move(samples), std::nullopt, false});
  track->begin_at(kStart);
  std::vector<aac::AacFrame> out;
  ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  EXPECT_EQ(track->samples(), 9'600u);
  EXPECT_EQ(track->peak(), 0.25f);
}

// The stream's place on the track comes from its first reads' stamps, less the stream's own sample
// count, over the estimate's window: one latency figure far off either way (a sink changing its
// latency just then) moves nothing, and neither do the early stamps of the pile a starting stream
// drains first (as measured on a sink that had no client before: 186 ms early, settled after 200 ms).
// The same holds for a recording of a given length, whose end is known from its start.
TEST(AudioTrackGaps, StreamIsPlacedByItsSettledStamps) {
  struct Case {
    const char* what;
    std::function<std::int64_t(int)> error;  // how far off read i's stamp is, in frames
  };
  const Case cases[] = {
      {"one stamp 100 ms early", [](int i) { return i == 2 ? -4'800 : 0; }},
      {"one stamp 100 ms late", [](int i) { return i == 2 ? 4'800 : 0; }},
      {"one stamp 2 s late", [](int i) { return i == 2 ? 96'000 : 0; }},
      {"the first 200 ms early by up to 186 ms", [](int i) { return i < 20 ? -(20 - i) * 446 : 0; }},
  };
  for (const bool length_given : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(length_given ? "ends 10 s after the start" : "ends when stopped");
      Rig rig;
      rig.estimate_window = kEstimateWindow;
      if (length_given) rig.stop_instant = [] { return static_cast<std::int64_t>(kStart) + 100'000'000; };
      auto track = rig.open(device::AudioRole::System);
      ASSERT_TRUE(track.has_value());
      std::vector<aac::AacFrame> out;
      const std::int64_t first = 960;  // the stream's first sound belongs 20 ms after the start
      constexpr int kReads = 80;       // 10 ms each, 10 ms apart
      for (int i = 0; i < kReads; ++i) {
        rig.chunk(first + i * 480 + c.error(i), 480);
        rig.clock.now = static_cast<std::int64_t>(kStart) + 5'000'000 + i * 100'000;
        ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
      }
      EXPECT_EQ(track->silence(), 960u);
      EXPECT_EQ(track->corrections(), 1u);
      EXPECT_EQ(track->samples(), 960u + kReads * 480u);
    }
  }
}

// While the estimate settles, a server starved of CPU can drop sound without a word: its delivery
// pauses, and every stamp after the pause lies that much later. The sound before the loss keeps its
// own time and silence goes in where it was lost; so it does when the stream reports the loss, pause
// or not. A step in the stamps without such a pause or report (figures that were early, as a starting
// stream's pile) places everything by the later ones, as before.
TEST(AudioTrackGaps, SoundLostWhileTheEstimateSettlesIsFilledWhereItWasLost) {
  struct Case {
    const char* what;
    std::int64_t pause;  // extra clock time before read 30, 100-ns units
    bool reported;       // read 30 says sound was lost before it
    std::uint64_t first_sound;
  };
  const Case cases[] = {
      {"100 ms lost in a pause of delivery", 1'000'000, false, 960},
      {"100 ms reported lost, without a pause", 0, true, 960},
      {"stamps 100 ms later without a pause", 0, false, 960 + 4800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mix::MixBus bus(1);
    Rig rig;
    rig.estimate_window = kEstimateWindow;
    auto track = rig.open(device::AudioRole::System, bus);
    ASSERT_TRUE(track.has_value());
    std::vector<aac::AacFrame> out;
    const std::int64_t first = 960;  // the stream's first sound belongs 20 ms after the start
    constexpr int kReads = 100;      // 10 ms each, 10 ms apart
    for (int i = 0; i < kReads; ++i) {
      rig.chunk(first + i * 480 + (i >= 30 ? 4800 : 0), 480, i == 40 ? 0.75f : 0.25f, c.reported && i == 30);
      rig.clock.now = static_cast<std::int64_t>(kStart) + 5'000'000 + i * 100'000 + (i >= 30 ? c.pause : 0);
      ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
    }
    ASSERT_TRUE(track->finish(out).has_value());
    EXPECT_EQ(track->silence(), 960u + 4800u);
    EXPECT_EQ(track->samples(), 960u + 4800u + kReads * 480u);
    auto block = bus.drain(0);
    ASSERT_TRUE(block.has_value());
    const auto frame_of = [&](float above) { return first_frame_where(*block, [&](float v) { return v > above; }); };
    EXPECT_EQ(frame_of(0.1f), std::optional<std::uint64_t>(c.first_sound));
    // The beep after the loss at its own time.
    EXPECT_EQ(frame_of(0.5f), std::optional<std::uint64_t>(960u + 40u * 480u + 4800u));
  }
}

// A device whose clock runs off the system clock, as real cards do, delivers an hour of steady sound
// in 10 ms reads stamped with half a millisecond of jitter either way. Its track follows the device's
// own clock: no silence for a slow one, nothing pushed ahead for a fast one, and its sound ends where
// the wall clock says. Sound the server lost in the middle, said or not, becomes that much silence at
// its place.
TEST(AudioTrackClock, FollowsADriftingDeviceForAnHour) {
  enum class Loss { None, Reported, Unreported };
  struct Case {
    double ppm;
    Loss loss;
  };
  const Case cases[] = {{-200, Loss::None},    {-50, Loss::None},       {0, Loss::None},
                        {50, Loss::None},      {200, Loss::None},       {-200, Loss::Reported},
                        {200, Loss::Reported}, {-200, Loss::Unreported}, {200, Loss::Unreported}};
  constexpr std::int64_t kRead = 100'000;  // 10 ms of wall clock between reads
  constexpr std::int64_t kHour = 36'000'000'000;
  constexpr std::uint64_t kLost = 4'800;   // 100 ms at the nominal rate
  constexpr double kFiveMs = 240;
  // Each case on a thread of its own: an hour of sound takes the encoder a minute or more.
  const auto run = [&](const Case& c) {
    SCOPED_TRACE(std::to_string(c.ppm) + " ppm" +
                 (c.loss == Loss::None ? "" : c.loss == Loss::Reported ? ", 100 ms lost" : ", 100 ms lost unsaid"));
    mix::MixBus bus(1);
    Rig rig;
    auto track = rig.open(device::AudioRole::Mic, bus);
    ASSERT_TRUE(track.has_value());
    // Where the sound is lost, the cases need not run the whole hour.
    const std::int64_t length = c.loss == Loss::None ? kHour : kHour / 6;
    const std::int64_t loss_at = length / 2;
    const double rate = 48'000.0 * (1.0 + c.ppm * 1e-6);
    std::mt19937 rng(static_cast<unsigned>(c.ppm + 1000) + static_cast<unsigned>(c.loss));
    std::uniform_int_distribution<std::int64_t> jitter(-5'000, 5'000);
    std::vector<aac::AacFrame> out;
    std::uint64_t delivered = 0;  // device frames delivered (and lost)
    std::uint64_t zeros = 0, first_zero = 0, position = 0;
    bool lost = false;
    for (std::int64_t t = kRead; t <= length; t += kRead) {
      rig.clock.now = static_cast<std::int64_t>(kStart) + t;
      bool discontinuity = false;
      if (c.loss != Loss::None && !lost && t >= loss_at) {
        delivered += static_cast<std::uint64_t>(rate * 0.1);
        lost = true;
        discontinuity = c.loss == Loss::Reported;
      }
      // The frames heard until 10 ms ago (the server's latency); the stamp says when the first was heard.
      const auto due = static_cast<std::uint64_t>(double(t - 100'000) * rate / 1e7);
      if (due > delivered) {
        const auto heard = static_cast<std::int64_t>(double(delivered) * 1e7 / rate) + (delivered ? jitter(rng) : 0);
        rig.state->reads.push_back({static_cast<std::uint64_t>(static_cast<std::int64_t>(kStart) + heard),
                                    std::vector<float>((due - delivered) * 2, 0.25f), std::nullopt, discontinuity});
        delivered = due;
      }
      ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
      out.clear();
      while (auto block = bus.drain(0)) {
        for (std::size_t i = 0; i < block->samples.size(); i += 2) {
          if (block->samples[i] == 0.0f && zeros++ == 0) first_zero = position;
          ++position;
        }
      }
    }
    const std::uint64_t lost_frames = c.loss == Loss::None ? 0 : kLost;
    EXPECT_EQ(track->silence(), zeros);
    EXPECT_NEAR(double(track->silence()), double(lost_frames), 48.0);
    EXPECT_EQ(track->corrections(), lost_frames ? 1u : 0u);
    if (lost_frames) {
      // The read before the loss brought the sound heard until 20 ms before it.
      EXPECT_NEAR(double(first_zero), double(loss_at - 200'000) * 48'000 / 1e7, 48.0);
    }
    // The last read's sound ends 10 ms before the end on the wall clock.
    EXPECT_NEAR(double(track->samples()), double(length - 100'000) * 48'000 / 1e7, kFiveMs);
  };
  std::vector<std::thread> threads;
  for (const auto& c : cases) threads.emplace_back(run, c);
  for (auto& t : threads) t.join();
}

// A stopped track has reached its end once the sound up to the stop is in, whatever sample the stop
// instant falls within; the owner waits for no more. Reads that come on after the end (the stream runs
// until the owner closes it, and a recording of a given length knows its end ahead) lie further past it
// with each one: no lost sound, no silence, no gap noted.
TEST(AudioTrackEnd, ReachedWithTheSoundUpToTheStopAndNothingNotedPastIt) {
  const struct {
    const char* what;
    std::int64_t stop;  // after the start, 100-ns units
  } cases[] = {{"stopped on a sample", 10'000'000}, {"stopped between two samples", 10'000'100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::install_memory(*log::Filter::parse("qor_audio::track=debug"));
    Rig rig;
    auto track = rig.open(device::AudioRole::System);
    ASSERT_TRUE(track.has_value());
    std::vector<aac::AacFrame> out;
    const std::int64_t stop = static_cast<std::int64_t>(kStart) + c.stop;
    int reached_with = 0;  // the read, counted from 1, after which the track was at its end
    bool stopped = false;
    // 10 ms reads, each 30 ms after its sound, on to 1.5 s after the start.
    for (int i = 0; i < 150; ++i) {
      rig.chunk(i * 480, 480);
      rig.clock.now = static_cast<std::int64_t>(kStart) + (i + 1) * 100'000 + 300'000;
      if (!stopped && rig.clock.now >= stop) {
        track->end_at(stop);
        stopped = true;
      }
      ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
      if (track->at_end() && reached_with == 0) reached_with = i + 1;
    }
    // Both instants fall within the 48 000th sample, which the 100th read brings.
    EXPECT_EQ(reached_with, 100);
    EXPECT_EQ(track->recorded_samples(), 48'000u);
    EXPECT_EQ(track->silence(), 0u);
    EXPECT_EQ(track->corrections(), 0u);
    EXPECT_EQ(count_lines(log::take_memory_lines(), "音訊有缺口"), 0u);
  }
  log::install_memory(*log::Filter::parse("warn"));
}

TEST(AudioTrackGaps, ChunkWithoutTimestampIsAppendedUnchecked) {
  Rig rig;
  auto track = rig.open(device::AudioRole::Mic);
  ASSERT_TRUE(track.has_value());
  rig.state->reads.push_back({std::nullopt, std::vector<float>(960, 0.1f), std::nullopt});
  std::vector<aac::AacFrame> out;
  rig.clock.now += 50'000'000;  // 5 s later: without a stamp there is nothing to measure against
  ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  EXPECT_EQ(track->samples(), 480u);
  EXPECT_EQ(track->silence(), 0u);
}

TEST(AudioTrackIdle, SleepingDeviceRunsFourHundredMillisecondsBehind) {
  for (const auto role : {device::AudioRole::System, device::AudioRole::Mic}) {
    SCOPED_TRACE(device::debug_text(role));
    Rig rig;
    rig.state->suspended = true;
    auto track = rig.open(role);
    ASSERT_TRUE(track.has_value());
    std::vector<aac::AacFrame> out;
    const auto pump_at = [&](std::int64_t since_start) {
      rig.clock.now = static_cast<std::int64_t>(kStart) + since_start;
      auto peak = track->pump(false, 1.0f, out);
      EXPECT_TRUE(peak.has_value());
      EXPECT_EQ(peak.value_or(-1.0f), 0.0f);
      return track->samples();
    };
    EXPECT_EQ(pump_at(3'900'000), 0u);         // 390 ms: still inside the lag
    EXPECT_EQ(pump_at(4'000'000), 0u);         // exactly 400 ms: nothing due yet
    EXPECT_EQ(pump_at(10'000'000), 24'000u);   // 1 s: 28,800 due, half a second at most per pump
    EXPECT_EQ(pump_at(10'000'000), 28'800u);   // the rest
    EXPECT_EQ(pump_at(10'000'000), 28'800u);   // caught up: 400 ms behind
    EXPECT_EQ(pump_at(11'000'000), 33'600u);   // 100 ms later, 100 ms more
    EXPECT_EQ(track->silence(), 33'600u);
    EXPECT_EQ(track->corrections(), 0u);
  }
}

TEST(AudioTrackIdle, QuietRunningDeviceRunsBehindByTheLongestServerBlock) {
  Rig rig;
  auto track = rig.open(device::AudioRole::Mic);
  ASSERT_TRUE(track.has_value());
  std::vector<aac::AacFrame> out;
  rig.chunk(0, 4800);
  ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  // 100 ms delivered at the start, then nothing.
  rig.clock.now = static_cast<std::int64_t>(kStart) + 20'000'000;
  ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  EXPECT_EQ(track->samples(), 4800u);  // 2 s of quiet: sound may still be on its way
  rig.clock.now = static_cast<std::int64_t>(kStart) + 26'000'000;
  ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  EXPECT_EQ(track->samples(), 4800u);  // 2.6 s: the 100 ms due are the ones delivered
  rig.clock.now = static_cast<std::int64_t>(kStart) + 30'000'000;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  EXPECT_EQ(track->samples(), 24'000u);  // 3 s: 2.5 s behind real time
}

// A stream that stops delivering while sound is kept back tells no more about it: once the stream has
// been quiet for as long as a server may take to render a block, the kept sound goes on as it is, the
// quiet after it becomes silence, and the mix no longer waits.
TEST(AudioTrackIdle, SoundKeptBackWhenTheStreamGoesQuietGoesOnAsItIs) {
  mix::MixBus bus(1);
  Rig rig;
  auto track = rig.open(device::AudioRole::System, bus);
  ASSERT_TRUE(track.has_value());
  std::vector<aac::AacFrame> out;
  for (std::int64_t i = 0; i < 65; ++i) {
    rig.chunk(i * 480 + (i >= 60 ? 1'920 : 0), 480);  // 40 ms past the position from read 60 on
    rig.clock.now = static_cast<std::int64_t>(kStart) + (i + 1) * 100'000;
    ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  }
  std::vector<float> mixed;
  const auto drain = [&] {
    while (auto block = bus.drain(1)) mixed.insert(mixed.end(), block->samples.begin(), block->samples.end());
  };
  drain();
  EXPECT_EQ(mixed.size() / 2, 60u * 480);  // the mix waits for the sound kept back
  for (std::int64_t t = 0; t < 30'000'000; t += 100'000) {
    rig.clock.now = static_cast<std::int64_t>(kStart) + 6'500'000 + t;
    ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  }
  drain();
  EXPECT_GT(track->samples(), 65u * 480);
  EXPECT_EQ(track->silence(), track->samples() - 65 * 480);
  ASSERT_EQ(mixed.size() / 2, track->samples());
  for (std::size_t f = 0; f < 65 * 480; ++f) ASSERT_EQ(mixed[f * 2], 8191.0f / 32768.0f) << f;
}

TEST(AudioTrackIdle, SilentDeviceStillGivesATrackAsLongAsTheRecording) {
  Rig rig;
  auto track = rig.open(device::AudioRole::Mic);
  ASSERT_TRUE(track.has_value());
  std::vector<aac::AacFrame> out;
  rig.clock.now = static_cast<std::int64_t>(kStart) + 12'000'000;
  ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  ASSERT_TRUE(track->finish(out).has_value());
  EXPECT_EQ(track->samples(), 57'600u);  // 1.2 s, as long as the recording
  EXPECT_EQ(track->silence(), track->samples());
  EXPECT_FALSE(out.empty());
}

TEST(AudioTrackLevel, MuteGainPeakAndClampAsFedToTheMixBus) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    bool mute;
    float gain;
    float input;
    std::int16_t pcm;  // every sample as written
    float peak;
  };
  const Case cases[] = {
      {"unity gain", false, 1.0f, 0.25f, 8191, 0.25f},
      {"gain 2 doubles", false, 2.0f, 0.25f, 16383, 0.5f},
      {"gain 2 past full scale clamps", false, 2.0f, 0.75f, 32767, 1.5f},
      {"mute silences and measures nothing", true, 1.0f, 0.25f, 0, 0.0f},
      {"NaN gain leaves samples", false, nan, 0.25f, 8191, 0.25f},
      {"negative full scale", false, 1.0f, -1.0f, -32767, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mix::MixBus bus(1);
    Rig rig;
    auto track = rig.open(device::AudioRole::Mic, bus);
    ASSERT_TRUE(track.has_value());
    rig.chunk(0, 4800, c.input);
    std::vector<aac::AacFrame> out;
    auto peak = track->pump(c.mute, c.gain, out);
    ASSERT_TRUE(peak.has_value());
    EXPECT_EQ(*peak, c.peak);
    EXPECT_EQ(track->peak(), c.peak);
    EXPECT_EQ(track->samples(), 4800u);  // muted sound still keeps the track in step
    auto block = bus.drain(0);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->start_frame, 0u);
    ASSERT_EQ(block->samples.size(), 9600u);
    for (float v : block->samples) ASSERT_EQ(v, static_cast<float>(c.pcm) / 32768.0f);
  }
}

TEST(AudioTrackLevel, Pcm16ClampsAndTruncates) {
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {{1.5f, 32767},      {-1.5f, -32767}, {0.99999f, 32766}, {1.0f, 32767},
               {-1.0f, -32767},    {0.5f, 16383},   {-0.5f, -16383},   {1e-5f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0},           {std::numeric_limits<float>::infinity(), 32767}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> pcm;
    append_pcm16(std::span(&c.in, 1), pcm);
    ASSERT_EQ(pcm.size(), 2u);
    EXPECT_EQ(static_cast<std::int16_t>(pcm[0] | (pcm[1] << 8)), c.out) << c.in;
  }
}

TEST(AudioTrackLevel, PeakDecibelText) {
  const struct {
    float peak;
    const char* text;
  } cases[] = {{0.5f, "-6.0"}, {1.0f, "0.0"}, {2.0f, "6.0"}, {0.1f, "-20.0"}, {0.0f, "-inf"}, {-1.0f, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(peak_db_text(c.peak), c.text) << c.peak;
}

TEST(AudioTrackLife, ReadyLineSummaryAndStops) {
  log::install_memory(*log::Filter::parse("info"));
  {
    Rig rig;
    log::take_memory_lines();
    auto track = rig.open(device::AudioRole::System);
    ASSERT_TRUE(track.has_value());
    auto lines = log::take_memory_lines();
    EXPECT_EQ(count_lines(lines, "qor_audio::track: 音軌就緒 role=System track=系統音效 device=Speakers "
                                 "device_rate=48000 device_channels=2 track_rate=48000"),
              1u);
    rig.chunk(0, 4800, 0.5f);
    std::vector<aac::AacFrame> out;
    ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
    ASSERT_TRUE(track->finish(out).has_value());
    EXPECT_TRUE(rig.state->stopped);
    lines = log::take_memory_lines();
    EXPECT_EQ(count_lines(lines, "qor_audio::track: 音軌收尾完成 track=系統音效 samples=4800 silence=0 "
                                 "corrections=0 peak_db=-6.0"),
              1u);
    // 4800 frames plus the encoder's priming delay, 1024 samples each, stamped from 0.
    ASSERT_GE(out.size(), 5u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].pts, i * 1024);
  }
  {
    Rig rig;
    rig.state->device_name.reset();
    log::take_memory_lines();
    auto track = rig.open(device::AudioRole::Mic);
    ASSERT_TRUE(track.has_value());
    const auto lines = log::take_memory_lines();
    EXPECT_EQ(count_lines(lines, "role=Mic track=麥克風 device=（未知裝置） device_rate=48000"), 1u);
    std::vector<aac::AacFrame> out;
    ASSERT_TRUE(track->finish(out).has_value());
    EXPECT_EQ(count_lines(log::take_memory_lines(), "peak_db=-inf"), 1u);
  }
  {
    Rig rig;
    { auto track = rig.open(device::AudioRole::Mic); }
    EXPECT_EQ(rig.state->stops, 1);  // dropping a track stops its capture
  }
}

TEST(AudioTrackLife, ErrorsComeBackAsTheyAre) {
  Rig rig;
  rig.open_error = EngineError::source_not_found("找不到預設音訊裝置：x");
  auto failed = rig.open(device::AudioRole::Mic);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), *rig.open_error);

  rig.open_error.reset();
  auto track = rig.open(device::AudioRole::Mic);
  ASSERT_TRUE(track.has_value());
  rig.chunk(0, 4800);
  rig.state->reads.push_back({std::nullopt, {}, EngineError::platform(11, "Connection terminated")});
  std::vector<aac::AacFrame> out;
  ASSERT_TRUE(track->pump(false, 1.0f, out).has_value());
  auto lost = track->pump(false, 1.0f, out);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().code(), 11);
  EXPECT_EQ(track->samples(), 4800u);
}

TEST(MixerFeed, ConvertedStreamIsLaidEndToEndFromTheFirstPush) {
  std::vector<std::uint8_t> pcm;
  const std::vector<float> half(441 * 2, 0.5f);
  append_pcm16(half, pcm);
  {
    mix::MixBus bus(1);
    MixerFeed feed(bus, 0, 44100);
    feed.push(44100, pcm);     // bus frame 48,000
    feed.push(999'999, pcm);   // own position ignored: follows on directly
    feed.push(5, pcm);
    auto block = bus.drain(0);
    ASSERT_TRUE(block.has_value());
    const auto& s = block->samples;
    const std::size_t frames = s.size() / 2;
    ASSERT_GT(frames, 48000u + 3 * 441);
    for (std::size_t f = 0; f < 48000; ++f) ASSERT_EQ(s[f * 2], 0.0f) << f;
    for (std::size_t f = 48000; f < frames; ++f) ASSERT_NE(s[f * 2], 0.0f) << f;
  }
  {
    mix::MixBus bus(1);
    MixerFeed feed(bus, 0, 48000);
    std::vector<std::uint8_t> ten;
    append_pcm16(std::vector<float>(20, 0.5f), ten);
    feed.push(1000, ten);
    feed.push(5000, ten);
    auto block = bus.drain(0);
    ASSERT_TRUE(block.has_value());
    ASSERT_EQ(block->samples.size(), 5010u * 2);
    for (std::size_t f = 0; f < 5010; ++f) {
      const bool inside = (f >= 1000 && f < 1010) || f >= 5000;
      ASSERT_EQ(block->samples[f * 2] != 0.0f, inside) << f;
    }
  }
}

// Two seconds of a scripted 1 kHz tone through the track and the fragment writer: ffprobe reads an
// AAC 48 kHz stereo track through the fragment writer: a reader hands out the sound of track
// position p at file time p / rate (the edit list skips the encoder's priming, nothing is clamped),
// and the track lasts as long as its sound.
TEST(AudioTrackFile, TrackThroughFragmentWriterPlaysEachSampleAtItsOwnTime) {
  Rig rig;
  constexpr std::size_t kChunk = 960;  // 20 ms
  constexpr int kChunks = 100;
  constexpr std::size_t kOnset = 24'000;  // a tone starts half a second in, at full level at once
  for (int c = 0; c < kChunks; ++c) {
    std::vector<float> samples(kChunk * 2);
    for (std::size_t i = 0; i < kChunk; ++i) {
      const std::size_t n = c * kChunk + i;
      const double v = n < kOnset ? 0.0 : 0.5 * std::cos(2 * 3.14159265358979 * 1000 * (n - kOnset) / 48000.0);
      samples[i * 2] = samples[i * 2 + 1] = static_cast<float>(v);
    }
    rig.state->reads.push_back(
        {kStart + static_cast<std::uint64_t>(c) * kChunk * 10'000'000 / 48000, std::move(samples), std::nullopt});
  }
  auto track = rig.open(device::AudioRole::Mic);
  ASSERT_TRUE(track.has_value()) << track.error().to_string();

  const std::string path = ::testing::TempDir() + "qor_track_" + std::to_string(getpid()) + ".m4a";
  {
    auto writer = mux::fmp4::Fmp4Writer::create(
        path, {{mux::fmp4::AudioTrack{track->asc(), "麥克風", track->track_rate(), 2, track->priming()}}}, 1000,
        false);
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    std::vector<aac::AacFrame> frames;
    for (int c = 0; c < kChunks; ++c) ASSERT_TRUE(track->pump(false, 1.0f, frames).has_value());
    ASSERT_TRUE(track->finish(frames).has_value());
    EXPECT_EQ(track->samples(), kChunk * kChunks);
    EXPECT_EQ(track->corrections(), 0u);
    for (auto& f : frames) {
      ASSERT_TRUE(writer->push(0, {std::move(f.data), static_cast<std::int64_t>(f.pts), f.duration, true}).has_value());
    }
    ASSERT_TRUE(writer->finish().has_value());
  }
  const auto [status, out] = testenv::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                           "stream=codec_name,sample_rate,channels,start_time,duration", "-of",
                                           "default=noprint_wrappers=1", path});
  const auto pcm = testenv::decoded_mono(path, 0);
  std::remove(path.c_str());
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
  EXPECT_NE(out.find("sample_rate=48000"), std::string::npos) << out;
  EXPECT_NE(out.find("channels=2"), std::string::npos) << out;
  const auto value = [&](std::string_view key) {
    const auto at = out.find(std::string(key) + "=");
    return at == std::string::npos ? std::nan("") : std::atof(out.c_str() + at + key.size() + 1);
  };
  // The decoder hands out the priming too, before file time 0: the stream starts that much early.
  const double start = value("start_time");
  EXPECT_NEAR(start, -1024 / 48000.0, 1e-6) << out;
  // The track ends with its sound, up to the last frame's padding.
  EXPECT_GE(start + value("duration"), 2.0 - 1e-6) << out;
  EXPECT_LT(start + value("duration"), 2.0 + 1024 / 48000.0) << out;
  const auto loud = std::find_if(pcm.begin(), pcm.end(), [](std::int16_t v) { return std::abs(v) > 8000; });
  ASSERT_NE(loud, pcm.end());
  // The onset plays at its own time, within the codec's smearing of a step (a few samples); a track
  // shifted by the priming would put it 21 ms late.
  EXPECT_NEAR(start + static_cast<double>(loud - pcm.begin()) / 48000.0, kOnset / 48000.0, 32 / 48000.0);
}

// The real capture under the track: a tone played into a sink of this test, recorded from its monitor
// as a microphone, arrives at its level on the recording clock; the ready line names that monitor, not
// the server's default source.
TEST(AudioTrackServer, MicrophoneToneThroughTheRealCapture) {
  QOR_REQUIRE_SOUND_SERVER();
  std::vector<float> tone(48000 * 2 * 6);
  for (std::size_t i = 0; i < tone.size() / 2; ++i)
    tone[i * 2] = tone[i * 2 + 1] = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * 1000 * i / 48000.0));
  const std::string sink = "qt_track_" + std::to_string(getpid());
  testenv::LoadedModule module({"module-null-sink", "sink_name=" + sink, "rate=48000", "channels=2",
                                "sink_properties=device.description=ToneSink"});
  ASSERT_TRUE(module.ok());
  testenv::Player player(sink, "float32le", 48000, 2, tone.data(), tone.size() * sizeof(float));
  ASSERT_TRUE(player.ok());
  log::install_memory(*log::Filter::parse("info"));
  log::take_memory_lines();
  const std::int64_t start = core::clock::now_100ns();
  TrackConfig config;
  config.name = "麥克風";
  config.device_id = sink + ".monitor";
  config.start_time = static_cast<std::uint64_t>(start);
  config.bitrate_kbps = 128;
  config.role = device::AudioRole::Mic;
  auto track = AudioTrack::open(std::move(config));
  ASSERT_TRUE(track.has_value()) << track.error().to_string();
  EXPECT_EQ(count_lines(log::take_memory_lines(),
                        "音軌就緒 role=Mic track=麥克風 device=Monitor of ToneSink device_rate=48000"),
            1u);
  std::vector<aac::AacFrame> frames;
  float best = 0.0f;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (std::chrono::steady_clock::now() < end && track->samples() - track->silence() < 48000) {
    auto peak = track->pump(false, 1.0f, frames);
    ASSERT_TRUE(peak.has_value()) << peak.error().to_string();
    best = std::max(best, *peak);
    std::this_thread::sleep_for(track->poll_interval());
  }
  ASSERT_TRUE(track->finish(frames).has_value());
  EXPECT_GE(track->samples() - track->silence(), 48000u);
  EXPECT_NEAR(best, 0.5f, 0.01f);
  EXPECT_FALSE(frames.empty());
  // The track never runs ahead of the clock by more than what the last pumps delivered.
  EXPECT_LE(track->samples(), static_cast<std::uint64_t>((core::clock::now_100ns() - start) * 48000 / 10'000'000) + 4800);
}

// The ready line names the endpoint the track records: one picked by id beside the server's defaults
// (Speakers, Microphone), a default when none is picked, and the default an unknown id falls back to.
TEST(AudioTrackServer, ReadyLineNamesTheDeviceOpened) {
  QOR_REQUIRE_SOUND_SERVER();
  const std::string mic = "qt_desk_mic_" + std::to_string(getpid());
  testenv::LoadedModule module({"module-remap-source", "master=quorin_mic_feed.monitor", "source_name=" + mic,
                                "source_properties=device.description=DeskMic"});
  ASSERT_TRUE(module.ok());
  const struct {
    device::AudioRole role;
    std::optional<std::string> id;
    std::string device;
  } cases[] = {
      {device::AudioRole::System, "quorin_headphones", "Headphones"},
      {device::AudioRole::Mic, mic, "DeskMic"},
      {device::AudioRole::System, std::nullopt, "Speakers"},
      {device::AudioRole::Mic, "no_such_source", "Microphone"},
  };
  log::install_memory(*log::Filter::parse("qor_audio::track=info"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(default)"));
    log::take_memory_lines();
    TrackConfig config;
    config.name = "音軌";
    config.device_id = c.id;
    config.start_time = static_cast<std::uint64_t>(core::clock::now_100ns());
    config.bitrate_kbps = 128;
    config.role = c.role;
    auto track = AudioTrack::open(std::move(config));
    ASSERT_TRUE(track.has_value()) << track.error().to_string();
    const auto lines = log::take_memory_lines();
    EXPECT_EQ(count_lines(lines, "音軌就緒 role=" + std::string(device::debug_text(c.role)) + " track=音軌 device=" +
                                     c.device + " device_rate="),
              1u)
        << (lines.empty() ? "" : lines.front());
    std::vector<aac::AacFrame> frames;
    ASSERT_TRUE(track->finish(frames).has_value());
  }
}

// The sound server dies under a running track: the next pumps report an error instead of hanging or
// pretending, and the track can still be finished.
TEST(AudioTrackServer, ServerDeathEndsTheTrackWithAnError) {
  QOR_REQUIRE_SOUND_SERVER();
  testenv::PrivateServer server;
  ASSERT_TRUE(server.ready());
  testenv::ServerOverride use(server.server());
  TrackConfig config;
  config.name = "系統音效";
  config.start_time = static_cast<std::uint64_t>(core::clock::now_100ns());
  config.bitrate_kbps = 128;
  config.role = device::AudioRole::System;
  auto track = AudioTrack::open(std::move(config));
  ASSERT_TRUE(track.has_value()) << track.error().to_string();
  std::vector<aac::AacFrame> frames;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(track->pump(false, 1.0f, frames).has_value());
    std::this_thread::sleep_for(track->poll_interval());
  }
  server.kill_now();
  core::Result<float> r = 0.0f;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (r.has_value() && std::chrono::steady_clock::now() < end) {
    r = track->pump(false, 1.0f, frames);
    std::this_thread::sleep_for(track->poll_interval());
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Platform);
  EXPECT_TRUE(track->finish(frames).has_value());
}

}  // namespace
}  // namespace qor::audio::track
