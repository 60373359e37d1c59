#pragma once
// The video encoder of a recording: libx264 in software, or libavcodec's h264_vaapi / hevc_vaapi on a
// DRM render node. NV12 canvases in, Annex B access units out, presentation time = decode time.

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor-capture/surface.hpp"
#include "qor-core/config.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"
#include "qor-encode/caps.hpp"

namespace qor::encode::video {

using Codec = core::Codec;
using RateControl = core::RateControl;

// One compressed access unit; times in 100-ns units.
struct EncodedPacket {
  std::vector<std::uint8_t> data;  // Annex B; may carry parameter sets
  std::int64_t pts = 0;
  std::int64_t dts = 0;  // always equal to pts (no B-frames)
  std::int64_t duration = 0;
  bool keyframe = false;
};

// fps_den × 10,000,000 ÷ max(fps_num, 1), truncated.
std::int64_t frame_duration(std::uint32_t fps_num, std::uint32_t fps_den);
// The nominal stream bit rate: width × height × fps × 0.08 × the codec's factor, clamped to 1..800 Mbit/s.
std::uint32_t output_bit_rate(Codec codec, std::uint32_t width, std::uint32_t height, std::uint32_t fps_num,
                              std::uint32_t fps_den);
// Frames between keyframes: round(fps × seconds), clamped to 1..1000; a non-number counts as 0.
std::uint32_t gop_size(std::uint32_t fps_num, std::uint32_t fps_den, float keyframe_interval_s);
// kbit/s → bit/s, saturating at the largest u32.
std::uint32_t kbps_to_bps(std::uint32_t kbps);

// The quality-versus-speed value every encoder is created with (0 fastest … 100 best).
inline constexpr std::uint32_t kQualityVsSpeed = 70;

struct X264Preset {
  std::string_view preset;
  std::string_view params;  // x264-params, ':'-separated
};
// The libx264 preset for a quality-versus-speed value (see the measured table in video.cpp).
X264Preset x264_preset_for(std::uint32_t quality_vs_speed);

// The parameter-set NAL units (H.264 SPS/PPS; HEVC VPS/SPS/PPS) of an Annex B stream, each behind a
// four-byte start code, in stream order.
std::vector<std::uint8_t> parameter_sets(Codec codec, std::span<const std::uint8_t> annex_b);

// Who places keyframes: the encoder itself every keyframe interval, or only `request_keyframe`
// (a caller that cuts fragments on its own clock, where the encoder's own would come one frame off).
enum class KeyframePlacement { EveryInterval, OnRequest };

class VideoEncoder {
 public:
  // Tries the machine's encoders for the configured codec and backend, best first.
  static core::Result<VideoEncoder> create(const capture::surface::RenderDevice& device,
                                           const core::VideoConfig& config,
                                           KeyframePlacement keyframes = KeyframePlacement::EveryInterval);
  // As `create`, with the candidates given (unsorted) instead of enumerated.
  static core::Result<VideoEncoder> create_from_candidates(
      std::vector<caps::EncoderCandidate> candidates, std::string_view adapter_vendor, const core::VideoConfig& config,
      KeyframePlacement keyframes = KeyframePlacement::EveryInterval);

  VideoEncoder(VideoEncoder&&) noexcept;
  VideoEncoder& operator=(VideoEncoder&&) noexcept;
  ~VideoEncoder();

  // Queues one canvas (of the encoder's size) with its time in 100-ns units and feeds the encoder.
  // `changes` names the blocks that may differ from the canvas submitted before; null: all of them.
  // The software encoder skips the others without looking at them; hardware encoders ignore the map.
  core::Status submit(const capture::surface::Nv12Texture& texture, std::int64_t time,
                      const core::BlockChanges* changes = nullptr);
  // Appends every packet available now; never blocks.
  core::Status poll(std::vector<EncodedPacket>& out);
  // Makes the next submitted frame an IDR picture.
  void request_keyframe();
  // Encodes everything still queued, drains the encoder and appends the last packets; later calls do nothing.
  core::Status finish(std::vector<EncodedPacket>& out);

  const std::string& name() const;
  bool hardware() const;
  // Annex B parameter sets; empty until the encoder has produced them.
  const std::vector<std::uint8_t>& sequence_header() const;
  // Canvases let go unencoded because the encoder fell behind; each leaves a gap the previous picture
  // covers in the file.
  std::uint64_t dropped() const;
  // Canvases that repeated the one before, sent as a copy of an earlier coding without the encoder.
  std::uint64_t copied() const;

  struct State;

 private:
  explicit VideoEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace qor::encode::video
