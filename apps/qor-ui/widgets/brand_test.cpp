#include "qor-ui/widgets/brand.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qor::ui::brand {
namespace {

std::array<int, 4> pixel(const Icon& icon, int x, int y) {
  const auto* p = &icon.rgba[(static_cast<std::size_t>(y) * icon.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(AppIcon, IsOneShared64x64Picture) {
  const auto icon = app_icon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->width, 64u);
  EXPECT_EQ(icon->height, 64u);
  EXPECT_EQ(icon->rgba.size(), 16384u);
  EXPECT_EQ(app_icon().get(), icon.get());
}

TEST(AppIcon, PixelsOfEachLayer) {
  const auto icon = app_icon();
  struct Case {
    int x, y;
    std::array<int, 4> rgba;
  };
  const Case cases[] = {
      {0, 0, {0, 0, 0, 0}},            // outside the squares
      {63, 63, {0, 0, 0, 0}},
      {32, 32, {229, 72, 76, 255}},    // the red dot
      {6, 32, {35, 40, 49, 255}},      // inner square
      {18, 14, {230, 233, 239, 255}},  // upper-left bracket, horizontal arm
      {14, 18, {230, 233, 239, 255}},  // upper-left bracket, vertical arm
      {45, 49, {230, 233, 239, 255}},  // lower-right bracket, horizontal arm
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixel(*icon, c.x, c.y), c.rgba) << c.x << "," << c.y;
  }
}

TEST(AppIcon, OuterEdgeIsAntiAliased) {
  const auto icon = app_icon();
  // Pixel centre 1.5 lies 0.42 px outside the straight edge at 1.92: coverage 0.08.
  const auto edge = pixel(*icon, 1, 32);
  EXPECT_EQ(edge, (std::array<int, 4>{51, 56, 66, 20}));
  // The whole outline fades over a partly covered ring of pixels, never jumping from 0 to 255.
  int partial = 0;
  for (std::size_t i = 3; i < icon->rgba.size(); i += 4) {
    if (icon->rgba[i] > 0 && icon->rgba[i] < 255) ++partial;
  }
  EXPECT_GE(partial, 150);
}

TEST(RoundedRectCoverage, CompositesOverExistingPaint) {
  Canvas canvas;
  rounded_rect_coverage(canvas, {32, 32, 10, 10, 0}, {255, 0, 0});
  rounded_rect_coverage(canvas, {32, 32, 10, 10, 0}, {0, 0, 255});
  const auto& inside = canvas.at(32, 32);
  EXPECT_FLOAT_EQ(inside[0], 0.0f);
  EXPECT_FLOAT_EQ(inside[2], 1.0f);
  EXPECT_FLOAT_EQ(inside[3], 1.0f);
  // Half coverage over half coverage: alpha 0.75, colour weighted 2:1 towards the newer paint.
  Canvas half;
  rounded_rect_coverage(half, {32, 32, 10.5f, 10, 0}, {255, 0, 0});  // column 42 centre 42.5: a = 0.5
  rounded_rect_coverage(half, {32, 32, 10.5f, 10, 0}, {0, 0, 255});
  const auto& edge = half.at(42, 32);
  EXPECT_NEAR(edge[3], 0.75f, 1e-6);
  EXPECT_NEAR(edge[0], 1.0f / 3.0f, 1e-6);
  EXPECT_NEAR(edge[2], 2.0f / 3.0f, 1e-6);
}

// The icon files are painted at other sizes by the same code: the same mark, scaled, at each of them.
TEST(PaintIcon, EverySizeIsTheSameMarkAndThe64IsTheWindowIcon) {
  EXPECT_EQ(paint_icon(kIconSide).rgba, app_icon()->rgba);
  for (const std::uint32_t side : {16u, 32u, 48u, 128u, 256u}) {
    const Icon icon = paint_icon(side);
    ASSERT_EQ(icon.width, side);
    ASSERT_EQ(icon.height, side);
    ASSERT_EQ(icon.rgba.size(), std::size_t{side} * side * 4);
    const int c = static_cast<int>(side / 2);
    EXPECT_EQ(pixel(icon, 0, 0), (std::array<int, 4>{0, 0, 0, 0})) << side;
    EXPECT_EQ(pixel(icon, c, c), (std::array<int, 4>{229, 72, 76, 255})) << side;
    EXPECT_EQ(pixel(icon, static_cast<int>(side * 6 / 64), c), (std::array<int, 4>{35, 40, 49, 255})) << side;
    // The outline is anti-aliased all round at every size.
    std::uint32_t partial = 0;
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) partial += icon.rgba[i] > 0 && icon.rgba[i] < 255;
    EXPECT_GE(partial, 2 * side) << side;
  }
  // The corner bracket's arm lies where the 64-pixel icon has it, scaled.
  const Icon big = paint_icon(256);
  EXPECT_EQ(pixel(big, 18 * 4 + 2, 14 * 4 + 2), (std::array<int, 4>{230, 233, 239, 255}));
}

}  // namespace
}  // namespace qor::ui::brand
