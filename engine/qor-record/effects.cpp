/*
 * Draws the ring and highlight sprites pixel by pixel from the distance to the sprite's centre,
 * and works out for a given moment where such a sprite goes and how opaque it is.
 * EffectsState::update turns button states into ripples and drops the finished ones; ripple_layer
 * then gives the square and alpha of one of them. Both need the same clock in 100-ns units, while
 * durations count nanoseconds.
 */
#include "qor-record/effects.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "qor-core/log.hpp"

namespace qor::record::effects {

namespace {

constexpr std::string_view kTarget = "qor_record::effects";

// Adding 0.5 before the truncating cast rounds to nearest; 1.0 gives 255.5, which the min holds at
// 255.
std::uint8_t alpha_byte(float a) {
  a = std::clamp(a, 0.0f, 1.0f);
  return static_cast<std::uint8_t>(std::min(a * 255.0f + 0.5f, 255.0f));
}

template <class AlphaOf>
std::vector<std::uint8_t> draw_sprite(const core::Rgb& rgb, AlphaOf&& alpha_of) {
  std::vector<std::uint8_t> px(std::size_t{kSpriteSide} * kSpriteSide * 4);
  std::size_t i = 0;
  for (std::uint32_t r = 0; r < kSpriteSide; ++r) {
    for (std::uint32_t c = 0; c < kSpriteSide; ++c, i += 4) {
      const float dx = static_cast<float>(c) + 0.5f - 128.0f;
      const float dy = static_cast<float>(r) + 0.5f - 128.0f;
      const float d = std::sqrt(dx * dx + dy * dy);
      px[i] = rgb[2];
      px[i + 1] = rgb[1];
      px[i + 2] = rgb[0];
      px[i + 3] = alpha_byte(alpha_of(d));
    }
  }
  return px;
}

std::int64_t age_of(const Ripple& r, std::int64_t now) { return now > r.started ? now - r.started : 0; }

}  // namespace

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

float ring_half_width(std::uint32_t size, std::uint32_t thickness) {
  const float ratio = static_cast<float>(thickness) / static_cast<float>(std::max<std::uint32_t>(size, 1));
  return std::clamp(ratio, 0.02f, 0.45f) * 128.0f;
}

std::vector<std::uint8_t> draw_ring(const core::ClickConfig& style) {
  const float w = ring_half_width(style.size, style.thickness);
  // The line's centre sits w + 1 inside the edge: for w 6.4, r0 is 120.6. The alpha falls from 1
  // to 0 over the one pixel between w − 0.5 and w + 0.5 from r0, since alpha_byte clamps the rest.
  const float r0 = 128.0f - w - 1.0f;
  return draw_sprite(style.color, [&](float d) { return w - std::fabs(d - r0) + 0.5f; });
}

std::vector<std::uint8_t> draw_highlight(const core::HighlightConfig& style) {
  return draw_sprite(style.color, [](float d) {
    const float q = std::min(d / 127.0f, 1.0f);
    if (q < 0.6f) return 1.0f;
    // Smoothstep from 1 at q 0.6 down to 0 at q 1, so neither end shows a break in slope.
    const float t = (1.0f - q) / 0.4f;
    return t * t * (3.0f - 2.0f * t);
  });
}

core::Rect centred_square(Point centre, std::uint32_t side) {
  const std::int64_t half = side / 2;
  return {saturate_i32(std::int64_t{centre.x} - half), saturate_i32(std::int64_t{centre.y} - half), side, side};
}

SpriteLayer highlight_layer(const core::HighlightConfig& style, Point cursor) {
  // std::clamp would let NaN through, so it is turned into 0 first.
  const float opacity = std::isnan(style.opacity) ? 0.0f : std::clamp(style.opacity, 0.0f, 1.0f);
  return {centred_square(cursor, style.size), opacity};
}

SpriteLayer ripple_layer(const Ripple& ripple, std::int64_t now) {
  const float age = static_cast<float>(age_of(ripple, now)) / 1.0e7f;
  const float duration = static_cast<float>(ripple.style.duration.count()) / 1.0e9f;
  // Both are in seconds here, and the 0.001 floor avoids dividing by zero. With 250 ms of 500 ms,
  // p is 0.5 and a size of 120 gives 120 × 0.675 = 81.
  const float p = std::min(age / std::max(duration, 0.001f), 1.0f);
  const std::uint32_t side = std::max<std::uint32_t>(
      round_saturating<std::uint32_t>(static_cast<float>(ripple.style.size) * (0.35f + 0.65f * p)), 2);
  return {centred_square({ripple.x, ripple.y}, side), (1.0f - p) * (1.0f - p)};
}

EffectsState::EffectsState(std::optional<core::ClickConfig> left, std::optional<core::ClickConfig> right,
                           std::optional<core::HighlightConfig> highlight)
    : left_(std::move(left)), right_(std::move(right)), highlight_(std::move(highlight)) {}

void EffectsState::update(std::optional<Point> cursor, bool left, bool right, std::int64_t now, ButtonPresses presses) {
  // Presses within one look draw one ring: they would all be drawn at the same place and time.
  const bool left_pressed = presses.left > 0 || (left && !last_left_);
  const bool right_pressed = presses.right > 0 || (right && !last_right_);
  if (cursor) {
    // A press without a cursor starts no ring, yet last_left_ and last_right_ are still updated
    // below, so entering the canvas with the button still held is no new press.
    if (left_pressed && left_) ripples_.push_back({cursor->x, cursor->y, 0, *left_, now});
    if (right_pressed && right_) ripples_.push_back({cursor->x, cursor->y, 1, *right_, now});
  }
  if (left != last_left_ || right != last_right_ || left_pressed || right_pressed) {
    log::debug(kTarget, "滑鼠狀態改變",
               {log::field("left", left), log::field("right", right), log::field("cursor", debug_string(cursor)),
                log::field("ripples", ripples_.size())});
  }
  last_left_ = left;
  last_right_ = right;
  // Runs after the new rings are added, so a duration of 0 removes a ring in the same call. Ages
  // above max / 100 saturate, as times 100 would overflow.
  std::erase_if(ripples_, [&](const Ripple& r) {
    const std::int64_t age_ns = age_of(r, now) > std::numeric_limits<std::int64_t>::max() / 100
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : age_of(r, now) * 100;
    return age_ns >= r.style.duration.count();
  });
}

std::string debug_string(const std::optional<Point>& p) {
  return p ? fmt::format("Some(({}, {}))", p->x, p->y) : std::string("None");
}

}  // namespace qor::record::effects
