#include "qor-audio/mix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

namespace qor::audio::mix {
namespace {

std::vector<float> frames_of(std::size_t frames, float left, float right) {
  std::vector<float> v;
  for (std::size_t i = 0; i < frames; ++i) {
    v.push_back(left);
    v.push_back(right);
  }
  return v;
}

TEST(MixBus, DrainFollowsSlowerInputWithinAllowance) {
  const MixBus bus(2);
  EXPECT_FALSE(bus.drain(0));
  bus.push(0, 0, frames_of(48000, 0.25f, -0.25f));

  auto first = bus.drain(28800);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start_frame, 0u);
  EXPECT_EQ(first->samples.size(), 2u * 19200);

  auto second = bus.drain(0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->start_frame, 19200u);
  EXPECT_EQ(second->samples.size(), 2u * 28800);
  EXPECT_EQ(second->samples.back(), -0.25f);
  EXPECT_FALSE(bus.drain(0));
}

// How far a drain with the live allowance of 600 ms (28,800 frames) may go: the slowest open input
// holds the mix back, but not beyond the allowance behind the furthest live sound; silence that only
// keeps an input's place never sets the pace, and an input that is done holds nothing back.
TEST(MixBus, DrainPaceFollowsLiveSoundOnly) {
  struct Push {
    std::size_t input;
    std::uint64_t end;  // pushed frames 0..end
    Sound sound;
  };
  struct Case {
    const char* what;
    std::vector<Push> pushes;
    std::vector<std::size_t> closed;
    std::uint64_t expected_end;
  };
  const Case cases[] = {
      {"both live: the slower one", {{0, 48000, Sound::Live}, {1, 40000, Sound::Live}}, {}, 40000},
      {"one live input stalled: the allowance behind the other", {{0, 48000, Sound::Live}}, {}, 19200},
      {"a muted input far ahead waits for the late live one",
       {{0, 9600, Sound::Live}, {1, 96000, Sound::Filler}}, {}, 9600},
      {"a muted input ahead of a device that has not sounded yet", {{1, 96000, Sound::Filler}}, {}, 0},
      {"live sound in filler's wake: the allowance behind the live sound",
       {{0, 96000, Sound::Live}, {1, 48000, Sound::Filler}}, {}, 67200},
      {"a closed input holds nothing back", {{0, 9600, Sound::Live}}, {1}, 9600},
      {"every input closed: all of it", {{0, 9600, Sound::Live}, {1, 96000, Sound::Filler}}, {0, 1}, 96000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MixBus bus(2);
    for (const auto& p : c.pushes) bus.push(p.input, 0, frames_of(p.end, 0.25f, 0.25f), p.sound);
    for (std::size_t input : c.closed) bus.close(input);
    const auto block = bus.drain(28800);
    EXPECT_EQ(block ? block->samples.size() / 2 : 0, c.expected_end);
    // With no allowance (the end of a recording) everything pushed comes out.
    const auto rest = bus.drain(0);
    const std::uint64_t furthest = std::max_element(c.pushes.begin(), c.pushes.end(), [](auto& a, auto& b) {
                                     return a.end < b.end;
                                   })->end;
    EXPECT_EQ(c.expected_end + (rest ? rest->samples.size() / 2 : 0), furthest);
  }
}

class FakeClock final : public core::clock::Clock {
 public:
  std::int64_t now = 1'000'000'000;
  std::int64_t now_100ns() override { return now; }
  void sleep_until_100ns(std::int64_t instant) override { now = std::max(now, instant); }
};

// An open input that still delivers is waited for however far behind the other it lies; one that has
// gone quiet for longer than the limit (a hung thread) is left the live allowance only, and so is
// sound it said it keeps back; and the furthest input never runs past what the bus holds ahead.
TEST(MixBus, LateInputIsWaitedForWhileItDelivers) {
  constexpr std::uint64_t kAllowance = 28'800;
  struct Case {
    const char* what;
    std::int64_t quiet;               // how long input 1 has said nothing when input 0 pushes and the mix drains
    std::uint64_t behind_end;         // input 1's live sound: frames 0..behind_end (0: none)
    std::optional<std::uint64_t> held;  // input 1 keeps sound back from this frame
    std::uint64_t ahead_end;          // input 0's live sound: frames 0..ahead_end
    std::uint64_t expected_end;
  };
  const Case cases[] = {
      {"1.5 s behind and delivering", 0, 24'000, std::nullopt, 96'000, 24'000},
      {"delivering up to the quiet limit", kInputQuietLimit, 24'000, std::nullopt, 96'000, 24'000},
      {"quiet past the limit: the allowance behind the live sound", kInputQuietLimit + 1, 24'000, std::nullopt,
       96'000, 67'200},
      {"sound kept back by an input that still speaks", kInputQuietLimit, 0, 12'000, 96'000, 12'000},
      {"sound kept back by an input quiet past the limit", kInputQuietLimit + 1, 0, 12'000, 96'000, 67'200},
      {"further behind than the bus waits", 0, 24'000, std::nullopt, 24'000 + kLongestWaitFrames + 48'000, 72'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    const MixBus bus(2, clock);
    if (c.behind_end) bus.push(1, 0, frames_of(c.behind_end, 0.5f, 0.5f));
    if (c.held) bus.hold(1, c.held);
    clock.now += c.quiet;
    bus.push(0, 0, frames_of(c.ahead_end, 0.25f, 0.25f));
    const auto block = bus.drain(kAllowance);
    EXPECT_EQ(block ? block->samples.size() / 2 : 0, c.expected_end);
  }
}

// A thread starved by a busy machine pushes its input's sound in bursts, after its first pump each one
// and a half seconds of it at once, while the other input keeps time: the burst is late, not lost, and the mix that is
// drained every 20 ms holds all of it, as the device's own track does.
TEST(MixBus, SoundOfAStarvedInputComingInBurstsStaysInTheMix) {
  constexpr std::int64_t kStep = 200'000;  // 20 ms
  constexpr std::uint64_t kChunk = 960;    // frames per 20 ms
  constexpr int kSteps = 200;              // four seconds
  constexpr int kBurstEvery = 75;
  FakeClock clock;
  const MixBus bus(2, clock);
  std::vector<float> mixed;
  bool contiguous = true;
  const auto take = [&](std::uint64_t allowance) {
    while (auto b = bus.drain(allowance)) {
      contiguous = contiguous && b->start_frame == mixed.size() / 2;
      mixed.insert(mixed.end(), b->samples.begin(), b->samples.end());
    }
  };
  std::uint64_t starved_pushed = 0;
  for (int step = 1; step <= kSteps; ++step) {
    clock.now += kStep;
    bus.push(1, (step - 1) * kChunk, frames_of(kChunk, 0.25f, 0.25f));
    if (step == 1 || step % kBurstEvery == 0 || step == kSteps) {
      const std::uint64_t due = step * kChunk;
      bus.push(0, starved_pushed, frames_of(due - starved_pushed, 0.5f, 0.5f));
      starved_pushed = due;
    }
    take(28'800);
  }
  bus.close(0);
  bus.close(1);
  take(0);

  EXPECT_EQ(bus.late_frames(), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(contiguous);
  ASSERT_EQ(mixed.size(), 2u * kSteps * kChunk);
  EXPECT_EQ(std::count(mixed.begin(), mixed.end(), 0.75f), static_cast<std::ptrdiff_t>(mixed.size()));
}

// The end of a recording waits for the inputs still at work and gives up on one that has gone quiet:
// every push or word about sound kept back counts, and a closed input is never waited for.
TEST(MixBus, OpenInputThatSaysNothingGoesQuiet) {
  FakeClock clock;
  const MixBus bus(2, clock);
  clock.now += kInputQuietLimit;
  EXPECT_FALSE(bus.input_gone_quiet());
  clock.now += 1;
  EXPECT_TRUE(bus.input_gone_quiet()) << "inputs that never spoke";
  bus.push(0, 0, frames_of(10, 0, 0), Sound::Filler);
  bus.hold(1, std::nullopt);
  EXPECT_FALSE(bus.input_gone_quiet());
  clock.now += kInputQuietLimit + 1;
  bus.push(0, 10, frames_of(10, 0.5f, 0.5f));
  EXPECT_TRUE(bus.input_gone_quiet()) << "input 1 silent past the limit";
  bus.close(1);
  EXPECT_FALSE(bus.input_gone_quiet());
}

TEST(MixBus, PushesTooShortToHoldAFrameChangeNothing) {
  const MixBus bus(2);
  bus.push(0, 1000, std::vector<float>{});
  bus.push(1, 1000, std::vector<float>{0.5f});
  EXPECT_FALSE(bus.drain(0));  // neither position moved
  bus.push(0, 0, frames_of(10, 1, 1));
  bus.push(1, 0, frames_of(5, 1, 1));
  auto b = bus.drain(1000);  // waits for input 1, not for frame 1000
  ASSERT_TRUE(b);
  EXPECT_EQ(b->samples.size(), 2u * 5);
}

TEST(MixBus, InputsAddAndDrainedFramesAreDropped) {
  const MixBus bus(2);
  bus.push(0, 0, frames_of(100, 0.75f, 0.0f));
  bus.push(1, 0, frames_of(100, 0.5f, 0.125f));
  auto b = bus.drain(0);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->samples.size(), 200u);
  EXPECT_EQ(b->samples[0], 1.25f);  // above full scale, kept
  EXPECT_EQ(b->samples[1], 0.125f);

  // A late push straddling the drained front only adds its part from frame 100 on.
  bus.push(0, 100, frames_of(100, 0.5f, 0.5f));
  bus.push(1, 50, frames_of(100, 0.25f, 0.25f));
  b = bus.drain(1000);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->start_frame, 100u);
  ASSERT_EQ(b->samples.size(), 2u * 50);
  for (float s : b->samples) EXPECT_EQ(s, 0.75f);

  // Wholly before the front: nothing is added.
  bus.push(1, 0, frames_of(150, 9.0f, 9.0f));
  b = bus.drain(0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->start_frame, 150u);
  for (float s : b->samples) EXPECT_EQ(s, 0.5f);
}

TEST(MixBus, GapsAreSilenceAndUnknownInputsStillAdd) {
  const MixBus bus(1);
  bus.push(0, 10, frames_of(2, 1, 1));
  bus.push(7, 0, frames_of(12, 0.5f, 0.5f));  // no such input: adds, tracks no position
  auto b = bus.drain(0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->start_frame, 0u);
  const std::vector<float> expected = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f,
                                       0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.5f, 1.5f, 1.5f, 1.5f};
  EXPECT_EQ(b->samples, expected);

  // Frames no input touched drain as zeros.
  bus.push(0, 20, frames_of(1, 1, 1));
  b = bus.drain(0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->start_frame, 12u);
  EXPECT_EQ(b->samples, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
}

// Captured sound that comes after the mix has moved past its place is lost from the mix: the bus
// counts it per input so the loss can be reported; silence that only keeps a place is not counted.
TEST(MixBus, LateLiveSoundIsCountedPerInput) {
  const MixBus bus(2);
  bus.push(0, 0, frames_of(48'000, 0.25f, 0.25f));
  ASSERT_TRUE(bus.drain(28'800));  // the mix goes on without input 1: frames 0..19,199
  bus.push(1, 0, frames_of(24'000, 0.5f, 0.5f));                // 19,200 of them too late
  bus.push(1, 0, frames_of(4'800, 0.0f, 0.0f), Sound::Filler);  // place-keeping silence: no loss
  bus.push(0, 48'000, frames_of(480, 0.25f, 0.25f));            // in time
  EXPECT_EQ(bus.late_frames(), (std::vector<std::uint64_t>{0, 19'200}));
}

TEST(MixBus, BusWithoutInputsNeverDrains) {
  const MixBus bus(0);
  bus.push(0, 0, frames_of(10, 1, 1));
  EXPECT_FALSE(bus.drain(0));
}

// A position from a broken clock must not make the bus allocate up to it.
TEST(MixBus, FarFuturePushIsBounded) {
  const std::uint64_t far_positions[] = {std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max() - 1};
  for (std::uint64_t far : far_positions) {
    SCOPED_TRACE(far);
    const MixBus bus(2);
    bus.push(0, 0, frames_of(10, 1, 1));
    bus.push(1, far, frames_of(4, 1, 1));
    auto b = bus.drain(0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->start_frame, 0u);
    EXPECT_LE(b->samples.size(), 2 * kMaxAheadFrames);
    // The bus stays usable: later frames still line up.
    const std::uint64_t next = b->start_frame + b->samples.size() / 2;
    bus.push(0, next, frames_of(3, 0.5f, 0.5f));
    bus.push(1, next, frames_of(3, 0.5f, 0.5f));
    b = bus.drain(0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->start_frame, next);
    EXPECT_EQ(b->samples, frames_of(3, 1, 1));
  }
}

// Two producers push at their own pace while the consumer drains: every frame comes out exactly once,
// in one gap-free run, holding both inputs' values.
TEST(MixBus, ConcurrentPushAndDrainHandOutEachFrameOnce) {
  constexpr std::uint64_t kFrames = 200'000;
  const MixBus bus(2);
  auto value = [](std::uint64_t frame, int input) { return float((frame * (input ? 7 : 3)) % 1001); };
  auto producer = [&](int input, std::size_t chunk) {
    std::vector<float> buf;
    for (std::uint64_t f = 0; f < kFrames; f += chunk) {
      const std::uint64_t n = std::min<std::uint64_t>(chunk, kFrames - f);
      buf.clear();
      for (std::uint64_t i = 0; i < n; ++i) {
        buf.push_back(input == 0 ? value(f + i, 0) : 0.0f);
        buf.push_back(input == 1 ? value(f + i, 1) : 0.0f);
      }
      bus.push(static_cast<std::size_t>(input), f, buf);
      if (input == 1) std::this_thread::yield();
    }
  };

  std::vector<float> mixed;
  std::uint64_t next = 0;
  bool ok = true;
  auto take = [&](std::optional<MixBlock> b) {
    if (!b) return;
    ok = ok && b->start_frame == next;
    next += b->samples.size() / 2;
    mixed.insert(mixed.end(), b->samples.begin(), b->samples.end());
  };
  std::thread a(producer, 0, 480);
  std::thread b(producer, 1, 441);
  while (next < kFrames) {
    // An allowance larger than the run: always wait for the slower input.
    take(bus.drain(std::numeric_limits<std::uint64_t>::max()));
  }
  a.join();
  b.join();
  take(bus.drain(0));

  EXPECT_TRUE(ok);
  ASSERT_EQ(mixed.size(), 2 * kFrames);
  for (std::uint64_t f = 0; f < kFrames; ++f) {
    ASSERT_EQ(mixed[2 * f], value(f, 0)) << "frame " << f;
    ASSERT_EQ(mixed[2 * f + 1], value(f, 1)) << "frame " << f;
  }
}

TEST(MixBus, ConcurrentDrainWithAllowanceKeepsOneRun) {
  constexpr std::uint64_t kFrames = 96'000;
  const MixBus bus(2);
  auto producer = [&](std::size_t input, std::uint64_t chunk) {
    const std::vector<float> buf = frames_of(chunk, 1, 1);
    for (std::uint64_t f = 0; f < kFrames; f += chunk) bus.push(input, f, buf);
  };
  std::uint64_t next = 0;
  bool contiguous = true;
  bool in_range = true;
  auto take = [&](std::optional<MixBlock> b) {
    if (!b) return;
    contiguous = contiguous && b->start_frame == next;
    next += b->samples.size() / 2;
    for (float s : b->samples) in_range = in_range && (s == 0 || s == 1 || s == 2);
  };
  std::thread a(producer, 0, 480);
  std::thread b(producer, 1, 960);
  while (next + 1000 < kFrames) take(bus.drain(1000));
  a.join();
  b.join();
  take(bus.drain(0));
  EXPECT_TRUE(contiguous);
  EXPECT_TRUE(in_range);
  EXPECT_EQ(next, kFrames);
}

}  // namespace
}  // namespace qor::audio::mix
