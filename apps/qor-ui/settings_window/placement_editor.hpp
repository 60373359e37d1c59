#pragma once
// The overlay placement editor of the settings window: a 3 × 3 anchor grid and the two margins, in
// percent of the picture or in pixels, shared by the Watermark and Webcam pages.

#include <optional>

#include "qor-ui/model/settings.hpp"

namespace qor::ui::placement {

using settings::MarginUnit;
using settings::PlacementSettings;

// Unit conversions assume this picture, whatever the next recording's size.
inline constexpr float kReferenceWidth = 1920.0f;
inline constexpr float kReferenceHeight = 1080.0f;

inline constexpr float kGridSide = 72.0f;
inline constexpr float kCellSide = 20.0f;
inline constexpr float kCellPitch = 26.0f;

// The largest margin of a unit: 40 % or 500 px.
float margin_limit(MarginUnit unit);
// "%" or "px".
const char* unit_suffix(MarginUnit unit);

// The anchor cell (0 … 8, row-major) whose square contains a point given relative to the grid's top-left
// corner, edges included; none in a gap or outside the grid.
std::optional<int> cell_at(float x, float y);

// The other unit, with both margins converted on the reference picture and rounded half away from zero.
PlacementSettings switch_unit(PlacementSettings place);

// Keeps both margins inside 0 … the unit's limit.
void clamp_margins(PlacementSettings& place);

// Which record of `Settings` the editor edits.
enum class Target { Watermark = 0, Camera = 1 };

// Draws the "Position" row into the current window; changes go into the settings at once and raise `save`.
void editor(settings::Settings& s, Target target, bool enabled, bool& save);

}  // namespace qor::ui::placement
