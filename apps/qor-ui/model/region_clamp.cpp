/*
 * Fits a rectangle into a monitor by settling its size first and then its position, because how
 * far right or down it may start depends on that size.
 */
#include "qor-ui/model/region_clamp.hpp"

#include <algorithm>

namespace qor::ui::region_clamp {

settings::RegionRect clamp_edges(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                                 const core::Rect& m) {
  const std::int64_t min_side = kMinSide;
  // Raising the limit to 32 keeps the bounds of std::clamp in order, which it requires: a monitor
  // 20 pixels wide gives a width of 32, starting at its left edge.
  const std::int64_t max_w = std::max<std::int64_t>(m.width, min_side);
  const std::int64_t max_h = std::max<std::int64_t>(m.height, min_side);
  const std::int64_t width = std::clamp(w, min_side, max_w);
  const std::int64_t height = std::clamp(h, min_side, max_h);
  const std::int64_t left = std::clamp(x, std::int64_t{m.x}, std::int64_t{m.x} + max_w - width);
  const std::int64_t top = std::clamp(y, std::int64_t{m.y}, std::int64_t{m.y} + max_h - height);
  // left and top lie between the monitor's corner and the (int32) input, so they fit.
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::uint32_t>(width),
          static_cast<std::uint32_t>(height)};
}

settings::RegionRect clamp_region(const settings::RegionRect& r, const core::Rect& monitor) {
  return clamp_edges(r.x, r.y, r.width, r.height, monitor);
}

}  // namespace qor::ui::region_clamp
