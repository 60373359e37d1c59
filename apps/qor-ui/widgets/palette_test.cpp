/*
 * Pins the colour arithmetic to exact bytes: percentages, scaling with saturation, mixing, and the
 * conversion to ImGui's packed straight-alpha format.
 */
#include "qor-ui/widgets/palette.hpp"

#include <gtest/gtest.h>

namespace qor::ui::palette {
namespace {

TEST(Palette, ColoursAtAPercentage) {
  struct Case {
    Color base;
    double percent;
    Color expected;
  };
  // Alpha scales with the rest: RED at 45 % gives 229 × 0.45 = 103.05 → 103 and 255 × 0.45 =
  // 114.75 → 115.
  const Case cases[] = {
      {RED, 45, {103, 32, 34, 115}},    {GREEN, 12, {9, 23, 16, 31}},     {ACCENT, 30, {23, 46, 69, 77}},
      {ACCENT, 70, {53, 108, 160, 179}}, {RED, 30, {69, 22, 23, 77}},      {TEXT, 30, {69, 70, 72, 77}},
      {RED, 60, {137, 43, 46, 153}},     {TEXT, 60, {138, 140, 143, 153}}, {ACCENT, 60, {46, 92, 137, 153}},
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.base, c.percent), c.expected) << c.percent;
}

TEST(Palette, ImGuiColoursAreStraightAlpha) {
  EXPECT_EQ(to_imgui(RED), IM_COL32(229, 72, 76, 255));
  EXPECT_EQ(to_imgui(Color{10, 20, 30, 0}), 0u);
  // Red at 45 % goes back to (about) red with alpha 115.
  const ImU32 c = to_imgui(at(RED, 45));
  // 103 × 255 / 115 rounds to 228, not 229: the first rounding loses a little, so the check allows
  // 1.
  EXPECT_NEAR(static_cast<int>(c & 0xFF), 229, 1);
  EXPECT_NEAR(static_cast<int>((c >> 8) & 0xFF), 72, 1);
  EXPECT_EQ(c >> 24, 115u);
}

TEST(Palette, ScaleAndMix) {
  EXPECT_EQ(scaled(RED, 0.25), (Color{57, 18, 19, 64}));
  EXPECT_EQ(scaled(RED, 2.0), (Color{255, 144, 152, 255}));
  EXPECT_EQ(mix(Color{48, 53, 62, 255}, GREEN, 0.0), (Color{48, 53, 62, 255}));
  EXPECT_EQ(mix(Color{48, 53, 62, 255}, GREEN, 1.0), GREEN);
  // Green is (53 + 192) / 2 = 122.5, and halves round up to 123.
  EXPECT_EQ(mix(Color{48, 53, 62, 255}, GREEN, 0.5), (Color{62, 123, 97, 255}));
}

}  // namespace
}  // namespace qor::ui::palette
