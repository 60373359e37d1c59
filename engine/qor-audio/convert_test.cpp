/*
 * Checks the down-mix matrix, the rate converter and the clock follower against worked-out
 * samples, generated streams and sine tones. The matrix tests compare the gains for each speaker
 * layout, then send frames through them. The stream tests cut one input in different ways and
 * demand identical output, which holds only if state carries over between calls. The tone tests
 * use measure() to read frequency and level back from the converted samples.
 */
#include "qor-audio/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>

namespace qor::audio::convert {
namespace {

constexpr float a = kHalfPower;

struct MatrixCase {
  std::string name;
  std::uint16_t channels;
  std::uint32_t mask;
  std::vector<StereoGain> expected;
};

// A side's gains are divided by their sum when that exceeds 1. In 5.1 the left side takes 1 from
// its front speaker and a from both the centre and the left surround, so the sum is 2.414 and the
// gains become 0.414 and 0.293.
TEST(Downmix, MatrixForEachLayout) {
  const float s51 = 0.41421354f;   // 1 / (1 + 2a)
  const float c51 = 0.2928932f;    // a / (1 + 2a)
  const float s71 = 0.32037723f;   // 1 / (1 + 3a)
  const float c71 = 0.22654091f;   // a / (1 + 3a)
  const float s6 = 1.0f / (1.0f + 4 * a);  // six channels without positions
  // A mask with fewer bits than channels counts as none, while surplus bits go unused: two
  // channels with 0x3F stay plain stereo. Without positions, channels past the second feed both
  // sides. A side summing below 1 is not raised: with the high speaker bit the right side keeps
  // its single gain of 0.707.
  const std::vector<MatrixCase> cases = {
      {"mono", 1, 0x4, {{1, 1}}},
      {"zero channels count as mono", 0, 0, {{1, 1}}},
      {"stereo with mask", 2, 0x3, {{1, 0}, {0, 1}}},
      {"stereo without mask", 2, 0, {{1, 0}, {0, 1}}},
      {"more mask bits than channels", 2, 0x3F, {{1, 0}, {0, 1}}},
      {"5.1 back", 6, 0x3F, {{s51, 0}, {0, s51}, {c51, c51}, {0, 0}, {c51, 0}, {0, c51}}},
      {"5.1 side", 6, 0x60F, {{s51, 0}, {0, s51}, {c51, c51}, {0, 0}, {c51, 0}, {0, c51}}},
      {"7.1", 8, 0x63F,
       {{s71, 0}, {0, s71}, {c71, c71}, {0, 0}, {c71, 0}, {0, c71}, {c71, 0}, {0, c71}}},
      {"quadraphonic", 4, 0x33, {{0.5857864f, 0}, {0, 0.5857864f}, {0.41421354f, 0}, {0, 0.41421354f}}},
      {"2.1 drops low frequency", 3, 0xB, {{1, 0}, {0, 1}, {0, 0}}},
      {"four channels without mask", 4, 0, {{s51, 0}, {0, s51}, {c51, c51}, {c51, c51}}},
      {"four channels, two mask bits", 4, 0x3, {{s51, 0}, {0, s51}, {c51, c51}, {c51, c51}}},
      {"six channels without mask", 6, 0,
       {{s6, 0}, {0, s6}, {a * s6, a * s6}, {a * s6, a * s6}, {a * s6, a * s6}, {a * s6, a * s6}}},
      {"high speaker bit", 2, 0x1 | (1u << 17), {{1.0f / (1 + a), 0}, {a / (1 + a), a}}},
      {"centres of front and back centre", 3, 0xC0 | 0x100, {{0.5f, 0}, {0, 0.5f}, {0.5f, 0.5f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Downmix d(c.channels, c.mask);
    ASSERT_EQ(d.gains().size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_FLOAT_EQ(d.gains()[i].left, c.expected[i].left) << "channel " << i;
      EXPECT_FLOAT_EQ(d.gains()[i].right, c.expected[i].right) << "channel " << i;
    }
  }
}

TEST(Downmix, StereoIdentityCopiesSamplesBitForBit) {
  for (std::uint32_t mask : {0x3u, 0u}) {
    const Downmix d(2, mask);
    EXPECT_TRUE(d.is_identity());
    // NaN never equals itself and -0.0 equals 0.0, so only a byte comparison shows that nothing
    // changed. The identity copies the odd fifth sample too, hence a size of 1 + 5.
    const std::vector<float> in = {1.5f, -2.0f, NAN, 0.25f, -0.0f};
    std::vector<float> out = {9.0f};
    d.apply(in, out);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], 9.0f);
    EXPECT_EQ(0, std::memcmp(out.data() + 1, in.data(), in.size() * sizeof(float)));
  }
}

TEST(Downmix, SumsWholeFramesAndIgnoresTrailingPart) {
  const Downmix mono(1, 0);
  std::vector<float> out;
  mono.apply(std::vector<float>{0.5f, -1.25f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, -1.25f, -1.25f}));

  // Front left plus a high speaker bit: not the identity, so a trailing sample is dropped.
  const Downmix two(2, 0x1 | (1u << 20));
  ASSERT_FALSE(two.is_identity());
  out.clear();
  // Three frames and a lone 7, which is dropped. The frames read out each channel's gains alone
  // and then their sum: 0.586, 0.414 and 1 on the left.
  two.apply(std::vector<float>{1, 0, 0, 1, 1, 1, 7}, out);
  ASSERT_EQ(out.size(), 6u);
  const float l0 = 1.0f / (1 + a);
  const float l1 = a * l0;
  EXPECT_FLOAT_EQ(out[0], l0);
  EXPECT_FLOAT_EQ(out[1], 0.0f);
  EXPECT_FLOAT_EQ(out[2], l1);
  EXPECT_FLOAT_EQ(out[3], a);
  EXPECT_FLOAT_EQ(out[4], l0 + l1);
  EXPECT_FLOAT_EQ(out[5], a);

  // 5.1: no clamping when the sources are loud.
  const Downmix surround(6, 0x3F);
  out.clear();
  surround.apply(std::vector<float>{2, 2, 2, 2, 2, 2}, out);
  EXPECT_FLOAT_EQ(out[0], 2.0f);
  EXPECT_FLOAT_EQ(out[1], 2.0f);
}

TEST(RateConverter, ModeFromRates) {
  struct Case {
    std::uint32_t in, out;
    RateConverter::Mode mode;
    std::uint64_t factor;
    double step;
  };
  using M = RateConverter::Mode;
  // `factor` is compared only in Average mode and `step` only in Linear mode; elsewhere the
  // columns are fillers. 16000 to 48000 is a whole ratio too, but upward, so it interpolates.
  const Case cases[] = {
      {48000, 48000, M::Passthrough, 0, 1.0},
      {0, 48000, M::Passthrough, 0, 1.0},
      {48000, 0, M::Passthrough, 0, 1.0},
      {96000, 48000, M::Average, 2, 1.0},
      {48000, 16000, M::Average, 3, 1.0},
      {44100, 48000, M::Linear, 0, 0.91875},
      {48000, 44100, M::Linear, 0, 48000.0 / 44100.0},
      {16000, 48000, M::Linear, 0, 1.0 / 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    const RateConverter r(c.in, c.out);
    EXPECT_EQ(r.mode(), c.mode);
    if (c.mode == M::Average) {
      EXPECT_EQ(r.factor(), c.factor);
    }
    if (c.mode == M::Linear) {
      EXPECT_EQ(r.step(), c.step);
    }
  }
}

TEST(RateConverter, AverageWaitsForWholeGroups) {
  RateConverter r(96000, 48000);
  std::vector<float> out;
  // (1, 2) and (3, 4) average to (2, 3), while (5, 6) waits until the next call brings (7, 8) and
  // gives (6, 7). Were the stray 99 kept, left and right would swap from there on.
  r.process(std::vector<float>{1, 2, 3, 4, 5, 6, 99}, out);  // three frames and a stray sample
  EXPECT_EQ(out, (std::vector<float>{2, 3}));
  r.process(std::vector<float>{7, 8}, out);
  EXPECT_EQ(out, (std::vector<float>{2, 3, 6, 7}));
}

TEST(RateConverter, LinearEmitsFirstFrameThenInterpolates) {
  RateConverter r(24000, 48000);  // step 0.5
  std::vector<float> out;
  r.process(std::vector<float>{0, 10}, out);
  EXPECT_TRUE(out.empty());
  // With two frames to work between, positions 0 and 0.5 come out: (0, 10) and (0.5, 15). Position
  // 1 is the second frame itself and waits for the third to arrive.
  r.process(std::vector<float>{1, 20}, out);
  EXPECT_EQ(out, (std::vector<float>{0, 10, 0.5f, 15}));
  r.process(std::vector<float>{3, 40}, out);
  EXPECT_EQ(out, (std::vector<float>{0, 10, 0.5f, 15, 1, 20, 2, 30}));
}

// The state carries across calls: any split of the stream gives the same samples, bit for bit.
TEST(RateConverter, OutputDoesNotDependOnChunkSizes) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  // 10007 divides by neither 2 nor 3, so the averaging rates end on an unfinished group.
  std::vector<float> stream(2 * 10007);
  for (float& s : stream) s = sample(rng);

  const std::pair<std::uint32_t, std::uint32_t> rates[] = {
      {44100, 48000}, {48000, 44100}, {96000, 48000}, {48000, 16000}, {16000, 48000}, {48000, 48000}, {22050, 48000}};
  for (auto [in_rate, out_rate] : rates) {
    SCOPED_TRACE(std::to_string(in_rate) + " -> " + std::to_string(out_rate));
    RateConverter whole(in_rate, out_rate);
    std::vector<float> expected;
    whole.process(stream, expected);

    for (std::size_t max_frames : {1u, 3u, 441u, 4096u}) {
      RateConverter chunked(in_rate, out_rate);
      std::vector<float> got;
      std::uniform_int_distribution<std::size_t> size(0, max_frames);
      for (std::size_t pos = 0; pos < stream.size();) {
        // Doubling a frame count keeps chunks on frame borders; an odd length would lose a sample
        // and swap the sides. A draw of 0 gives an empty chunk, which must leave the state alone.
        const std::size_t n = std::min(2 * size(rng), stream.size() - pos);
        chunked.process(std::span(stream).subspan(pos, n), got);
        pos += n;
      }
      ASSERT_EQ(got.size(), expected.size()) << "chunks up to " << max_frames;
      EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), got.size() * sizeof(float))) << "chunks up to " << max_frames;
    }
  }
}

// Frequency by counting upward zero crossings; level as RMS over whole periods.
struct ToneStats {
  double frequency;
  double rms;
};
// Measures from the first upward crossing to the last, so n crossings span n - 1 whole periods and
// no part period skews the RMS. The channel must hold at least two crossings.
ToneStats measure(std::span<const float> stereo, int channel, double rate) {
  std::size_t crossings = 0, first = 0, last = 0;
  for (std::size_t i = 1; i < stereo.size() / 2; ++i) {
    if (stereo[2 * (i - 1) + channel] < 0 && stereo[2 * i + channel] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  double sum = 0;
  for (std::size_t i = first; i < last; ++i) sum += double(stereo[2 * i + channel]) * stereo[2 * i + channel];
  return {double(crossings - 1) * rate / double(last - first), std::sqrt(sum / double(last - first))};
}

TEST(RateConverter, SineKeepsFrequencyAndLevel) {
  const double amplitude = 0.5;
  std::vector<float> in(2 * 44100);
  for (std::size_t i = 0; i < 44100; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 44100.0);
    in[2 * i] = float(v);
    // The right side is the left negated, so any mixing of the two would lower the level.
    in[2 * i + 1] = float(-v);
  }
  RateConverter r(44100, 48000);
  std::vector<float> out;
  r.process(in, out);
  EXPECT_NEAR(double(out.size() / 2), 48000.0, 2.0);
  for (int ch : {0, 1}) {
    const ToneStats t = measure(out, ch, 48000.0);
    EXPECT_NEAR(t.frequency, 1000.0, 0.5);
    EXPECT_NEAR(20 * std::log10(t.rms / (amplitude / std::sqrt(2.0))), 0.0, 0.1);
  }
}

// A device whose clock runs off: the follower lays its sound out at the ratio asked for, gliding to it,
// whatever the chunks, with no step in the waveform larger than the tone's own.
TEST(ClockFollower, FollowsTheRatioSmoothlyInAnyChunks) {
  constexpr std::size_t kFrames = 480'000;  // ten seconds at 48 kHz
  constexpr double kTone = 1000.0;
  std::vector<float> in(2 * kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    in[2 * i] = in[2 * i + 1] = float(0.5 * std::sin(2 * std::numbers::pi * kTone * double(i) / 48000.0));
  }
  // The largest step between neighbours of a 0.5 sine at 1 kHz, and a little for the interpolation.
  const float max_step = float(0.5 * 2 * std::numbers::pi * kTone / 48000.0 * 1.01);
  // At 1000 ppm the length should change by about 480 frames, and the check on it allows 480 ×
  // 0.05 + 2 = 26 for the glide.
  for (double ppm : {-1000.0, -50.0, 0.0, 50.0, 1000.0}) {
    SCOPED_TRACE(std::to_string(ppm) + " ppm");
    const double ratio = 1.0 + ppm * 1e-6;
    std::vector<std::vector<float>> outs;
    for (std::size_t chunk : {480u, 4801u}) {
      ClockFollower f;
      f.set_ratio(ratio);
      std::vector<float> out;
      for (std::size_t pos = 0; pos < in.size(); pos += 2 * chunk) {
        f.process(std::span(in).subspan(pos, std::min(2 * chunk, in.size() - pos)), out);
      }
      // Exact equality: the glide has to land on the ratio, not merely come near it.
      EXPECT_EQ(f.step(), ratio);
      outs.push_back(std::move(out));
    }
    ASSERT_EQ(outs[0], outs[1]);
    const auto& out = outs[0];
    // The glide to the ratio costs a fraction of the ten seconds' difference.
    EXPECT_NEAR(double(out.size() / 2), double(kFrames) / ratio, std::fabs(ppm) * 1e-6 * kFrames * 0.05 + 2);
    float largest = 0;
    for (std::size_t i = 2; i < out.size(); i += 2) largest = std::max(largest, std::fabs(out[i] - out[i - 2]));
    EXPECT_LE(largest, max_step);
    // Measures the second half, when the glide is over. Reading 1.001 input frames per output
    // frame raises 1000 Hz to 1001 Hz. Both channels are equal, so the half may start on either.
    EXPECT_NEAR(measure(std::span(out).subspan(out.size() / 2), 0, 48000.0).frequency, kTone * ratio, 0.02);
  }
}

TEST(ClockFollower, PassesSamplesThroughUntilTheClockIsOff) {
  ClockFollower f;
  std::vector<float> out;
  f.process(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  // Once it follows, the frame after the last one passed on comes next: nothing twice, nothing missing.
  f.set_ratio(1.0 + 1e-9);
  // (0.5, 0.6) lies one input frame past (0.3, 0.4), the last one passed on, and comes out
  // unchanged. (0.7, 0.8) is held back until a further frame is in.
  f.process(std::vector<float>{0.5f, 0.6f, 0.7f, 0.8f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}));
}

}  // namespace
}  // namespace qor::audio::convert
