/*
 * Implements rectangle clipping, the map of changed 16x16 blocks, debug text and the split of an
 * anchor into column and row. BlockChanges clips each rectangle with clamp_to before turning
 * pixels into block indices, which keeps its writes inside the flag array. Nothing here clears a
 * flag once it is set.
 */
#include "qor-core/frame.hpp"

#include <algorithm>

namespace qor::core {

Rect Rect::clamp_to(std::uint32_t surface_width, std::uint32_t surface_height) const {
  // 64-bit arithmetic: x + width can pass the 32-bit range for rectangles from outside.
  const std::int64_t w = surface_width;
  const std::int64_t h = surface_height;
  // Both edges are clamped, not the size: x -10 with width 30 on a 100-pixel surface gives edges 0
  // and 20, so width 20. A rectangle wholly to the right gets both edges at 100 and width 0.
  const std::int64_t left = std::clamp<std::int64_t>(x, 0, w);
  const std::int64_t top = std::clamp<std::int64_t>(y, 0, h);
  const std::int64_t right = std::clamp<std::int64_t>(std::int64_t{x} + width, 0, w);
  const std::int64_t bottom = std::clamp<std::int64_t>(std::int64_t{y} + height, 0, h);
  return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
              static_cast<std::uint32_t>(std::max<std::int64_t>(right - left, 0)),
              static_cast<std::uint32_t>(std::max<std::int64_t>(bottom - top, 0))};
}

// Rounds up so partial blocks at the right and bottom edges get a flag: 1920x1080 gives 120
// columns and 68 rows.
BlockChanges::BlockChanges(std::uint32_t picture_width, std::uint32_t picture_height)
    : width_(picture_width),
      height_(picture_height),
      columns_((picture_width + block_size - 1) / block_size),
      rows_((picture_height + block_size - 1) / block_size),
      flags_(std::size_t{columns_} * rows_, 0) {}

void BlockChanges::mark(const Rect& r) {
  const Rect c = r.clamp_to(width_, height_);
  // An empty rectangle must stop here, or the "- 1" below could wrap around at coordinate 0.
  if (c.width == 0 || c.height == 0) return;
  const std::uint32_t first_column = static_cast<std::uint32_t>(c.x) / block_size;
  // Index of the last block touched, inclusive: x 16 with width 16 ends at pixel 31, in block 1.
  // Without the "- 1" block 2 would be marked as well.
  const std::uint32_t last_column = (static_cast<std::uint32_t>(c.x) + c.width - 1) / block_size;
  const std::uint32_t first_row = static_cast<std::uint32_t>(c.y) / block_size;
  const std::uint32_t last_row = (static_cast<std::uint32_t>(c.y) + c.height - 1) / block_size;
  for (std::uint32_t row = first_row; row <= last_row; ++row) {
    auto* line = flags_.data() + std::size_t{row} * columns_;
    std::fill(line + first_column, line + last_column + 1, std::uint8_t{1});
  }
}

void BlockChanges::mark_all() { std::fill(flags_.begin(), flags_.end(), std::uint8_t{1}); }

// The row must be below rows(); it is not checked here.
bool BlockChanges::row_changed(std::uint32_t row) const {
  const auto* line = flags_.data() + std::size_t{row} * columns_;
  return std::find(line, line + columns_, std::uint8_t{1}) != line + columns_;
}

// False for a default-built map, which has no blocks.
bool BlockChanges::any() const { return std::find(flags_.begin(), flags_.end(), std::uint8_t{1}) != flags_.end(); }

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

// Relies on the numbering of Anchor: 0-2 top, 3-5 middle, 6-8 bottom. The column cannot be
// computed the same way, because BottomRight is 7 and BottomCenter is 8, so anchor_column lists
// its cases.
AnchorRow anchor_row(Anchor a) {
  const auto v = static_cast<std::uint8_t>(a);
  if (v <= 2) return AnchorRow::Top;
  if (v <= 5) return AnchorRow::Middle;
  return AnchorRow::Bottom;
}

}  // namespace qor::core
