#pragma once
// The pure rules that turn the settings and the listed sources into what the engine is asked for: the
// capture target, the crop, the canvas, the file name and the recording configuration.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor-core/config.hpp"
#include "qor-core/frame.hpp"
#include "qor-ui/model/settings.hpp"

namespace qor::ui::recording_config {

using core::MonitorInfo;
using core::Rect;
using core::WindowInfo;

// The output canvas for a seed size: the source's own size rounded down to even, or a fixed height with
// the width that keeps the aspect.
std::pair<std::uint32_t, std::uint32_t> canvas_size(settings::Resolution resolution, std::uint32_t seed_w,
                                                    std::uint32_t seed_h);

// The monitor a source choice designates (screens only).
std::optional<MonitorInfo> source_monitor_in(const settings::SourceChoice& choice,
                                             const std::vector<MonitorInfo>& monitors);

// The capture target of a source choice with its size; none when nothing matches.
std::optional<std::pair<core::CaptureTarget, core::Size>> resolve_source_in(
    const settings::SourceChoice& choice, const std::vector<MonitorInfo>& monitors,
    const std::vector<WindowInfo>& windows);

// The saved region as a crop inside `monitor` (relative to its top-left corner, at least 32 × 32).
Rect region_crop_in(const settings::RegionRect& region, const Rect& monitor);

// The crop the settings ask for on the source they choose: none unless a region is on and the source
// is a listed screen.
std::optional<Rect> settings_crop_in(const settings::Settings& s, const std::vector<MonitorInfo>& monitors);

// The engine's anchor for a settings anchor (the last two are swapped).
core::Anchor engine_anchor(settings::PlacementAnchor anchor);
core::Placement engine_placement(const settings::PlacementSettings& place);
core::WatermarkSize watermark_size(float scale_percent);

// "Quorin_YYYYMMDD_HHMMSS.ext" for a recording started at `local`.
std::string recording_file_name(const std::tm& local, settings::RecordMode mode);

// The recording configuration for the settings, apart from output path, target, crop and canvas.
core::RecordConfig base_record_config(const settings::Settings& s);

}  // namespace qor::ui::recording_config
