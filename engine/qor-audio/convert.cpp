/*
 * Brings interleaved float audio to stereo and to another sample rate. The downmix weighs each
 * input channel by its speaker position; the rate converter and the clock follower then work on
 * stereo frames only. Both keep their position and last frame between calls, so a stream may be
 * cut into chunks anywhere between frames, but each stream needs its own object and its chunks in
 * order.
 */
#include "qor-audio/convert.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace qor::audio::convert {
namespace {

constexpr float a = kHalfPower;

// Gains by speaker bit of the channel mask; bits 11 and above share (a, a).
constexpr std::array<StereoGain, 11> kSpeakerGains{{
    {1.0f, 0.0f},  // front left
    {0.0f, 1.0f},  // front right
    {a, a},        // front centre
    {0.0f, 0.0f},  // low frequency
    {a, 0.0f},     // back left
    {0.0f, a},     // back right
    {a, 0.0f},     // front left of centre
    {0.0f, a},     // front right of centre
    {a, a},        // back centre
    {a, 0.0f},     // side left
    {0.0f, a},     // side right
}};

StereoGain speaker_gain(unsigned bit) { return bit < kSpeakerGains.size() ? kSpeakerGains[bit] : StereoGain{a, a}; }

}  // namespace

// Builds one gain pair per input channel. Mono goes to both sides at full gain. Without a mask the
// first two channels are left and right, and any further ones get the shared centre gain.
Downmix::Downmix(std::uint16_t channels, std::uint32_t channel_mask) : channels_(std::max<std::uint32_t>(channels, 1)) {
  if (channels_ == 1) {
    gains_.push_back({1.0f, 1.0f});
    return;
  }
  gains_.reserve(channels_);
  if (channel_mask == 0) {
    gains_.push_back({1.0f, 0.0f});
    gains_.push_back({0.0f, 1.0f});
  } else {
    // m &= m - 1 clears the lowest set bit, so channels are matched to speakers in ascending bit
    // order: mask 0x3F assigns bits 0 to 5 to channels 0 to 5. Mask bits beyond the channel count
    // are ignored.
    for (std::uint32_t m = channel_mask; m != 0 && gains_.size() < channels_; m &= m - 1) {
      gains_.push_back(speaker_gain(static_cast<unsigned>(std::countr_zero(m))));
    }
  }
  // Channels that the mask does not cover are mixed equally into both sides.
  gains_.resize(channels_, StereoGain{a, a});

  float sum_left = 0.0f;
  float sum_right = 0.0f;
  for (const StereoGain& g : gains_) {
    sum_left += g.left;
    sum_right += g.right;
  }
  // Scales a side down when its gains add up to more than 1, so input within ±1 stays there. With
  // mask 0x3F the left sum is 1 + 2a, and each left gain is divided by that. Smaller sums are not
  // raised.
  if (sum_left > 1.0f) {
    const float s = 1.0f / sum_left;
    for (StereoGain& g : gains_) g.left *= s;
  }
  if (sum_right > 1.0f) {
    const float s = 1.0f / sum_right;
    for (StereoGain& g : gains_) g.right *= s;
  }
}

bool Downmix::is_identity() const {
  return channels_ == 2 && gains_.size() == 2 && gains_[0] == StereoGain{1.0f, 0.0f} &&
         gains_[1] == StereoGain{0.0f, 1.0f};
}

void Downmix::apply(std::span<const float> input, std::vector<float>& out) const {
  if (is_identity()) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  const std::size_t frames = input.size() / channels_;
  out.reserve(out.size() + frames * 2);
  const float* p = input.data();
  for (std::size_t f = 0; f < frames; ++f, p += channels_) {
    float left = 0.0f;
    float right = 0.0f;
    for (std::uint32_t c = 0; c < channels_; ++c) {
      left += p[c] * gains_[c].left;
      right += p[c] * gains_[c].right;
    }
    out.push_back(left);
    out.push_back(right);
  }
}

RateConverter::RateConverter(std::uint32_t input_rate, std::uint32_t output_rate) {
  // Zero rates are caught first because the modulo and the division below would fail on them.
  if (input_rate == 0 || output_rate == 0 || input_rate == output_rate) {
    mode_ = Mode::Passthrough;
  } else if (input_rate % output_rate == 0) {
    mode_ = Mode::Average;
    factor_ = input_rate / output_rate;
  } else {
    mode_ = Mode::Linear;
    // Input frames advanced per output frame: 44100 to 48000 gives 0.91875, and 24000 to 48000
    // gives 0.5.
    step_ = static_cast<double>(input_rate) / static_cast<double>(output_rate);
  }
}

void RateConverter::process(std::span<const float> input, std::vector<float>& out) {
  const std::size_t frames = input.size() / 2;
  switch (mode_) {
    case Mode::Passthrough:
      out.insert(out.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(frames * 2));
      return;
    case Mode::Average: {
      const float divisor = static_cast<float>(factor_);
      for (std::size_t f = 0; f < frames; ++f) {
        sum_left_ += input[2 * f];
        sum_right_ += input[2 * f + 1];
        // Sums and count outlast the call, so a group may span chunks: with a factor of 3, four
        // frames yield one output and leave one frame waiting.
        if (++count_ == factor_) {
          out.push_back(sum_left_ / divisor);
          out.push_back(sum_right_ / divisor);
          sum_left_ = 0.0f;
          sum_right_ = 0.0f;
          count_ = 0;
        }
      }
      return;
    }
    case Mode::Linear:
      for (std::size_t f = 0; f < frames; ++f) {
        const float left = input[2 * f];
        const float right = input[2 * f + 1];
        if (have_prev_) {
          // position_ is the next output's place between the previous input frame (0) and the
          // current one (1). With a step of 1.5 from position 0, one output is made and 1.5 - 1 =
          // 0.5 carries over; the next frame gives one output and leaves 1.0, and the one after
          // gives none.
          while (position_ < 1.0) {
            const auto t = static_cast<float>(position_);
            out.push_back((left - prev_left_) * t + prev_left_);
            out.push_back((right - prev_right_) * t + prev_right_);
            position_ += step_;
          }
          position_ -= 1.0;
        } else {
          have_prev_ = true;
        }
        prev_left_ = left;
        prev_right_ = right;
      }
      return;
  }
}

namespace {
// The most the follower's step moves per output frame: a whole 1000 ppm turn takes a fifth of a
// second, far too slow to hear as anything but the tiny change of pitch it is.
constexpr double kStepSlew = 1e-7;
}  // namespace

void ClockFollower::process(std::span<const float> input, std::vector<float>& out) {
  const std::size_t frames = input.size() / 2;
  // Also protects the index 2 * frames - 2 below from wrapping.
  if (frames == 0) return;
  if (!following_ && target_ == 1.0) {
    // Each output frame is its input frame: the previous one is out already, the next lies one on.
    out.insert(out.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    prev_left_ = input[2 * frames - 2];
    prev_right_ = input[2 * frames - 1];
    return;
  }
  // Stays set even if the target returns to 1.0, because position_ may by then lie between two
  // input frames and plain copying would make a jump.
  following_ = true;
  for (std::size_t f = 0; f < frames; ++f) {
    const float left = input[2 * f];
    const float right = input[2 * f + 1];
    while (position_ < 1.0) {
      const auto t = static_cast<float>(position_);
      out.push_back((left - prev_left_) * t + prev_left_);
      out.push_back((right - prev_right_) * t + prev_right_);
      // Moves the step towards the target by at most kStepSlew per output frame, so going from 1.0
      // to 1.001 takes about 10,000 frames.
      step_ += std::clamp(target_ - step_, -kStepSlew, kStepSlew);
      position_ += step_;
    }
    position_ -= 1.0;
    prev_left_ = left;
    prev_right_ = right;
  }
}

}  // namespace qor::audio::convert
