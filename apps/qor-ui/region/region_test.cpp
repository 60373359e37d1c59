/*
 * Checks by plain values, without a display, the rules behind the region selector and the outline.
 * Geometry comes first: a region is clamped to its monitor, handles are hit, and drags turn
 * pointer points into desktop pixels. selector_frame then joins these for one frame of input and
 * reports an outcome, which apply_outcome writes into the settings, while plan_view and begin_view
 * decide what the window shows. The selection, the drag and the view state live in objects that
 * the caller passes in again on each call, so the steps of the longer tests build on each other
 * and their order matters.
 */
#include "qor-ui/region/region.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qor::ui::region {
namespace {

constexpr Rect kFullHd{0, 0, 1920, 1080};
// The ends of the 32-bit ranges are used where a position plus a size, or a margin added to
// either, would overflow if computed in 32 bits.
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::uint32_t kUMax = std::numeric_limits<std::uint32_t>::max();

// The size is settled before the position: it is held between 32 and the monitor's size, then the
// origin moves until the region fits. For 400 x 300 at (1800, 1000), the right edge would be 2200,
// so x becomes 1920 - 400 = 1520, and y becomes 1080 - 300 = 780. Where the monitor is smaller
// than 32 the minimum wins, and the region starts at the monitor's origin and sticks out past it.
TEST(ClampRegion, KeepsTheRegionInsideItsMonitorAndAtLeast32Pixels) {
  struct Case {
    const char* what;
    RegionRect in;
    Rect monitor;
    RegionRect want;
  };
  const Case cases[] = {
      {"inside stays", {100, 100, 640, 480}, kFullHd, {100, 100, 640, 480}},
      {"10x10 grows to 32x32", {100, 100, 10, 10}, kFullHd, {100, 100, 32, 32}},
      {"partly off the right and bottom moves back", {1800, 1000, 400, 300}, kFullHd, {1520, 780, 400, 300}},
      {"left of a second monitor moves right", {900, 10, 200, 200}, {960, 0, 960, 1080}, {960, 10, 200, 200}},
      {"wider than the monitor shrinks to it", {-50, 0, 5000, 2000}, kFullHd, {0, 0, 1920, 1080}},
      {"monitor narrower than 32", {5, 5, 100, 100}, {0, 0, 20, 10}, {0, 0, 32, 32}},
      {"negative monitor origin", {-3000, -3000, 100, 100}, {-1920, -1080, 1920, 1080}, {-1920, -1080, 100, 100}},
      {"largest values do not wrap", {kIntMax, kIntMax, kUMax, kUMax}, kFullHd, {0, 0, 1920, 1080}},
      {"huge monitor far out", {kIntMin, 0, kUMax, 40}, {kIntMax - 100, 0, kUMax, 1080},
       {kIntMax - 100, 0, kUMax, 40}},
  };
  // The case's text is printed on failure, because the numbers alone don't tell which rule broke.
  for (const auto& c : cases) EXPECT_EQ(clamp_region(c.in, c.monitor), c.want) << c.what;
}

TEST(ClampRegion, ConfirmedRegionFollowsTheSameRule) {
  // Growing comes before moving here too: 10 x 10 at (-10, -10) becomes 32 x 32 and is then pushed
  // to the monitor's origin.
  EXPECT_EQ(confirmed_region({-10, -10, 10, 10}, kFullHd), (RegionRect{0, 0, 32, 32}));
}

TEST(DefaultSelection, HalfTheMonitorCentred) {
  EXPECT_EQ(default_selection(kFullHd), (RegionRect{480, 270, 960, 540}));
  // The centring is relative to the monitor's origin: 960 + (960 - 480) / 2 = 1200.
  EXPECT_EQ(default_selection({960, 0, 960, 1080}), (RegionRect{1200, 270, 480, 540}));
  // Odd sizes round down twice: 1921 / 2 gives 960, and the remaining 961 / 2 gives 480.
  EXPECT_EQ(default_selection({0, 0, 1921, 1081}), (RegionRect{480, 270, 960, 540}));
  // Narrower than 64: the 32-pixel minimum, still inside the monitor.
  EXPECT_EQ(default_selection({100, 0, 40, 1080}), (RegionRect{104, 270, 32, 540}));
  // The minimum does not fit here. Plain centring would put the origin 6 pixels before the
  // monitor's, at (94, 44), so the result is held at the monitor's own origin.
  EXPECT_EQ(default_selection({100, 50, 20, 20}), (RegionRect{100, 50, 32, 32}));
}

// A handle is hit when the pointer is at most 11 points away on each axis, and the first match in
// a fixed order wins, not the nearest one. That order decides what a user can still grab on a tiny
// selection.
TEST(Handles, OverlappingHandlesOfASmallSelectionResolveTopLeftFirst) {
  // 20 x 20 points: every handle is within reach of the centre.
  const PointRect small{{100, 100}, {120, 120}};
  EXPECT_EQ(handle_at(small, {110, 110}), DragHandle::TopLeft);
  // The top-left handle is 21 points away in x and drops out. Top, at (110, 100), is 11 and 10
  // away and wins, although the right handle at (120, 110) is much closer.
  EXPECT_EQ(handle_at(small, {121, 110}), DragHandle::Top);
  // Both Right and BottomRight are in reach. BottomRight is nearer, but Right comes earlier in the
  // order.
  EXPECT_EQ(handle_at(small, {131, 121}), DragHandle::Right);
  EXPECT_EQ(handle_at(small, {131, 131}), DragHandle::BottomRight);

  const PointRect big{{100, 100}, {500, 300}};
  struct Case {
    Vec2 p;
    std::optional<DragHandle> want;
  };
  // The limit is inclusive and per axis: (89, 89) hits the corner at (100, 100) although it is
  // more than 15 points away diagonally, while x = 88.9 misses. (200, 100) lies on the top edge
  // but between two handles, so it hits none.
  const Case cases[] = {
      {{89, 89}, DragHandle::TopLeft},      {{300, 111}, DragHandle::Top},
      {{511, 100}, DragHandle::TopRight},   {{100, 200}, DragHandle::Left},
      {{500, 189}, DragHandle::Right},      {{100, 300}, DragHandle::BottomLeft},
      {{300, 300}, DragHandle::Bottom},     {{500, 300}, DragHandle::BottomRight},
      {{88.9f, 100}, std::nullopt},         {{300, 200}, std::nullopt},
      {{200, 100}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(handle_at(big, c.p), c.want) << c.p.x << "," << c.p.y;
}

TEST(Handles, CursorByPlace) {
  const PointRect sel{{100, 100}, {500, 300}};
  struct Case {
    Vec2 p;
    Cursor want;
  };
  // Handles take precedence over the inside, and opposite corners share a cursor. The edge itself
  // belongs to the selection, so (200, 100) moves it, while (200, 99), one point higher, would
  // start a new one.
  const Case cases[] = {
      {{100, 100}, Cursor::ResizeNwSe}, {{300, 100}, Cursor::ResizeNs},  {{500, 100}, Cursor::ResizeNeSw},
      {{100, 200}, Cursor::ResizeEw},   {{500, 200}, Cursor::ResizeEw},  {{100, 300}, Cursor::ResizeNeSw},
      {{300, 300}, Cursor::ResizeNs},   {{500, 300}, Cursor::ResizeNwSe}, {{200, 100}, Cursor::Move},
      {{300, 200}, Cursor::Move},       {{50, 50}, Cursor::Crosshair},   {{200, 99}, Cursor::Crosshair},
  };
  for (const auto& c : cases) EXPECT_EQ(cursor_at(sel, c.p), c.want) << c.p.x << "," << c.p.y;
}

// An adjusting drag keeps the selection and the pointer as they were at its start, so that later
// updates can work from the total movement. A press outside both handles and selection keeps just
// its anchor point.
TEST(Drag, StartGrabsHandleMoveOrNew) {
  const RegionRect sel{100, 100, 400, 200};
  EXPECT_EQ(drag_start(sel, kFullHd, 1.0f, {95, 95}), (Drag{DragAdjust{DragHandle::TopLeft, sel, {95, 95}}}));
  EXPECT_EQ(drag_start(sel, kFullHd, 1.0f, {300, 200}), (Drag{DragAdjust{DragHandle::Move, sel, {300, 200}}}));
  EXPECT_EQ(drag_start(sel, kFullHd, 1.0f, {800, 800}), (Drag{DragNew{{800, 800}}}));
  // The selection is in pixels; at scale 2 it spans 50..250 points.
  EXPECT_EQ(drag_start(sel, kFullHd, 2.0f, {250, 150}), (Drag{DragAdjust{DragHandle::BottomRight, sel, {250, 150}}}));
}

TEST(Drag, UpdateFollowsThePointer) {
  const RegionRect start{100, 100, 400, 200};
  const Rect right_monitor{960, 0, 960, 1080};
  struct Case {
    const char* what;
    Drag drag;
    Rect monitor;
    float scale;
    Vec2 p;
    RegionRect want;
  };
  // Points become pixels by multiplying with the scale and adding the monitor's origin: 10 points
  // at 1.5 on the right monitor give 960 + 15 = 975. An adjusted edge moves by the pointer's
  // distance from the drag's start, so the left edge at 100 moved by 500 lands on 600, passes the
  // right edge at 500, and the two swap. With NaN the movement counts as 0 and the edge stays put.
  // The clamp runs last: an edge dragged extremely far gives a region of the monitor's full width,
  // which also pulls x back to 0.
  const Case cases[] = {
      {"new rectangle from anchor to pointer, either direction", DragNew{{700, 600}}, kFullHd, 1.0f, {200, 100},
       {200, 100, 500, 500}},
      {"a few pixels still give 32 x 32", DragNew{{10, 10}}, kFullHd, 1.0f, {13, 12}, {10, 10, 32, 32}},
      {"new rectangle on a second monitor, scaled", DragNew{{10, 20}}, right_monitor, 1.5f, {110, 120},
       {975, 30, 150, 150}},
      {"halves round away from zero", DragNew{{0.5f, 0.5f}}, kFullHd, 1.0f, {40.5f, 40.4f}, {1, 1, 40, 39}},
      {"left handle past the right edge flips", DragAdjust{DragHandle::Left, start, {100, 200}}, kFullHd, 1.0f,
       {600, 200}, {500, 100, 100, 200}},
      {"top-left handle grows up and left", DragAdjust{DragHandle::TopLeft, start, {100, 100}}, kFullHd, 1.0f,
       {50, 60}, {50, 60, 450, 240}},
      {"bottom handle ignores x", DragAdjust{DragHandle::Bottom, start, {300, 300}}, kFullHd, 1.0f, {900, 350},
       {100, 100, 400, 250}},
      {"move against the edge keeps the size", DragAdjust{DragHandle::Move, start, {300, 200}}, kFullHd, 1.0f,
       {-500, 2000}, {0, 880, 400, 200}},
      {"100 points at scale 1.5 move 150 pixels", DragAdjust{DragHandle::Move, start, {300, 200}}, kFullHd, 1.5f,
       {400, 200}, {250, 100, 400, 200}},
      {"pointer far outside the viewport", DragNew{{10, 10}}, kFullHd, 1.0f, {1e30f, -1e30f}, {0, 0, 1920, 1080}},
      {"NaN pointer counts as 0", DragAdjust{DragHandle::Right, start, {500, 200}}, kFullHd, 1.0f,
       {std::nanf(""), 200}, {100, 100, 400, 200}},
      {"edge dragged to the end of the range", DragAdjust{DragHandle::Right, start, {500, 200}}, kFullHd, 1e9f,
       {1e9f, 200}, {0, 100, 1920, 200}},
  };
  for (const auto& c : cases) EXPECT_EQ(drag_update(c.drag, c.monitor, c.scale, c.p), c.want) << c.what;
}

// One selection and one drag are carried through successive frames, as the window's own loop would
// do, so each expected size includes the movement of the earlier frames.
TEST(SelectorFrame, DragFromStartToEnd) {
  std::optional<RegionRect> sel;
  std::optional<Drag> drag;
  // First frame: no selection yet → the default one is stored.
  auto r = selector_frame(sel, drag, kFullHd, 1.0f, {.hovered = true, .pointer = Vec2{10, 10}});
  EXPECT_EQ(sel, default_selection(kFullHd));
  // (10, 10) lies outside the default selection stored in this same frame.
  EXPECT_EQ(r.cursor, Cursor::Crosshair);
  EXPECT_EQ(r.outcome.kind, SelectorOutcome::Kind::Pending);

  // A drag starting on the bottom-right handle applies in the frame it starts; no cursor while dragging.
  r = selector_frame(sel, drag, kFullHd, 1.0f,
                     {.hovered = true, .pointer = Vec2{1450, 820}, .drag_started = Vec2{1440, 810}});
  // The drag starts at (1440, 810), the selection's corner, but the pointer is already 10 points
  // further on both axes. That distance counts at once and gives 970 x 550.
  EXPECT_EQ(sel, (RegionRect{480, 270, 970, 550}));
  EXPECT_TRUE(drag.has_value());
  EXPECT_EQ(r.cursor, std::nullopt);

  // A second "start" during the drag is not a new drag.
  selector_frame(sel, drag, kFullHd, 1.0f,
                 {.hovered = true, .pointer = Vec2{1460, 830}, .drag_started = Vec2{1450, 820}});
  // The pointer is now 20 points from the corner where the drag began on both axes, hence 980 x
  // 560.
  EXPECT_EQ(sel, (RegionRect{480, 270, 980, 560}));

  // The drag ends: the last position counts, the drag is idle and a cursor is asked for again.
  r = selector_frame(sel, drag, kFullHd, 1.0f, {.hovered = true, .pointer = Vec2{1470, 830}, .drag_ended = true});
  // The movement is applied before the drag is cleared: 1470 - 1440 = 30 and 830 - 810 = 20.
  // Clearing first would lose the last step.
  EXPECT_EQ(sel, (RegionRect{480, 270, 990, 560}));
  EXPECT_FALSE(drag.has_value());
  // The corner has followed the pointer to (1470, 830), so the cursor is the one for that handle
  // again.
  EXPECT_EQ(r.cursor, Cursor::ResizeNwSe);

  // Without a known pointer the selection stays.
  selector_frame(sel, drag, kFullHd, 1.0f, {.drag_started = Vec2{700, 500}});
  EXPECT_EQ(sel, (RegionRect{480, 270, 990, 560}));
}

TEST(SelectorFrame, Outcomes) {
  const RegionRect stored{320, 180, 1280, 720};
  struct Case {
    const char* what;
    FrameInput in;
    SelectorOutcome want;
  };
  // Escape outranks Enter, so an ambiguous frame can't save a region. A confirmation carries the
  // selection, while a cancellation carries an empty region.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"escape cancels", {.escape = true}, {SelectorOutcome::Kind::Cancel, {}}},
      {"escape and enter in one frame cancel", {.enter = true, .escape = true}, {SelectorOutcome::Kind::Cancel, {}}},
      {"enter confirms", {.enter = true}, {SelectorOutcome::Kind::Confirm, stored}},
      {"double click confirms", {.double_clicked = true}, {SelectorOutcome::Kind::Confirm, stored}},
  };
  for (const auto& c : cases) {
    // selector_frame writes to both objects, so each case gets fresh ones.
    std::optional<RegionRect> sel = stored;
    std::optional<Drag> drag;
    EXPECT_EQ(selector_frame(sel, drag, kFullHd, 1.0f, c.in).outcome, c.want) << c.what;
  }
}

TEST(Overlay, SizeLabelShowsDesktopPixels) {
  EXPECT_EQ(size_label({320, 180, 1280, 720}), "1280 \u00d7 720   (320, 180, 1280, 720)");
  EXPECT_EQ(size_label({-5, 0, 32, 32}), "32 \u00d7 32   (-5, 0, 32, 32)");
}

// The label's box adds 8 points at each side and 4 above and below the text, and keeps a gap of 6
// from the selection. For a 200 x 14 text that is 216 x 22, from y = 72 to 94 above a selection
// starting at 100. With the selection at y = 0 the box would leave the panel, so it goes to 300 +
// 6 = 306 instead.
TEST(Overlay, LabelAboveTheSelectionOrBelowWhenItTouchesTheTop) {
  const Vec2 panel{1280, 720};
  const Vec2 label{200, 14};
  const Vec2 hint{300, 16};
  const auto above = overlay_layout({{100, 100}, {500, 300}}, panel, label, hint);
  EXPECT_EQ(above.label_box, (Box{{100, 72}, {316, 94}}));
  EXPECT_EQ(above.label_text, (Vec2{108, 76}));

  const auto below = overlay_layout({{100, 0}, {500, 300}}, panel, label, hint);
  EXPECT_EQ(below.label_box, (Box{{100, 306}, {316, 328}}));

  // The hint is centred on the panel and doesn't follow the selection: 300 + 28 = 328 wide around
  // x = 640, ending 48 points above the bottom.
  EXPECT_EQ(above.hint_box, (Box{{476, 640}, {804, 672}}));
  EXPECT_EQ(above.hint_text, (Vec2{490, 648}));
  // Handles are squares of 9 points centred on their spot, thus 4.5 to each side. The first is the
  // top-left corner and the last the bottom-right.
  EXPECT_EQ(above.handles[0], (Box{{95.5f, 95.5f}, {104.5f, 104.5f}}));
  EXPECT_EQ(above.handles[7], (Box{{495.5f, 295.5f}, {504.5f, 304.5f}}));
}

TEST(Overlay, DimmingCoversThePanelOutsideTheSelection) {
  const Vec2 panel{1000, 800};
  const auto l = overlay_layout({{100, 200}, {400, 500}}, panel, {}, {});
  // The top and bottom bands span the full width, and the side bands fill just the selection's
  // height. Without overlap no area is darkened twice.
  EXPECT_EQ(l.dim[0], (Box{{0, 0}, {1000, 200}}));
  EXPECT_EQ(l.dim[1], (Box{{0, 500}, {1000, 800}}));
  EXPECT_EQ(l.dim[2], (Box{{0, 200}, {100, 500}}));
  EXPECT_EQ(l.dim[3], (Box{{400, 200}, {1000, 500}}));
  // A selection reaching past the panel: the bands stay inside it.
  const auto past = overlay_layout({{-50, -50}, {1200, 900}}, panel, {}, {});
  // The selection covers the whole panel, so each band must shrink to no width or no height and
  // not turn inside out.
  for (const Box& b : past.dim) {
    EXPECT_GE(b.min.x, 0);
    EXPECT_GE(b.min.y, 0);
    EXPECT_LE(b.max.x, 1000);
    EXPECT_LE(b.max.y, 800);
    EXPECT_TRUE(b.min.x == b.max.x || b.min.y == b.max.y) << "band not empty";
  }
}

TEST(ViewPlan, WhatTheViewportShows) {
  using K = ViewPlan::Kind;
  const RegionRect saved{100, 100, 640, 480};
  // The other facts keep their defaults. mark_screen is on so that the cases below can show what
  // else suppresses the screen's outline.
  ViewFacts base;
  base.monitor = kFullHd;
  base.mark_screen = true;
  struct Case {
    const char* what;
    ViewFacts facts;
    ViewPlan want;
  };
  // Each case changes its own copy of the base facts, so no change leaks into the next one.
  auto with = [&](auto change) {
    ViewFacts f = base;
    change(f);
    return f;
  };
  // A region's outline lies 3 pixels outside it (100 - 3 = 97, 640 + 6 = 646), so it can stay
  // during a recording. The screen's outline has the monitor's own rectangle and would be in the
  // picture, so it closes then. A saved region is clamped before it is framed: {-50, 900, huge, 4}
  // becomes {0, 900, 1920, 32}, then {-3, 897, 1926, 38}. Region capture with nothing saved gives
  // Hidden, which is distinct from Close.
  const Case cases[] = {
      {"nothing due", base, {K::Close, {}}},
      {"window source closes even the selector", with([](ViewFacts& f) {
         f.monitor.reset();
         f.mode = RegionViewMode::Selector;
       }),
       {K::Close, {}}},
      {"selector over the monitor", with([](ViewFacts& f) { f.mode = RegionViewMode::Selector; }),
       {K::Selector, kFullHd}},
      {"region outline just outside the region", with([&](ViewFacts& f) {
         f.use_region = true;
         f.region = saved;
       }),
       {K::Outline, {97, 97, 646, 486}}},
      {"region outline stays while recording, whatever mark_screen and mode", with([&](ViewFacts& f) {
         f.use_region = true;
         f.region = saved;
         f.recording = true;
         f.mark_screen = false;
         f.video_mode = false;
       }),
       {K::Outline, {97, 97, 646, 486}}},
      {"a saved region beyond the monitor is framed where it is recorded", with([&](ViewFacts& f) {
         f.use_region = true;
         f.region = RegionRect{-50, 900, kUMax, 4};
       }),
       {K::Outline, {-3, 897, 1926, 38}}},
      {"region capture without a saved region shows nothing", with([](ViewFacts& f) { f.use_region = true; }),
       {K::Hidden, {}}},
      {"screen outline after a source change", with([](ViewFacts& f) { f.outline_due = true; }),
       {K::Outline, kFullHd}},
      {"never while the monitor is recorded", with([](ViewFacts& f) {
         f.outline_due = true;
         f.recording = true;
       }),
       {K::Close, {}}},
      {"not in sound-only mode", with([](ViewFacts& f) {
         f.outline_due = true;
         f.video_mode = false;
       }),
       {K::Close, {}}},
      {"not without mark_screen", with([](ViewFacts& f) {
         f.outline_due = true;
         f.mark_screen = false;
       }),
       {K::Close, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_view(c.facts), c.want) << c.what;
}

TEST(ViewState, ConfirmStoresTheClampedRegionAndCancelKeepsTheSettings) {
  settings::Settings s;
  s.use_region = false;
  s.region = RegionRect{5, 5, 100, 100};
  RegionSelector rs;
  rs.mode = RegionViewMode::Selector;
  rs.selection = RegionRect{300, 300, 10, 10};
  rs.applied = std::pair{std::string("Quorin Area"), kFullHd};

  // Cancel: the settings stay, the selection goes back to the saved region, the outline follows.
  EXPECT_FALSE(apply_outcome(rs, s, kFullHd, {SelectorOutcome::Kind::Cancel, {}}));
  EXPECT_EQ(s.region, (RegionRect{5, 5, 100, 100}));
  EXPECT_FALSE(s.use_region);
  // The abandoned selection is replaced, so the next opening starts from the saved region.
  EXPECT_EQ(rs.selection, s.region);
  EXPECT_EQ(rs.mode, RegionViewMode::Outline);
  // The remembered title and rectangle described the selector. Dropping them makes the outline get
  // its own set-up.
  EXPECT_FALSE(rs.applied.has_value());

  // A cancel during a drag leaves the selection alone.
  rs.mode = RegionViewMode::Selector;
  rs.selection = RegionRect{300, 300, 10, 10};
  rs.drag = DragNew{{1, 1}};
  apply_outcome(rs, s, kFullHd, {SelectorOutcome::Kind::Cancel, {}});
  EXPECT_EQ(rs.selection, (RegionRect{300, 300, 10, 10}));
  rs.drag.reset();

  // Confirm: 10 x 10 partly off the monitor is saved as 32 x 32 inside it, and region capture goes on.
  rs.mode = RegionViewMode::Selector;
  // The true result tells the caller that the settings changed. The clamp runs here as well: 10 x
  // 10 grows to 32 x 32, x moves to 1920 - 32 = 1888 and y to 0.
  EXPECT_TRUE(apply_outcome(rs, s, kFullHd, {SelectorOutcome::Kind::Confirm, {1915, -4, 10, 10}}));
  EXPECT_EQ(s.region, (RegionRect{1888, 0, 32, 32}));
  EXPECT_TRUE(s.use_region);
  EXPECT_EQ(rs.mode, RegionViewMode::Outline);

  // Nothing reported: nothing changes.
  rs.mode = RegionViewMode::Selector;
  // A default outcome is Pending, which is what most frames of an open selector report.
  EXPECT_FALSE(apply_outcome(rs, s, kFullHd, {}));
  EXPECT_EQ(rs.mode, RegionViewMode::Selector);
}

TEST(ViewState, BeginViewFollowsThePlan) {
  settings::Settings s;
  s.use_region = true;
  s.region = RegionRect{100, 100, 640, 480};
  ViewFacts facts = view_facts(RegionSelector{}, s, kFullHd, false, false);
  RegionSelector rs;

  // The selector stays a selector while its source is a screen.
  rs.mode = RegionViewMode::Selector;
  rs.selection = RegionRect{1, 2, 300, 300};
  // The mode comes from rs: these facts were built from a fresh RegionSelector, and the same facts
  // give an outline further down, once rs is closed.
  EXPECT_EQ(begin_view(rs, s, facts).kind, ViewPlan::Kind::Selector);
  EXPECT_EQ(rs.selection, (RegionRect{1, 2, 300, 300}));

  // The source becomes a window: closed, drag and shape forgotten.
  rs.drag = DragNew{{1, 1}};
  rs.applied = std::pair{std::string("Quorin Area"), kFullHd};
  facts.monitor.reset();
  EXPECT_EQ(begin_view(rs, s, facts).kind, ViewPlan::Kind::Close);
  EXPECT_EQ(rs.mode, RegionViewMode::Closed);
  EXPECT_FALSE(rs.drag.has_value());
  EXPECT_FALSE(rs.applied.has_value());

  // Back on a screen with region capture: the outline of the saved region, which becomes the selection.
  facts.monitor = kFullHd;
  EXPECT_EQ(begin_view(rs, s, facts), (ViewPlan{ViewPlan::Kind::Outline, {97, 97, 646, 486}}));
  EXPECT_EQ(rs.mode, RegionViewMode::Outline);
  EXPECT_EQ(rs.selection, s.region);

  // An outline already set up keeps its set-up; one that is not shown loses it.
  rs.applied = std::pair{std::string("Quorin Area"), Rect{97, 97, 646, 486}};
  begin_view(rs, s, facts);
  EXPECT_TRUE(rs.applied.has_value());
  facts.region.reset();
  // Region capture is still on but has no region now, so the window is hidden and must be set up
  // anew before it shows again.
  EXPECT_EQ(begin_view(rs, s, facts).kind, ViewPlan::Kind::Hidden);
  EXPECT_FALSE(rs.applied.has_value());
}

TEST(Outline, FrameGeometry) {
  // Each value saturates separately: x can't go 3 below the minimum and the width can't grow by 6,
  // while y and the height still get their margins.
  EXPECT_EQ(outline_around({kIntMin, kIntMax, kUMax, 10}), (Rect{kIntMin, kIntMax - 3, kUMax, 16}));

  // Two strips of 3 pixels use up all 6, leaving no opening inside, so there is no frame. 7 is the
  // smallest side that works.
  EXPECT_EQ(frame_rects(6, 100), std::nullopt);
  EXPECT_EQ(frame_rects(100, 6), std::nullopt);
  const auto f = frame_rects(646, 486);
  ASSERT_TRUE(f.has_value());
  // The side strips start below the top one and are 486 - 6 = 480 high, so the corners belong to
  // the top and bottom strips.
  EXPECT_THAT(*f, ::testing::ElementsAre(Rect{0, 0, 646, 3}, Rect{0, 483, 646, 3}, Rect{0, 3, 3, 480},
                                         Rect{643, 3, 3, 480}));
  const auto tiny = frame_rects(7, 7);
  ASSERT_TRUE(tiny.has_value());
  std::uint64_t area = 0;
  for (const Rect& r : *tiny) area += std::uint64_t{r.width} * r.height;
  // The strips cover everything but the single pixel in the middle. Overlapping corners would
  // raise the sum above 48.
  EXPECT_EQ(area, 7u * 7u - 1u);
}

TEST(FrozenPicture, BgraBecomesOpaqueRgba) {
  core::Image img{2, 1, {1, 2, 3, 0, 10, 20, 30, 40}};
  // Blue and red swap places, and alpha becomes 255 whatever the source held, here 0 and 40.
  EXPECT_EQ(to_rgba(img), (std::vector<std::uint8_t>{3, 2, 1, 255, 30, 20, 10, 255}));
  img.pixels.pop_back();
  // Seven bytes can't hold two pixels of four, so the size is checked before the bytes are read.
  EXPECT_EQ(to_rgba(img), std::nullopt);
  // The byte count for these dimensions is close to 2^66, more than 64 bits hold, and must be
  // refused without relying on a wrapped product.
  EXPECT_EQ(to_rgba(core::Image{kUMax, kUMax, {}}), std::nullopt);
}

}  // namespace
}  // namespace qor::ui::region
