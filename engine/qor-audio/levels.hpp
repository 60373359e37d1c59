#pragma once
// Sound levels of a finished recording (decoded with FFmpeg to 16-bit PCM) and the volume setting of an
// endpoint on the PulseAudio server: what the console's meter and levels commands measure.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor-audio/device.hpp"
#include "qor-core/errors.hpp"

namespace qor::audio::levels {

struct VideoStreamInfo {
  std::uint32_t stream = 0;  // index among all streams of the file
  std::string_view codec;    // "H.264", "HEVC", "AV1" or "（未知）"
  std::uint32_t width = 0;   // as the file declares it; 0 when it declares none
  std::uint32_t height = 0;
  std::uint64_t frames = 0;  // pictures the decoder delivered
  bool operator==(const VideoStreamInfo&) const = default;
};

struct AudioTrackLevels {
  std::uint64_t track = 0;   // ordinal among the file's audio streams
  std::uint32_t stream = 0;  // index among all streams of the file
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint64_t samples = 0;  // decoded samples, all channels together
  double duration_seconds = 0;
  float peak = 0;  // linear, 0..1
  float rms = 0;
  // Share of samples that are exactly zero; 0 for a track without samples, which holds no sound,
  // silent or not.
  float zero_fraction = 0;
  // RMS of each complete block of kEnvelopeBlock interleaved samples.
  std::vector<float> envelope;
  bool operator==(const AudioTrackLevels&) const = default;
};

struct LevelsReport {
  std::vector<VideoStreamInfo> video;  // streams that could be decoded, in stream order
  std::vector<AudioTrackLevels> audio;
  // The file ends inside a box (a recording cut short by a crash): only what the complete boxes
  // before it hold was measured.
  bool damaged_end = false;
  bool operator==(const LevelsReport&) const = default;
};

// Interleaved samples per envelope value: 10 ms of 48 kHz stereo.
inline constexpr std::size_t kEnvelopeBlock = 960;

// Running totals of one track; blocks of the envelope run on across calls of `add`.
class TrackAccumulator {
 public:
  void add(std::span<const std::int16_t> samples);
  // Sets the measures of `track` (its rate and channels must be set already).
  void finish(AudioTrackLevels& track) const;

 private:
  std::uint64_t samples_ = 0;
  std::uint64_t zeros_ = 0;
  double sum_squares_ = 0;
  double block_sum_ = 0;
  std::size_t block_count_ = 0;
  float peak_ = 0;
  std::vector<float> envelope_;
};

// Decodes every audio and video stream of the file once, start to end, and measures them.
core::Result<LevelsReport> analyze_file(const std::filesystem::path& path);

// Where the last complete top-level box of an MP4 file ends (the whole file when it holds no box
// that runs past its end).
core::Result<std::uint64_t> complete_boxes_length(const std::filesystem::path& path);

struct EndpointVolume {
  float scalar = 0;  // 1.0 = 100 %; the server allows more
  bool muted = false;
};

// Volume (the average over the endpoint's channels) and mute switch of the endpoint.
core::Result<EndpointVolume> endpoint_volume(const std::string& id, device::AudioRole role);

}  // namespace qor::audio::levels
