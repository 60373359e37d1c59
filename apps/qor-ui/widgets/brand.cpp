/*
 * Rasterises the icon on the CPU, without a graphics library. A shape turns the distance from a
 * pixel centre to its edge into a coverage, `paint` runs that over the canvas, and `blend` lays
 * the colour over what is already there, so later calls cover earlier ones. Pixels stay floats
 * until `to_icon` rounds them to bytes, which keeps rounding errors from adding up between layers.
 */
#include "qor-ui/widgets/brand.hpp"

#include <algorithm>
#include <cmath>

namespace qor::ui::brand {
namespace {

// Source-over of colour `c` with coverage `a` onto one straight-alpha pixel.
void blend(std::array<float, 4>& px, Rgb8 c, float a) {
  if (a <= 0.0f) return;
  const float d = px[3];
  // The older paint keeps weight r, and dividing by the new alpha t keeps the colour straight.
  // Coverage 0.5 over alpha 0.5 gives r = 0.25 and t = 0.75, so the new colour weighs 2/3.
  const float r = (1.0f - a) * d;
  const float t = a + r;
  if (t <= 0.0f) return;
  const float src[3] = {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f};
  for (int i = 0; i < 3; ++i) px[i] = (a * src[i] + r * px[i]) / t;
  px[3] = t;
}

// Applies `coverage(x, y)` (pixel centres) for every pixel of the canvas.
template <typename Coverage>
void paint(Canvas& canvas, Rgb8 color, Coverage coverage) {
  for (std::uint32_t y = 0; y < canvas.side; ++y) {
    for (std::uint32_t x = 0; x < canvas.side; ++x) {
      blend(canvas.at(x, y), color, coverage(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f));
    }
  }
}

// A segment from (ax, ay) to (bx, by) stroked 2 × `half_width` pixels wide with round ends.
void stroke_segment(Canvas& canvas, Rgb8 color, float ax, float ay, float bx, float by, float half_width) {
  paint(canvas, color, [=](float px, float py) {
    const float dx = bx - ax, dy = by - ay;
    const float len2 = dx * dx + dy * dy;
    float h = 0.0f;
    // Clamping the projection to the segment makes the ends round; a zero-length segment keeps h =
    // 0 and becomes a dot instead of dividing by zero.
    if (len2 > 1e-7f) h = std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0f, 1.0f);
    const float d = std::hypot(px - ax - h * dx, py - ay - h * dy);
    return std::clamp(half_width - d + 0.5f, 0.0f, 1.0f);
  });
}

}  // namespace

Icon paint_icon(std::uint32_t side) {
  constexpr Rgb8 kBorder{51, 56, 66};
  constexpr Rgb8 kInner{35, 40, 49};
  constexpr Rgb8 kText{230, 233, 239};
  constexpr Rgb8 kRed{229, 72, 76};
  // Lengths are those of the 64-pixel icon, scaled; at 64 every one stays exactly as written.
  const float k = static_cast<float>(side) / static_cast<float>(kIconSide);
  const float c = 32.0f * k;

  Canvas canvas(side);
  rounded_rect_coverage(canvas, {c, c, 30.08f * k, 30.08f * k, 13.44f * k}, kBorder);
  // Half extents and radius both shrink by 1.792, so the visible border has the same width round
  // the corners.
  rounded_rect_coverage(canvas, {c, c, 28.288f * k, 28.288f * k, 11.648f * k}, kInner);
  for (const float x : {14.4f * k, 49.6f * k}) {
    for (const float y : {14.4f * k, 49.6f * k}) {
      // The signs turn both arms towards the centre: from x = 14.4 to 23.04, from 49.6 to 40.96.
      const float sx = x < c ? 1.0f : -1.0f;
      const float sy = y < c ? 1.0f : -1.0f;
      stroke_segment(canvas, kText, x, y, x + sx * 8.64f * k, y, 2.56f * k);
      stroke_segment(canvas, kText, x, y, x, y + sy * 8.64f * k, 2.56f * k);
    }
  }
  paint(canvas, kRed, [=](float px, float py) {
    return std::clamp(9.6f * k - std::hypot(px - c, py - c) + 0.5f, 0.0f, 1.0f);
  });
  return to_icon(canvas);
}

void rounded_rect_coverage(Canvas& canvas, const RoundedRect& s, Rgb8 color) {
  paint(canvas, color, [&s](float x, float y) {
    // Signed distance to the edge, negative inside. For the outer square at (1.5, 32.5), qx = 30.5
    // − 16.64 = 13.86, d = 0.42 and the coverage is 0.08.
    const float qx = std::abs(x - s.cx) - (s.hx - s.radius);
    const float qy = std::abs(y - s.cy) - (s.hy - s.radius);
    const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
    const float d = outside + std::min(std::max(qx, qy), 0.0f) - s.radius;
    return std::clamp(0.5f - d, 0.0f, 1.0f);
  });
}

Icon to_icon(const Canvas& canvas) {
  Icon icon{canvas.side, canvas.side, {}};
  icon.rgba.reserve(canvas.pixels.size() * 4);
  for (const auto& px : canvas.pixels) {
    for (const float v : px) {
      icon.rgba.push_back(static_cast<std::uint8_t>(std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f)));
    }
  }
  return icon;
}

std::shared_ptr<const Icon> app_icon() {
  static const std::shared_ptr<const Icon> icon = std::make_shared<const Icon>(paint_icon(kIconSide));
  return icon;
}

}  // namespace qor::ui::brand
