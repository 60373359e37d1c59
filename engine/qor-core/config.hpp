/*
 * Gathers everything one recording needs into plain value types, with RecordConfig at the top
 * holding the picture settings, the audio settings and the optional overlays. Absent options are
 * empty optionals, and the rate control is a variant, so exactly one mode with its own numbers is
 * in force. A default-built RecordConfig does not pass validate, because its output path is empty;
 * the caller fills it in, adjusts the rest and then validates.
 */
#pragma once
// The complete request for one recording, the shared encoder and compositor choices it names,
// and the check that runs before a recording starts anything.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::core {

enum class Codec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };
// "H.264", "HEVC", "AV1"
std::string_view codec_display(Codec c);

enum class EncoderBackend : std::uint8_t { Auto = 0, Hardware = 1, Software = 2 };

struct RateCqp {
  // validate accepts 0 to 51.
  std::uint8_t qp = 23;
  bool operator==(const RateCqp&) const = default;
};
struct RateVbr {
  std::uint32_t target_kbps = 0;
  // Must be at least target_kbps; equal values pass.
  std::uint32_t max_kbps = 0;
  bool operator==(const RateVbr&) const = default;
};
struct RateCbr {
  std::uint32_t kbps = 0;
  bool operator==(const RateCbr&) const = default;
};
using RateControl = std::variant<RateCqp, RateVbr, RateCbr>;
// "Cqp { qp: 23 }", "Vbr { target_kbps: 8000, max_kbps: 12000 }", "Cbr { kbps: 6000 }"
std::string debug_string(const RateControl& rc);

enum class ScalePolicy : std::uint8_t { Fit = 0, Fill = 1, Center = 2 };
enum class ColorRange : std::uint8_t { Limited = 0, Full = 1 };

using Rgb = std::array<std::uint8_t, 3>;

struct VideoConfig {
  // Empty means no crop was asked for; a given rectangle needs a non-zero width and height.
  std::optional<Rect> crop;
  RateControl rate_control = RateCqp{23};
  // Width and height must both be even and non-zero, since NV12 stores one chroma sample per 2x2
  // pixels.
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  // The frame rate is the fraction fps_num / fps_den, so rates such as 30000/1001 (about 29.97)
  // stay exact. Neither part may be zero and the quotient may not pass 480.
  std::uint32_t fps_num = 60;
  std::uint32_t fps_den = 1;
  // In seconds; zero, negative and NaN values are refused.
  float keyframe_interval_s = 2.0f;
  bool include_cursor = true;
  bool hide_capture_border = true;
  Codec codec = Codec::H264;
  ScalePolicy policy = ScalePolicy::Fit;
  EncoderBackend backend = EncoderBackend::Auto;
};

struct WatermarkConfig {
  std::filesystem::path path;
  WatermarkSize size = WatermarkSizeOriginal{};
  Placement placement;
  float opacity = 1.0f;
};

struct CameraConfig {
  std::optional<std::string> device;
  Placement placement;
  float size_percent = 20.0f;
};

struct HighlightConfig {
  std::uint32_t size = 48;
  float opacity = 0.35f;
  Rgb color{255, 220, 0};
};

struct ClickConfig {
  std::chrono::nanoseconds duration = std::chrono::milliseconds(400);
  std::uint32_t size = 48;
  std::uint32_t thickness = 4;
  Rgb color{229, 72, 76};
};

struct RecordConfig {
  std::filesystem::path output_path;
  // The rate, bit rate and channel count are checked only when capture_system or capture_mic is
  // set.
  std::uint32_t audio_sample_rate = 48000;
  std::uint32_t audio_bitrate_kbps = 160;
  std::uint16_t audio_channels = 2;
  bool mixed_track = false;
  bool capture_system = false;
  bool capture_mic = false;
  // In milliseconds; zero is refused.
  std::uint32_t segment_millis = 2000;
  bool fsync = false;
  VideoConfig video_config;
  std::string system_track_name;
  std::string mic_track_name;
  std::string mix_track_name;
  std::string audio_only_label;
  std::optional<std::string> system_device;
  std::optional<std::string> mic_device;
  std::optional<WatermarkConfig> watermark;
  std::optional<CameraConfig> camera;
  std::optional<HighlightConfig> highlight;
  std::optional<ClickConfig> click_left;
  std::optional<ClickConfig> click_right;
  std::optional<CaptureTarget> target;
  float system_gain = 1.0f;
  float mic_gain = 1.0f;
  bool system_muted = false;
  bool mic_muted = false;

  // The checks every recording passes before anything is created; the first failure decides.
  Status validate() const;
};

}  // namespace qor::core
