#pragma once
// The program's window icon, painted in code: two rounded dark squares, four light corner brackets and
// a red dot.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace qor::ui::brand {

inline constexpr std::uint32_t kIconSide = 64;

// Straight-alpha RGBA, rows top to bottom, 4 bytes per pixel.
struct Icon {
  std::uint32_t width = kIconSide;
  std::uint32_t height = kIconSide;
  std::vector<std::uint8_t> rgba;
};

// The icon's working canvas, `side` pixels square: R, G, B, A in 0..1 per pixel, straight alpha.
struct Canvas {
  explicit Canvas(std::uint32_t side = kIconSide) : side(side), pixels(std::size_t{side} * side) {}
  std::uint32_t side;
  std::vector<std::array<float, 4>> pixels;
  std::array<float, 4>& at(std::uint32_t x, std::uint32_t y) { return pixels[std::size_t{y} * side + x]; }
};

struct RoundedRect {
  float cx = 0, cy = 0;  // centre
  float hx = 0, hy = 0;  // half extents
  float radius = 0;
};

struct Rgb8 {
  std::uint8_t r = 0, g = 0, b = 0;
};

// Composites one anti-aliased rounded rectangle over the canvas (source-over, straight alpha).
void rounded_rect_coverage(Canvas& canvas, const RoundedRect& shape, Rgb8 color);

// The canvas as bytes: each channel clamp(v × 255 + 0.5, 0, 255), truncated.
Icon to_icon(const Canvas& canvas);

// The icon painted at `side` × `side` pixels: the same drawing, every length scaled by side ÷ 64. The
// icon files of the installed program are made with it, so they never differ from the window icon.
Icon paint_icon(std::uint32_t side);

// The shared window icon, painted on the first call.
std::shared_ptr<const Icon> app_icon();

}  // namespace qor::ui::brand
