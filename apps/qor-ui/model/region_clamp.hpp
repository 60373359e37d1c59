#pragma once
// The capture region's clamping rule: what a saved or dragged region may be on its monitor. Shared by
// the recording's crop and the region selector.

#include <cstdint>

#include "qor-core/frame.hpp"
#include "qor-ui/model/settings.hpp"

namespace qor::ui::region_clamp {

inline constexpr std::uint32_t kMinSide = 32;  // smallest region side, desktop pixels

// Keeps every side at least 32 pixels and at most the monitor's (32 for a narrower monitor), and moves
// the rectangle inside the monitor. Works in 64 bits, so no input can overflow.
settings::RegionRect clamp_edges(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                                 const core::Rect& monitor);
settings::RegionRect clamp_region(const settings::RegionRect& r, const core::Rect& monitor);

}  // namespace qor::ui::region_clamp
