#pragma once
// The two sample converters of an audio track: a fixed-gain down-mix to stereo and an unfiltered
// rate converter (averaging for whole downward ratios, linear interpolation otherwise).

#include <cstdint>
#include <span>
#include <vector>

namespace qor::audio::convert {

// The 32-bit float nearest to 1/√2: the gain of a speaker shared by both sides or folded into one.
inline constexpr float kHalfPower = 0.70710677f;

struct StereoGain {
  float left = 0.0f;
  float right = 0.0f;
  bool operator==(const StereoGain&) const = default;
};

// A gain matrix from any channel count to stereo, chosen from the endpoint's speaker mask and
// normalised per side so that no side sums above 1.
class Downmix {
 public:
  // `channels` 0 counts as 1; `channel_mask` 0 means the format names no speaker positions.
  Downmix(std::uint16_t channels, std::uint32_t channel_mask);

  // Appends interleaved stereo for every whole input frame; a trailing partial frame is ignored.
  void apply(std::span<const float> input, std::vector<float>& out) const;

  const std::vector<StereoGain>& gains() const { return gains_; }
  std::uint32_t channels() const { return channels_; }
  // Stereo in, (1, 0) and (0, 1): samples are copied unchanged.
  bool is_identity() const;

 private:
  std::vector<StereoGain> gains_;
  std::uint32_t channels_ = 1;
};

// Changes the frame rate of an interleaved stereo stream; its state carries over between calls, so
// the stream may be fed in chunks of any size.
class RateConverter {
 public:
  enum class Mode : std::uint8_t { Passthrough, Average, Linear };

  // Equal rates or a rate of 0 pass through; a whole downward ratio averages; anything else interpolates.
  RateConverter(std::uint32_t input_rate, std::uint32_t output_rate);

  // Appends the converted frames of `input` (an odd trailing sample is ignored).
  void process(std::span<const float> input, std::vector<float>& out);

  Mode mode() const { return mode_; }
  // Input frames per output frame in `Average` mode.
  std::uint64_t factor() const { return factor_; }
  // Input rate ÷ output rate in `Linear` mode.
  double step() const { return step_; }

 private:
  Mode mode_ = Mode::Passthrough;
  // Average
  std::uint64_t factor_ = 0;
  float sum_left_ = 0.0f;
  float sum_right_ = 0.0f;
  std::uint64_t count_ = 0;
  // Linear
  double step_ = 1.0;
  double position_ = 0.0;
  bool have_prev_ = false;
  float prev_left_ = 0.0f;
  float prev_right_ = 0.0f;
};

// Stretches or squeezes a stereo stream by a ratio a little off 1, so the sound of a device whose
// clock runs off the system clock still fills its track at the system clock's pace: the same linear
// interpolation as `RateConverter`, with a step that moves towards the ratio asked for a little every
// frame, so the pitch glides and the waveform never jumps. Until a ratio other than 1 is asked for,
// samples pass through untouched.
class ClockFollower {
 public:
  // Input frames per output frame the follower moves towards; above 1 for a device that runs fast.
  void set_ratio(double ratio) { target_ = ratio; }
  double ratio() const { return target_; }
  // The step in use now.
  double step() const { return step_; }

  // Appends the output for interleaved stereo `input` (an odd trailing sample is ignored).
  void process(std::span<const float> input, std::vector<float>& out);

 private:
  double target_ = 1.0;
  double step_ = 1.0;
  // Where the next output frame lies, in input frames past the previous input frame.
  double position_ = 1.0;
  bool following_ = false;
  float prev_left_ = 0.0f;
  float prev_right_ = 0.0f;
};

}  // namespace qor::audio::convert
