/*
 * Works out where the capture selection lies and what the region viewport shows, with no drawing
 * of its own. Regions are kept in desktop pixels and the pointer and overlay in points from the
 * monitor's corner; to_points converts one way and drag_update the other, so both must use the
 * same monitor and scale. In a selector frame, drag_start turns a press into a Drag, drag_update
 * derives the selection from it, and the outcome goes to apply_outcome, which writes the settings.
 * Separately, begin_view asks plan_view what to show and brings the RegionSelector's state in line
 * with it.
 */
#include "qor-ui/region/region.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qor::ui::region {

namespace {

// Halves away from zero, saturated to the signed 32-bit range; NaN gives 0.
std::int64_t round_i32(double v) {
  // NaN must go first: it fails both comparisons below and would reach the cast, which is
  // undefined for it. Infinities are caught by the comparisons. The 64-bit result lets callers
  // subtract two saturated edges without overflow.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (r <= lo) return lo;
  if (r >= hi) return hi;
  return static_cast<std::int64_t>(r);
}

// The reach is a square, not a circle, and its border counts: a handle is grabbed from up to 11
// points away on each axis.
bool near(Vec2 p, Vec2 h) {
  return std::fabs(p.x - h.x) <= kHandleReach && std::fabs(p.y - h.y) <= kHandleReach;
}

bool inside(const PointRect& r, Vec2 p) {
  return p.x >= r.min.x && p.x <= r.max.x && p.y >= r.min.y && p.y <= r.max.y;
}

// The eight handle points with their handles, in the order they are tested and drawn.
std::array<std::pair<Vec2, DragHandle>, 8> handle_points(const PointRect& s) {
  const Vec2 c = s.centre();
  return {{{{s.min.x, s.min.y}, DragHandle::TopLeft},
           {{c.x, s.min.y}, DragHandle::Top},
           {{s.max.x, s.min.y}, DragHandle::TopRight},
           {{s.min.x, c.y}, DragHandle::Left},
           {{s.max.x, c.y}, DragHandle::Right},
           {{s.min.x, s.max.y}, DragHandle::BottomLeft},
           {{c.x, s.max.y}, DragHandle::Bottom},
           {{s.max.x, s.max.y}, DragHandle::BottomRight}}};
}

}  // namespace

// A 1920 by 1080 monitor at (0, 0) offers 960 by 540 at (480, 270). On one 20 pixels wide the
// minimum side of 32 gives an offset of -6, which is left to clamp_edges to deal with.
RegionRect default_selection(const Rect& m) {
  const std::int64_t w = std::max<std::int64_t>(m.width / 2, kMinSide);
  const std::int64_t h = std::max<std::int64_t>(m.height / 2, kMinSide);
  // Integer division truncates towards zero, also for a monitor narrower than the minimum.
  return clamp_edges(m.x + (std::int64_t{m.width} - w) / 2, m.y + (std::int64_t{m.height} - h) / 2, w, h, m);
}

RegionRect confirmed_region(const RegionRect& r, const Rect& monitor) { return clamp_region(r, monitor); }

// The floor keeps to_points from dividing by zero or by a negative scale.
float effective_scale(float pixels_per_point) {
  return pixels_per_point >= 0.1f ? pixels_per_point : 0.1f;  // NaN falls to the floor too
}

PointRect to_points(const RegionRect& r, const Rect& m, float scale) {
  const double s = effective_scale(scale);
  // The monitor's origin is subtracted in double, where 32-bit coordinates are exact, before
  // narrowing to float. With the monitor at x 1920 and scale 2, a region at x 2240 and 1280 wide
  // runs from 160 to 800 points.
  const Vec2 min{static_cast<float>((static_cast<double>(r.x) - m.x) / s),
                 static_cast<float>((static_cast<double>(r.y) - m.y) / s)};
  return {min, {min.x + static_cast<float>(r.width / s), min.y + static_cast<float>(r.height / s)}};
}

std::optional<DragHandle> handle_at(const PointRect& sel, Vec2 p) {
  for (const auto& [point, handle] : handle_points(sel)) {
    if (near(p, point)) return handle;
  }
  return std::nullopt;
}

Drag drag_start(const RegionRect& sel, const Rect& monitor, float scale, Vec2 p) {
  const PointRect pts = to_points(sel, monitor, scale);
  // Handles are tried before the inside, because their reach extends into the selection: a press
  // just within a corner resizes instead of moving. cursor_at keeps the same order, so the pointer
  // shape matches what a press will do.
  if (auto handle = handle_at(pts, p)) return DragAdjust{*handle, sel, p};
  if (inside(pts, p)) return DragAdjust{DragHandle::Move, sel, p};
  return DragNew{p};
}

// Each call starts from the state saved when the drag began, not from the last result, so neither
// rounding nor clamping builds up over the frames.
RegionRect drag_update(const Drag& drag, const Rect& m, float scale, Vec2 p) {
  const double s = effective_scale(scale);
  if (const auto* fresh = std::get_if<DragNew>(&drag)) {
    // Both corners become desktop pixels before they are ordered, so a drag may go in any
    // direction. At scale 1.5 on a monitor at x 1920, an anchor at 100 and a pointer at 50 give
    // 2070 and 1995: left 1995, width 75.
    const std::int64_t ax = round_i32(fresh->anchor.x * s + m.x), ay = round_i32(fresh->anchor.y * s + m.y);
    const std::int64_t px = round_i32(p.x * s + m.x), py = round_i32(p.y * s + m.y);
    const std::int64_t left = std::min(ax, px), right = std::max(ax, px);
    const std::int64_t top = std::min(ay, py), bottom = std::max(ay, py);
    return clamp_edges(left, top, right - left, bottom - top, m);
  }
  const auto& adj = std::get<DragAdjust>(drag);
  // Only the distance moved is scaled, so the monitor's origin plays no part here.
  const std::int64_t dx = round_i32((double{p.x} - adj.start.x) * s);
  const std::int64_t dy = round_i32((double{p.y} - adj.start.y) * s);
  std::int64_t left = adj.start_rect.x, top = adj.start_rect.y;
  std::int64_t right = left + adj.start_rect.width, bottom = top + adj.start_rect.height;
  using H = DragHandle;
  const H h = adj.handle;
  if (h == H::Move) {
    return clamp_edges(left + dx, top + dy, adj.start_rect.width, adj.start_rect.height, m);
  }
  // A corner handle matches one vertical and one horizontal test and so moves two edges; a side
  // handle moves one.
  if (h == H::Top || h == H::TopLeft || h == H::TopRight) top += dy;
  if (h == H::Bottom || h == H::BottomLeft || h == H::BottomRight) bottom += dy;
  if (h == H::Right || h == H::TopRight || h == H::BottomRight) right += dx;
  if (h == H::Left || h == H::TopLeft || h == H::BottomLeft) left += dx;
  // An edge dragged past its opposite flips the rectangle.
  const std::int64_t x0 = std::min(left, right), x1 = std::max(left, right);
  const std::int64_t y0 = std::min(top, bottom), y1 = std::max(top, bottom);
  // With left 100 and right 300, the Left handle moved by 250 puts left at 350, so the result
  // starts at 300 and is 50 wide.
  return clamp_edges(x0, y0, x1 - x0, y1 - y0, m);
}

Cursor cursor_at(const PointRect& sel, Vec2 p) {
  if (auto handle = handle_at(sel, p)) {
    switch (*handle) {
      case DragHandle::TopLeft:
      case DragHandle::BottomRight: return Cursor::ResizeNwSe;
      case DragHandle::TopRight:
      case DragHandle::BottomLeft: return Cursor::ResizeNeSw;
      case DragHandle::Top:
      case DragHandle::Bottom: return Cursor::ResizeNs;
      case DragHandle::Left:
      case DragHandle::Right: return Cursor::ResizeEw;
      // handle_at has no point for Move, so this case only completes the switch.
      case DragHandle::Move: break;
    }
  }
  return inside(sel, p) ? Cursor::Move : Cursor::Crosshair;
}

FrameResult selector_frame(std::optional<RegionRect>& selection, std::optional<Drag>& drag, const Rect& monitor,
                           float scale, const FrameInput& in) {
  FrameResult result;
  RegionRect sel = selection.value_or(default_selection(monitor));
  // A start is ignored while a drag is in progress. Starting comes before following, so a press
  // and a movement in one frame both count.
  if (in.drag_started && !drag) drag = drag_start(sel, monitor, scale, *in.drag_started);
  if (drag && in.pointer) sel = drag_update(*drag, monitor, scale, *in.pointer);
  // Stored even without a drag, so the default becomes the selection from the first frame on.
  selection = sel;
  // Ended only after the update above, so the release position still shapes the selection, and the
  // cursor below is already chosen for the finished rectangle.
  if (in.drag_ended) drag.reset();

  if (!drag && in.hovered && in.pointer) {
    result.cursor = cursor_at(to_points(sel, monitor, scale), *in.pointer);
  }
  if (in.escape) {
    result.outcome = {SelectorOutcome::Kind::Cancel, {}};
  } else if (in.enter || in.double_clicked) {
    result.outcome = {SelectorOutcome::Kind::Confirm, sel};
  }
  return result;
}

std::string size_label(const RegionRect& r) {
  const std::string where = fmt::format("({}, {}, {}, {})", r.x, r.y, r.width, r.height);
  return fmt::format("{} \u00d7 {}   {}", r.width, r.height, where);
}

OverlayLayout overlay_layout(const PointRect& sel, Vec2 panel, Vec2 label_size, Vec2 hint_size) {
  OverlayLayout l;
  // The selection's edges limited to the panel, so the dimming never covers more than the panel.
  const float left = std::clamp(sel.min.x, 0.0f, panel.x), right = std::clamp(sel.max.x, 0.0f, panel.x);
  // std::clamp needs ordered bounds, so the panel's sides must not be negative.
  const float top = std::clamp(sel.min.y, 0.0f, panel.y), bottom = std::clamp(sel.max.y, 0.0f, panel.y);
  // The strips above and below span the full panel width; those at the sides fill only the height
  // between them, so no two overlap.
  l.dim[0] = {{0, 0}, {panel.x, top}};
  l.dim[1] = {{0, bottom}, {panel.x, panel.y}};
  l.dim[2] = {{0, top}, {left, bottom}};
  l.dim[3] = {{right, top}, {panel.x, bottom}};

  const auto points = handle_points(sel);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Vec2 c = points[i].first;
    // The handles follow the unclamped selection, and each square is smaller than the area that
    // grabs it.
    l.handles[i] = {{c.x - 4.5f, c.y - 4.5f}, {c.x + 4.5f, c.y + 4.5f}};
  }

  const Vec2 label_box{label_size.x + 16.0f, label_size.y + 8.0f};
  // Text 16 points high makes a box of 24, so the label fits above only if the selection starts at
  // 30 or further down.
  float label_top = sel.min.y - label_box.y - 6.0f;
  if (label_top < 0.0f) label_top = sel.max.y + 6.0f;  // no room above: below the selection
  l.label_box = {{sel.min.x, label_top}, {sel.min.x + label_box.x, label_top + label_box.y}};
  l.label_text = {sel.min.x + 8.0f, label_top + 4.0f};

  const Vec2 hint_box{hint_size.x + 28.0f, hint_size.y + 16.0f};
  const float hint_left = (panel.x - hint_box.x) * 0.5f;
  const float hint_bottom = panel.y - 48.0f;
  l.hint_box = {{hint_left, hint_bottom - hint_box.y}, {hint_left + hint_box.x, hint_bottom}};
  l.hint_text = {hint_left + 14.0f, hint_bottom - hint_box.y + 8.0f};
  return l;
}

ViewPlan plan_view(const ViewFacts& f) {
  using K = ViewPlan::Kind;
  // The order of the tests is the priority: without a monitor even an open selector closes.
  if (!f.monitor) return {K::Close, {}};
  if (f.mode == RegionViewMode::Selector) return {K::Selector, *f.monitor};
  // Region capture with nothing saved gives Hidden, not Close, so begin_view keeps the state in
  // outline mode. Recording is not asked about here, as the frame lies outside the region.
  if (f.use_region) {
    if (!f.region) return {K::Hidden, {}};
    // Framed as recorded: the saved value comes from a file and may not fit the monitor (any more).
    return {K::Outline, outline_around(clamp_region(*f.region, *f.monitor))};
  }
  const bool screen_outline = f.mark_screen && f.video_mode && f.outline_due && !f.recording;
  if (screen_outline) return {K::Outline, *f.monitor};
  return {K::Close, {}};
}

ViewFacts view_facts(const RegionSelector& rs, const settings::Settings& s, std::optional<Rect> monitor,
                     bool recording, bool outline_due) {
  ViewFacts f;
  f.monitor = monitor;
  f.mode = rs.mode;
  f.use_region = s.use_region;
  f.region = s.region;
  f.mark_screen = s.mark_screen;
  f.video_mode = s.mode == settings::RecordMode::Video;
  f.recording = recording;
  f.outline_due = outline_due;
  return f;
}

ViewPlan begin_view(RegionSelector& rs, const settings::Settings& s, const ViewFacts& facts) {
  ViewFacts f = facts;
  // The selector's current mode replaces the one in the facts, which may have been gathered before
  // it changed.
  f.mode = rs.mode;
  const ViewPlan plan = plan_view(f);
  switch (plan.kind) {
    case ViewPlan::Kind::Close:
      // A capture under way ends by itself; its picture is not wanted any more.
      rs.pending_freeze = nullptr;
      rs.freeze_next_frame = false;
      rs.uploading.reset();
      rs.mode = RegionViewMode::Closed;
      rs.drag.reset();
      rs.picture.reset();
      rs.applied.reset();
      rs.cursor.reset();
      break;
    case ViewPlan::Kind::Hidden:
    case ViewPlan::Kind::Outline:
      if (rs.mode != RegionViewMode::Outline) rs.applied.reset();
      rs.mode = RegionViewMode::Outline;
      rs.picture.reset();  // only the selector draws it
      // A drag in progress keeps its own selection; otherwise the saved region replaces it, even
      // when there is none.
      if (!rs.drag) rs.selection = s.region;
      // A window not shown in this frame goes away; its successor must be set up afresh.
      if (plan.kind == ViewPlan::Kind::Hidden) rs.applied.reset();
      break;
    case ViewPlan::Kind::Selector: break;
  }
  return plan;
}

bool apply_outcome(RegionSelector& rs, settings::Settings& s, const Rect& monitor, const SelectorOutcome& outcome) {
  switch (outcome.kind) {
    case SelectorOutcome::Kind::Pending: return false;
    case SelectorOutcome::Kind::Confirm:
      s.region = confirmed_region(outcome.rect, monitor);
      s.use_region = true;
      break;
    case SelectorOutcome::Kind::Cancel:
      // Puts back the saved region in place of what was drawn; use_region stays as it was.
      if (!rs.drag) rs.selection = s.region;
      break;
  }
  // Reached by a confirm and a cancel alike. Clearing applied makes the window be set up afresh
  // for its new role.
  rs.mode = RegionViewMode::Outline;
  rs.applied.reset();
  rs.picture.reset();
  return outcome.kind == SelectorOutcome::Kind::Confirm;
}

Rect outline_around(const RegionRect& r) {
  // Saturating, so a region at the edge of the coordinate range still gets a sane frame.
  const auto grow = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
  };
  const auto widen = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
  };
  // A region at (100, 100) of 640 by 360 gives (97, 97) and 646 by 366: three pixels on each side,
  // hence twice the frame width in the size.
  return {grow(std::int64_t{r.x} - kFramePixels), grow(std::int64_t{r.y} - kFramePixels),
          widen(std::uint64_t{r.width} + 2 * kFramePixels), widen(std::uint64_t{r.height} + 2 * kFramePixels)};
}

std::optional<std::array<Rect, 4>> frame_rects(std::uint32_t w, std::uint32_t h) {
  constexpr std::uint32_t f = kFramePixels;
  // Also keeps the unsigned subtractions below from wrapping round.
  if (w <= 2 * f || h <= 2 * f) return std::nullopt;
  const auto right = static_cast<std::int32_t>(w - f), bottom = static_cast<std::int32_t>(h - f);
  const auto inset = static_cast<std::int32_t>(f);
  // The side bars run between the top and bottom ones, so no pixel is covered twice. A 646 by 366
  // window gets side bars 360 high, the right one at x 643.
  return std::array<Rect, 4>{Rect{0, 0, w, f}, Rect{0, bottom, w, f}, Rect{0, inset, f, h - 2 * f},
                             Rect{right, inset, f, h - 2 * f}};
}

// The zero test comes first because the size check divides by the width. A 2 by 2 image needs 16
// bytes: 15 make 3 whole pixels, thus 1 full row, and give none. Surplus bytes are ignored.
std::optional<std::vector<std::uint8_t>> to_rgba(const core::Image& image) {
  // Divided rather than multiplied, so no size can overflow.
  if (image.width == 0 || image.height == 0 || image.pixels.size() / 4 / image.width < image.height) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(std::size_t{image.width} * image.height * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i];
    // The captured fourth byte is dropped, so the picture is opaque whatever it held.
    out[i + 3] = 255;
  }
  return out;
}

}  // namespace qor::ui::region
