#pragma once
// The part of a picture that changed, kept as a few rectangles: what the encoder may skip is whatever
// lies outside them, so they must cover every change, yet stay small where changes lie apart.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "qor-core/frame.hpp"

namespace qor::capture::changed_area {

class ChangedArea {
 public:
  // At most this many rectangles are kept; beyond it the two whose union wastes least are joined.
  static constexpr std::size_t kMaxRects = 16;
  // Two rectangles whose bounding box covers at most this many pixels that neither holds become one.
  static constexpr std::uint64_t kJoinWaste = 64 * 64;

  ChangedArea() = default;
  // Nothing changed in a picture of this size.
  explicit ChangedArea(core::Size size) : size_(size) {}

  core::Size size() const { return size_; }
  // Adds a change, clamped to the picture.
  void mark(const core::Rect& r);
  void mark(const ChangedArea& other);
  // Everything may have changed.
  void mark_all();
  void clear();
  // Nothing changed in a picture of this size, keeping room for the most rectangles kept: a real-time
  // thread can then reuse this without allocating.
  void reset(core::Size size);

  bool empty() const { return !all_ && rects_.empty(); }
  bool all() const { return all_; }
  // The changed rectangles; nothing when everything counts as changed.
  std::optional<std::vector<core::Rect>> rects() const;
  // The rows any change touches, as merged [first, end) ranges in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows() const;
  // Whether the row range holds a change that spans the whole width (nothing outside it can differ).
  bool covers_rows(std::uint32_t first, std::uint32_t end) const;

 private:
  void join_close(std::size_t from);
  void join_cheapest();

  core::Size size_;
  std::vector<core::Rect> rects_;
  bool all_ = false;
};

// The bounding box of two rectangles; an empty one counts as nothing.
core::Rect unite(const core::Rect& a, const core::Rect& b);

}  // namespace qor::capture::changed_area
