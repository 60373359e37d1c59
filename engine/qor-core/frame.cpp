#include "qor-core/frame.hpp"

#include <algorithm>

namespace qor::core {

Rect Rect::clamp_to(std::uint32_t surface_width, std::uint32_t surface_height) const {
  // 64-bit arithmetic: x + width can pass the 32-bit range for rectangles from outside.
  const std::int64_t w = surface_width;
  const std::int64_t h = surface_height;
  const std::int64_t left = std::clamp<std::int64_t>(x, 0, w);
  const std::int64_t top = std::clamp<std::int64_t>(y, 0, h);
  const std::int64_t right = std::clamp<std::int64_t>(std::int64_t{x} + width, 0, w);
  const std::int64_t bottom = std::clamp<std::int64_t>(std::int64_t{y} + height, 0, h);
  return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
              static_cast<std::uint32_t>(std::max<std::int64_t>(right - left, 0)),
              static_cast<std::uint32_t>(std::max<std::int64_t>(bottom - top, 0))};
}

std::string debug_string(const Rect& r) {
  return fmt::format("Rect {{ x: {}, y: {}, width: {}, height: {} }}", r.x, r.y, r.width, r.height);
}

std::string debug_string(const std::optional<Rect>& r) {
  return r ? fmt::format("Some({})", debug_string(*r)) : std::string("None");
}

std::string debug_string(const Luid& l) { return fmt::format("Luid {{ low: {}, high: {} }}", l.low, l.high); }

AnchorColumn anchor_column(Anchor a) {
  switch (a) {
    case Anchor::TopLeft:
    case Anchor::CenterLeft:
    case Anchor::BottomLeft: return AnchorColumn::Left;
    case Anchor::TopRight:
    case Anchor::CenterRight:
    case Anchor::BottomRight: return AnchorColumn::Right;
    default: return AnchorColumn::Center;
  }
}

AnchorRow anchor_row(Anchor a) {
  const auto v = static_cast<std::uint8_t>(a);
  if (v <= 2) return AnchorRow::Top;
  if (v <= 5) return AnchorRow::Middle;
  return AnchorRow::Bottom;
}

}  // namespace qor::core
