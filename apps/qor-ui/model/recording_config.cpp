/*
 * Turns the user's settings into the values a recording is started with: the source and its size,
 * the crop, the canvas size, the file name and the engine's configuration. The functions keep no
 * state, and the monitor and window lists are passed in, so a result is only as current as those
 * lists. resolve_source_in and settings_crop_in both find the monitor through source_monitor_in,
 * so with the same lists they agree on the screen. base_record_config covers the remaining options
 * and calls none of the source, crop or canvas functions.
 */
#include "qor-ui/model/recording_config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qor-shot/shot.hpp"
#include "qor-ui/model/i18n.hpp"
#include "qor-ui/model/region_clamp.hpp"

namespace qor::ui::recording_config {

using i18n::tr;
using settings::RecordMode;
using settings::Resolution;
using settings::SourceChoice;

// Both branches keep the width even by clearing its lowest bit. For a scaled canvas the width
// follows the source's proportions: 1366x768 at height 720 gives 1366 * 720 / 768 = 1280.
std::pair<std::uint32_t, std::uint32_t> canvas_size(Resolution resolution, std::uint32_t sw, std::uint32_t sh) {
  if (resolution == Resolution::Source) return {sw & ~1u, sh & ~1u};
  const std::uint32_t h = settings::resolution_height(resolution);
  // A source without a size has no proportions, and a zero height would divide by zero below.
  if (sw == 0 || sh == 0) return {256, h};
  const std::uint64_t w = std::uint64_t{sw} * h / sh;
  // Widths 0 and 1 would round down to 0, so 2 is the least. The cap comes before the cast, which
  // would otherwise drop the high bits of a very wide result.
  const std::uint32_t width =
      w < 3 ? 2 : static_cast<std::uint32_t>(std::min<std::uint64_t>(w, std::numeric_limits<std::uint32_t>::max()) & ~std::uint64_t{1});
  return {width, h};
}

// A screen chosen by name that is not in the list gives nothing; it does not fall back to another
// screen. Windows and the test pattern have no monitor here and give nothing either.
std::optional<MonitorInfo> source_monitor_in(const SourceChoice& choice, const std::vector<MonitorInfo>& monitors) {
  if (const auto* screen = std::get_if<SourceChoice::Screen>(&choice.value)) {
    for (const auto& m : monitors) {
      if (m.device_name == screen->device_name) return m;
    }
    return std::nullopt;
  }
  if (std::holds_alternative<SourceChoice::PrimaryScreen>(choice.value)) {
    for (const auto& m : monitors) {
      if (m.primary) return m;
    }
    // With no monitor flagged as primary the first in the list is used, so the primary choice
    // fails only on an empty list.
    if (!monitors.empty()) return monitors.front();
  }
  return std::nullopt;
}

std::optional<std::pair<core::CaptureTarget, core::Size>> resolve_source_in(const SourceChoice& choice,
                                                                            const std::vector<MonitorInfo>& monitors,
                                                                            const std::vector<WindowInfo>& windows) {
  if (std::holds_alternative<SourceChoice::TestPattern>(choice.value)) {
    return std::pair{core::CaptureTarget{core::TestPatternTarget{1280, 720}}, core::Size{1280, 720}};
  }
  if (const auto* w = std::get_if<SourceChoice::Window>(&choice.value)) {
    const WindowInfo* found = nullptr;
    // Title and class together are tried over the whole list first, so an exact match wins even
    // when a window with only the same title comes earlier. The second pass accepts the title
    // alone; among equals the first listed is taken.
    for (const auto& info : windows) {
      if (info.title == w->title && info.class_name == w->class_name) {
        found = &info;
        break;
      }
    }
    if (!found) {
      for (const auto& info : windows) {
        if (info.title == w->title) {
          found = &info;
          break;
        }
      }
    }
    if (!found) return std::nullopt;
    return std::pair{core::CaptureTarget{*found}, core::Size{found->width, found->height}};
  }
  auto monitor = source_monitor_in(choice, monitors);
  if (!monitor) return std::nullopt;
  // The size is read before the monitor is moved into the target in the return below.
  const core::Size size{monitor->rect.width, monitor->rect.height};
  return std::pair{core::CaptureTarget{std::move(*monitor)}, size};
}

// The region is clamped in the monitor's own coordinates, then made relative to its corner: x 2020
// on a monitor starting at 1920 becomes 100.
Rect region_crop_in(const settings::RegionRect& region, const Rect& monitor) {
  const auto r = region_clamp::clamp_region(region, monitor);
  // Inside the monitor, so the offsets fit; 64-bit so extreme monitor positions cannot wrap.
  return Rect{static_cast<std::int32_t>(std::int64_t{r.x} - monitor.x),
              static_cast<std::int32_t>(std::int64_t{r.y} - monitor.y), r.width, r.height};
}

// An empty result stands both for no region in use and for a source without a monitor, so the
// caller cannot tell the two apart. A stored region thus has no effect on a window or the test
// pattern.
std::optional<Rect> settings_crop_in(const settings::Settings& s, const std::vector<MonitorInfo>& monitors) {
  if (!s.use_region || !s.region) return std::nullopt;
  auto monitor = source_monitor_in(s.source, monitors);
  if (!monitor) return std::nullopt;
  return region_crop_in(*s.region, monitor->rect);
}

core::Anchor engine_anchor(settings::PlacementAnchor anchor) {
  using A = core::Anchor;
  using P = settings::PlacementAnchor;
  switch (anchor) {
    case P::TopLeft: return A::TopLeft;
    case P::TopCenter: return A::TopCenter;
    case P::TopRight: return A::TopRight;
    case P::CenterLeft: return A::CenterLeft;
    case P::Center: return A::Center;
    case P::CenterRight: return A::CenterRight;
    case P::BottomLeft: return A::BottomLeft;
    case P::BottomCenter: return A::BottomCenter;
    case P::BottomRight: return A::BottomRight;
  }
  // Reached only by a value that none of the cases names.
  return A::BottomRight;
}

core::Placement engine_placement(const settings::PlacementSettings& place) {
  return core::Placement{place.margin_x, place.margin_y, engine_anchor(place.anchor), place.unit};
}

core::WatermarkSize watermark_size(float scale_percent) {
  // Zero, negative and NaN scales all fail this comparison and keep the image's original size.
  if (scale_percent > 0.0f) return core::WatermarkSizePercent{scale_percent};
  return core::WatermarkSizeOriginal{};
}

std::string recording_file_name(const std::tm& local, RecordMode mode) {
  return fmt::format("{}.{}", shot::timestamped_stem("Quorin", local), mode == RecordMode::Audio ? "m4a" : "mp4");
}

core::RecordConfig base_record_config(const settings::Settings& s) {
  core::RecordConfig c;
  c.audio_sample_rate = 48000;
  c.audio_bitrate_kbps = s.audio_bitrate_kbps;
  c.audio_channels = 2;
  c.mixed_track = s.mixed_track;
  c.capture_system = s.capture_system;
  c.capture_mic = s.capture_mic;
  c.segment_millis = s.segment_millis;
  c.fsync = true;
  auto& v = c.video_config;
  v.rate_control = core::RateCqp{s.qp};
  v.fps_num = s.fps;
  v.fps_den = 1;
  const float segment_s = static_cast<float>(s.segment_millis) / 1000.0f;
  // Keyframes are never further apart than one segment: with 2000 ms segments, a setting of 5 s
  // becomes 2 s and 1 s stays 1 s. NaN means follow the segment length and needs its own test,
  // because std::min with NaN as first argument returns NaN.
  v.keyframe_interval_s = std::isnan(s.gop_seconds) ? segment_s : std::min(s.gop_seconds, segment_s);
  v.include_cursor = s.include_cursor;
  v.hide_capture_border = s.hide_capture_border;
  v.codec = s.codec == settings::CodecChoice::Hevc ? core::Codec::Hevc : core::Codec::H264;
  v.policy = core::ScalePolicy::Fit;
  v.backend = s.backend;
  // The names are copied in the language set at this moment, so a later switch of language does
  // not reach this configuration.
  c.system_track_name = std::string(tr(s.lang, Text::SystemAudio));
  c.mic_track_name = std::string(tr(s.lang, Text::Microphone));
  c.mix_track_name = std::string(tr(s.lang, Text::MixedTrack));
  c.audio_only_label = std::string(tr(s.lang, Text::ModeAudioOnly));
  c.system_device = s.system_device;
  c.mic_device = s.mic_device;
  // The watermark needs both its switch and a path; switched on without an image, it is left
  // unset.
  if (s.watermark && s.watermark_path) {
    c.watermark = core::WatermarkConfig{*s.watermark_path, watermark_size(s.watermark_scale),
                                        engine_placement(s.watermark_place), s.watermark_opacity};
  }
  if (s.camera) {
    c.camera = core::CameraConfig{s.camera_device, engine_placement(s.camera_place), s.camera_size};
  }
  if (s.highlight) c.highlight = core::HighlightConfig{s.highlight_size, s.highlight_opacity, s.highlight_color};
  // Both buttons share duration, size and thickness; only the switch and the color are their own.
  // A disabled button gives an empty option.
  auto click = [&](const settings::ClickSettings& k) -> std::optional<core::ClickConfig> {
    if (!k.enabled) return std::nullopt;
    return core::ClickConfig{std::chrono::milliseconds(s.click_duration_ms), s.click_size, s.click_thickness,
                             k.color};
  };
  c.click_left = click(s.click_left);
  c.click_right = click(s.click_right);
  // Gain and mute are passed separately, so a muted source still carries its volume.
  c.system_gain = s.system_gain;
  c.mic_gain = s.mic_gain;
  c.system_muted = s.system_muted;
  c.mic_muted = s.mic_muted;
  return c;
}

}  // namespace qor::ui::recording_config
