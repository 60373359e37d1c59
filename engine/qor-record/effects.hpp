#pragma once
// Mouse effects of a recording: the click ripples and the cursor highlight, and their procedurally drawn
// sprites.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor-capture/compose/compositor.hpp"
#include "qor-capture/pointer.hpp"
#include "qor-core/config.hpp"
#include "qor-core/frame.hpp"

namespace qor::record::effects {

using capture::compositor::Point;

// Canvas arithmetic of the layer code: conversions saturate instead of wrapping.
std::int32_t saturate_i32(std::int64_t v);
// round() with halves away from zero, saturated to `Int`; NaN gives 0.
template <class Int>
Int round_saturating(float v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(static_cast<double>(v));
  if (r <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (r >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

enum class EffectSprite : std::uint8_t { LeftRing = 0, RightRing = 1, Highlight = 2 };
inline constexpr std::size_t kSpriteCount = 3;
inline constexpr std::uint32_t kSpriteSide = 256;

// Half-width of a ring's line in sprite pixels: clamp(thickness ÷ max(size, 1), 0.02, 0.45) × 128.
float ring_half_width(std::uint32_t size, std::uint32_t thickness);
// A 256 × 256 straight-alpha BGRA sprite of the ring drawn at clicks.
std::vector<std::uint8_t> draw_ring(const core::ClickConfig& style);
// A 256 × 256 straight-alpha BGRA sprite of the soft disc that follows the cursor.
std::vector<std::uint8_t> draw_highlight(const core::HighlightConfig& style);

struct Ripple {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint64_t button = 0;  // 0 left, 1 right: also the sprite index
  core::ClickConfig style;
  std::int64_t started = 0;  // monotonic, 100-ns units
};

// Where and how strongly a layer of a sprite is drawn.
struct SpriteLayer {
  core::Rect rect;
  float alpha = 0.0f;
};

// The square of side `side` centred on `centre` (halves truncated); coordinates saturate.
core::Rect centred_square(Point centre, std::uint32_t side);
// The highlight's layer around the cursor.
SpriteLayer highlight_layer(const core::HighlightConfig& style, Point cursor);
// A ripple at `now`: grows from 35 % to the full size while its alpha falls as (1 − p)².
SpriteLayer ripple_layer(const Ripple& ripple, std::int64_t now);

using capture::pointer::ButtonPresses;
using capture::pointer::PointerReader;
using capture::pointer::PointerSample;

class EffectsState {
 public:
  EffectsState(std::optional<core::ClickConfig> left, std::optional<core::ClickConfig> right,
               std::optional<core::HighlightConfig> highlight);

  // One frame's look at the buttons: a press (up → down, or a press event that came and went
  // between two looks) with the cursor in the canvas starts a ripple of that button when it is
  // configured; finished ripples are removed.
  void update(std::optional<Point> cursor, bool left, bool right, std::int64_t now, ButtonPresses presses = {});

  const std::vector<Ripple>& ripples() const { return ripples_; }
  const std::optional<core::ClickConfig>& left() const { return left_; }
  const std::optional<core::ClickConfig>& right() const { return right_; }
  const std::optional<core::HighlightConfig>& highlight() const { return highlight_; }

 private:
  std::vector<Ripple> ripples_;
  std::optional<core::ClickConfig> left_;
  std::optional<core::ClickConfig> right_;
  std::optional<core::HighlightConfig> highlight_;
  bool last_left_ = false;
  bool last_right_ = false;
};

// "Some((x, y))" or "None"
std::string debug_string(const std::optional<Point>& p);

}  // namespace qor::record::effects
