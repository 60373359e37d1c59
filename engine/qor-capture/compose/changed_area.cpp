/*
 * Keeps a picture's changes as a short list of rectangles inside it, or as a flag for everything
 * with the list left empty. mark clamps and appends a rectangle, join_close merges what lies near
 * it, and join_cheapest then enforces the limit. Joining puts a bounding box in place of two
 * rectangles, so the covered area can grow but no change is lost. Readers test the flag first,
 * because an empty list alone means nothing changed.
 */
#include "qor-capture/compose/changed_area.hpp"

#include <algorithm>
#include <limits>

namespace qor::capture::changed_area {
namespace {

// Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
std::uint64_t area(const core::Rect& r) { return std::uint64_t{r.width} * r.height; }

bool is_empty(const core::Rect& r) { return r.width == 0 || r.height == 0; }

// Pixels the bounding box of both holds that neither of them does (overlaps make it smaller, never below 0).
std::uint64_t waste(const core::Rect& a, const core::Rect& b) {
  // For 100x10 at y 0 and at y 12, both is 2000 and box 100x22 = 2200, so the waste is 200 and the
  // two get joined.
  const std::uint64_t both = area(a) + area(b);
  const std::uint64_t box = area(unite(a, b));
  return box > both ? box - both : 0;
}

}  // namespace

core::Rect unite(const core::Rect& a, const core::Rect& b) {
  // Without these returns an empty rectangle at 0,0 would stretch the box to the origin.
  if (is_empty(a)) return b;
  if (is_empty(b)) return a;
  const std::int64_t left = std::min(a.x, b.x);
  const std::int64_t top = std::min(a.y, b.y);
  // Edges are summed in 64 bits, as a negative x plus an unsigned width would wrap in 32.
  const std::int64_t right = std::max(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::max(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  return core::Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

void ChangedArea::mark(const core::Rect& r) {
  if (all_) return;
  const core::Rect c = r.clamp_to(size_.width, size_.height);
  if (is_empty(c)) return;
  if (c.width == size_.width && c.height == size_.height) {
    mark_all();
    return;
  }
  rects_.push_back(c);
  join_close(rects_.size() - 1);
  while (rects_.size() > kMaxRects) join_cheapest();
}

void ChangedArea::mark(const ChangedArea& other) {
  if (other.all_) {
    mark_all();
    return;
  }
  for (const auto& r : other.rects_) mark(r);
}

void ChangedArea::mark_all() {
  all_ = true;
  rects_.clear();
}

void ChangedArea::clear() {
  all_ = false;
  rects_.clear();
}

void ChangedArea::reset(core::Size size) {
  size_ = size;
  clear();
  // `mark` adds one before it joins.
  rects_.reserve(kMaxRects + 1);
}

// Joins the rectangle at `from` with every one close to it, and what grew with the ones then close.
void ChangedArea::join_close(std::size_t from) {
  // Starts over after each join, since the grown box may now be close to rectangles already
  // passed. Each join removes one, so the loop ends.
  for (bool joined = true; joined;) {
    joined = false;
    for (std::size_t i = 0; i < rects_.size(); ++i) {
      if (i == from || waste(rects_[i], rects_[from]) > kJoinWaste) continue;
      rects_[from] = unite(rects_[from], rects_[i]);
      rects_.erase(rects_.begin() + static_cast<std::ptrdiff_t>(i));
      // Erasing an earlier entry shifts the rest down: with from 3 and i 1, the rectangle is now
      // at 2.
      if (i < from) --from;
      joined = true;
      break;
    }
  }
}

void ChangedArea::join_cheapest() {
  // mark calls this only with more than kMaxRects entries, so the pair 0 and 1 exists.
  std::size_t best_a = 0;
  std::size_t best_b = 1;
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t a = 0; a < rects_.size(); ++a) {
    for (std::size_t b = a + 1; b < rects_.size(); ++b) {
      if (const auto w = waste(rects_[a], rects_[b]); w < best) {
        best = w;
        best_a = a;
        best_b = b;
      }
    }
  }
  rects_[best_a] = unite(rects_[best_a], rects_[best_b]);
  // best_b is always above best_a, so the erase leaves best_a in place.
  rects_.erase(rects_.begin() + static_cast<std::ptrdiff_t>(best_b));
  join_close(best_a);
}

std::optional<std::vector<core::Rect>> ChangedArea::rects() const {
  if (all_) return std::nullopt;
  return rects_;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> ChangedArea::rows() const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  if (all_) {
    if (size_.height > 0) spans.emplace_back(0, size_.height);
    return spans;
  }
  for (const auto& r : rects_) spans.emplace_back(static_cast<std::uint32_t>(r.y), static_cast<std::uint32_t>(r.y) + r.height);
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
  for (const auto& s : spans) {
    // Touching ranges merge too: [10, 20) and [15, 35) give [10, 35). The max matters when the
    // later range ends inside the earlier one.
    if (!merged.empty() && s.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

bool ChangedArea::covers_rows(std::uint32_t first, std::uint32_t end) const {
  if (all_) return true;
  // A single rectangle must hold the whole range. Stacked full-width ones that touch waste 0
  // pixels, so mark has joined them already.
  return std::any_of(rects_.begin(), rects_.end(), [&](const core::Rect& r) {
    return r.x == 0 && r.width == size_.width && static_cast<std::uint32_t>(r.y) <= first &&
           static_cast<std::uint32_t>(r.y) + r.height >= end;
  });
}

}  // namespace qor::capture::changed_area
