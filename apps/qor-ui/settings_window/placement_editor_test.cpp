/*
 * Checks the pure arithmetic behind the placement editor, with no window or drawing involved.
 * Tables of cases cover hit-testing on the anchor grid and converting margins between units. A
 * last test chains conversion and clamping, because converting alone may leave a margin beyond the
 * new unit's limit.
 */
#include "qor-ui/settings_window/placement_editor.hpp"

#include <gtest/gtest.h>

namespace qor::ui::placement {
namespace {

TEST(AnchorGrid, PointsPickTheCellWhoseSquareHoldsThemEdgesIncluded) {
  struct Case {
    float x, y;
    std::optional<int> cell;
  };
  // The squares start at 0, 26 and 52 and are 20 wide, so 20.5 and 25.9 fall in the gap between
  // two of them. An empty third value means no cell.
  const Case cases[] = {
      {0, 0, 0},       {20, 20, 0},      {10, 10, 0},        {26, 0, 1},       {46, 20, 1},
      {52, 0, 2},      {72, 0, 2},       {0, 26, 3},         {36, 36, 4},      {72, 52, 8},
      {72, 72, 8},     {0, 72, 6},       {46, 46, 4},        {20.5f, 5, {}},   {25.9f, 5, {}},
      {5, 23, {}},     {46.1f, 46, {}},  {72.1f, 10, {}},    {-0.1f, 10, {}},  {10, 80, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(cell_at(c.x, c.y), c.cell) << c.x << "," << c.y;
}

TEST(UnitSwitch, ConvertsOnA1920By1080PictureAndRoundsHalfAwayFromZero) {
  using settings::PlacementAnchor;
  struct Case {
    PlacementSettings from;
    float x, y;
  };
  // 2 % of 1920 is 38.4 and of 1080 is 21.6, hence 38 and 22.
  const Case cases[] = {
      {{PlacementAnchor::BottomRight, 2.0f, 2.0f, MarginUnit::Percent}, 38.0f, 22.0f},
      {{PlacementAnchor::BottomRight, 10.0f, 10.0f, MarginUnit::Percent}, 192.0f, 108.0f},
      {{PlacementAnchor::BottomRight, 30.0f, 0.0f, MarginUnit::Percent}, 576.0f, 0.0f},
      {{PlacementAnchor::BottomRight, 192.0f, 108.0f, MarginUnit::Pixels}, 10.0f, 10.0f},
      {{PlacementAnchor::BottomRight, 500.0f, 500.0f, MarginUnit::Pixels}, 26.0f, 46.0f},
      // 0.025 % of 1920 is 0.48 px and 0.05 % of 1080 is 0.54 px.
      {{PlacementAnchor::BottomRight, 0.025f, 0.05f, MarginUnit::Percent}, 0.0f, 1.0f},
      // 9.6 px is exactly 0.5 %: a half rounds up.
      {{PlacementAnchor::BottomRight, 9.6f, 0.0f, MarginUnit::Pixels}, 1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    const PlacementSettings to = switch_unit(c.from);
    EXPECT_NE(to.unit, c.from.unit);
    EXPECT_EQ(to.anchor, c.from.anchor);
    EXPECT_FLOAT_EQ(to.margin_x, c.x) << c.from.margin_x;
    EXPECT_FLOAT_EQ(to.margin_y, c.y) << c.from.margin_y;
  }
}

TEST(UnitSwitch, TheNewUnitsLimitPullsLargeMarginsIn) {
  // 500 px of 1080 is 46.3 %, which rounds to 46 and is then cut to 40.
  PlacementSettings px{settings::PlacementAnchor::TopLeft, 500.0f, 500.0f, MarginUnit::Pixels};
  PlacementSettings pct = switch_unit(px);
  clamp_margins(pct);
  EXPECT_FLOAT_EQ(pct.margin_x, 26.0f);
  EXPECT_FLOAT_EQ(pct.margin_y, 40.0f);

  // 30 % becomes 576 px and is cut to 500; -3 % becomes -32 px and is raised to 0.
  PlacementSettings wide{settings::PlacementAnchor::TopLeft, 30.0f, -3.0f, MarginUnit::Percent};
  PlacementSettings back = switch_unit(wide);
  clamp_margins(back);
  EXPECT_FLOAT_EQ(back.margin_x, 500.0f);
  EXPECT_FLOAT_EQ(back.margin_y, 0.0f);

  // Clamping must not round: a fraction inside the range stays as it was.
  PlacementSettings fraction{settings::PlacementAnchor::TopLeft, 2.37f, 0.5f, MarginUnit::Percent};
  clamp_margins(fraction);
  EXPECT_FLOAT_EQ(fraction.margin_x, 2.37f);
  EXPECT_EQ(margin_limit(MarginUnit::Percent), 40.0f);
  EXPECT_EQ(margin_limit(MarginUnit::Pixels), 500.0f);
  EXPECT_STREQ(unit_suffix(MarginUnit::Percent), "%");
  EXPECT_STREQ(unit_suffix(MarginUnit::Pixels), "px");
}

}  // namespace
}  // namespace qor::ui::placement
