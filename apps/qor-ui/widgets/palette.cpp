/*
 * Colour arithmetic on premultiplied 8-bit RGBA: each result goes through one rounding and
 * clamping step, and alpha is divided out again only on the way to ImGui.
 */
#include "qor-ui/widgets/palette.hpp"

#include <algorithm>
#include <cmath>

namespace qor::ui::palette {
namespace {

// Clamping comes before the cast because converting an out-of-range double to a byte is undefined.
std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
}

}  // namespace

Color at(Color c, double percent) {
  const double k = percent / 100.0;
  return {to_byte(c.r * k), to_byte(c.g * k), to_byte(c.b * k), to_byte(c.a * k)};
}

Color scaled(Color c, double k) { return {to_byte(c.r * k), to_byte(c.g * k), to_byte(c.b * k), to_byte(c.a * k)}; }

Color mix(Color a, Color b, double t) {
  auto m = [t](std::uint8_t x, std::uint8_t y) { return to_byte(x * (1.0 - t) + y * t); };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b), m(a.a, b.a)};
}

ImU32 to_imgui(Color c) {
  if (c.a == 0) return 0;
  if (c.a == 255) return IM_COL32(c.r, c.g, c.b, 255);
  // A component above its alpha would exceed 255 and spill into the neighbouring channel of the
  // packed value, hence the min.
  auto un = [a = c.a](std::uint8_t v) { return std::min<int>(255, static_cast<int>(std::lround(v * 255.0 / a))); };
  return IM_COL32(un(c.r), un(c.g), un(c.b), c.a);
}

ImVec4 to_imgui_vec4(Color c) { return ImGui::ColorConvertU32ToFloat4(to_imgui(c)); }

}  // namespace qor::ui::palette
