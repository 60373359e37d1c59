/*
 * Checks the watermark's rectangle and its blended pixels against results worked out by hand, on
 * small pictures held in memory. Most tests start from a one-colour watermark at the top left
 * corner and change only the fields under test; the two stretching tests write their pixels out
 * because they need neighbours that differ. Placement is compared as a rectangle, without drawing,
 * while the blending tests read back picture bytes, four per pixel in B, G, R, A order. Each test
 * builds its own data, so no state passes between them and their order does not matter.
 */
#include "qor-shot/watermark.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qor::shot {
namespace {

using core::Anchor;
using core::MarginUnit;
using core::WatermarkSizeOriginal;
using core::WatermarkSizePercent;

// Neutral settings: original size, no margins and full opacity, so a test that changes one field
// sees the effect of that field alone.
Watermark solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
  Watermark wm;
  wm.image.width = w;
  wm.image.height = h;
  // Widening `w` first makes the whole product std::size_t arithmetic instead of 32-bit.
  wm.image.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < wm.image.pixels.size(); i += 4) {
    wm.image.pixels[i] = b;
    wm.image.pixels[i + 1] = g;
    wm.image.pixels[i + 2] = r;
    wm.image.pixels[i + 3] = a;
  }
  wm.size = WatermarkSizeOriginal{};
  wm.placement = {0.0f, 0.0f, Anchor::TopLeft, MarginUnit::Pixels};
  wm.opacity = 1.0f;
  return wm;
}

// Upper-case `W` and `H` are the picture's size, lower-case `w` and `h` the watermark's own size
// before scaling.
struct LayerCase {
  std::string name;
  std::uint32_t W, H, w, h;
  core::WatermarkSize size;
  core::Placement placement;
  WatermarkLayer expected;
};

TEST(WatermarkLayer, SizingAndPlacement) {
  // Percent sizes follow the picture's width and keep the aspect ratio: 10 % of 1920 is 192, and
  // 200/400 of that is 96. They may exceed the picture's height, whereas an original that does not
  // fit is shrunk. Right and bottom margins count inwards from the far edge: 2 % of 1000 is 20, so
  // x = 1000 − 100 − 20 = 880. For the tall layers the free height is 50 − 400 = −350, giving y =
  // −175 centred and −353 with a bottom margin of 3.
  const LayerCase cases[] = {
      {"percent 10", 1920, 1080, 400, 200, WatermarkSizePercent{10}, {0, 0, Anchor::TopLeft, MarginUnit::Pixels},
       {0, 0, 192, 96}},
      {"percent 0 counts as 1", 1920, 1080, 400, 200, WatermarkSizePercent{0}, {0, 0, Anchor::TopLeft, MarginUnit::Pixels},
       {0, 0, 19, 10}},
      {"percent NaN counts as 1", 1920, 1080, 400, 200, WatermarkSizePercent{NAN}, {0, 0, Anchor::TopLeft, MarginUnit::Pixels},
       {0, 0, 19, 10}},
      {"percent 150 counts as 100", 640, 480, 100, 50, WatermarkSizePercent{150}, {0, 0, Anchor::TopLeft, MarginUnit::Pixels},
       {0, 0, 640, 320}},
      {"tiny percent is at least 2x2", 50, 50, 1000, 10, WatermarkSizePercent{1}, {0, 0, Anchor::TopLeft, MarginUnit::Pixels},
       {0, 0, 2, 2}},
      {"original too large scales down", 200, 200, 300, 100, WatermarkSizeOriginal{}, {0, 0, Anchor::TopLeft, MarginUnit::Pixels},
       {0, 0, 200, 67}},
      {"original very flat keeps one row", 100, 100, 10000, 10, WatermarkSizeOriginal{}, {0, 0, Anchor::TopLeft, MarginUnit::Pixels},
       {0, 0, 100, 1}},
      {"original that fits, bottom right, percent margins", 1000, 500, 100, 50, WatermarkSizeOriginal{},
       {2, 2, Anchor::BottomRight, MarginUnit::Percent}, {880, 440, 100, 50}},
      {"center ignores margins", 101, 100, 50, 20, WatermarkSizeOriginal{}, {30, 30, Anchor::Center, MarginUnit::Pixels},
       {25, 40, 50, 20}},
      {"top center", 101, 100, 50, 20, WatermarkSizeOriginal{}, {30, 7, Anchor::TopCenter, MarginUnit::Pixels},
       {25, 7, 50, 20}},
      {"center left", 100, 101, 20, 50, WatermarkSizeOriginal{}, {7, 30, Anchor::CenterLeft, MarginUnit::Pixels},
       {7, 25, 20, 50}},
      {"bottom center", 100, 100, 20, 20, WatermarkSizeOriginal{}, {9, 5, Anchor::BottomCenter, MarginUnit::Pixels},
       {40, 75, 20, 20}},
      {"top right", 100, 100, 20, 20, WatermarkSizeOriginal{}, {9, 5, Anchor::TopRight, MarginUnit::Pixels},
       {71, 5, 20, 20}},
      {"center right", 100, 100, 20, 20, WatermarkSizeOriginal{}, {9, 5, Anchor::CenterRight, MarginUnit::Pixels},
       {71, 40, 20, 20}},
      {"bottom left", 100, 100, 20, 20, WatermarkSizeOriginal{}, {9, 5, Anchor::BottomLeft, MarginUnit::Pixels},
       {9, 75, 20, 20}},
      {"margin pushing out is cut back to the edge", 100, 100, 20, 20, WatermarkSizeOriginal{},
       {500, -500, Anchor::TopLeft, MarginUnit::Pixels}, {80, 0, 20, 20}},
      {"margin rounds half away from zero", 100, 100, 20, 20, WatermarkSizeOriginal{}, {2.5f, -0.5f, Anchor::BottomRight, MarginUnit::Pixels},
       {77, 80, 20, 20}},
      {"tall layer at the top stays put", 100, 50, 10, 40, WatermarkSizePercent{100}, {0, 0, Anchor::TopLeft, MarginUnit::Pixels},
       {0, 0, 100, 400}},
      {"tall layer centred hangs out on both sides", 100, 50, 10, 40, WatermarkSizePercent{100},
       {0, 0, Anchor::Center, MarginUnit::Pixels}, {0, -175, 100, 400}},
      {"tall layer at the bottom uses the negative free space", 100, 50, 10, 40, WatermarkSizePercent{100},
       {0, 3, Anchor::BottomLeft, MarginUnit::Pixels}, {0, -353, 100, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watermark wm = solid(c.w, c.h, 0, 0, 0, 255);
    wm.size = c.size;
    wm.placement = c.placement;
    const auto layer = watermark_layer(c.W, c.H, wm);
    // The fatal check must come before the dereference below; it ends the whole test, so later
    // cases do not run after a missing layer.
    ASSERT_TRUE(layer.has_value());
    EXPECT_EQ(*layer, c.expected) << layer->x << "," << layer->y << " " << layer->width << "x" << layer->height;
  }
}

TEST(BlendWatermark, NothingToDrawLeavesThePictureUntouched) {
  struct Case {
    std::string name;
    std::uint32_t W, H;
    Watermark wm;
  };
  Watermark empty = solid(0, 0, 0, 0, 0, 0);
  Watermark zero_opacity = solid(4, 4, 255, 255, 255, 255);
  zero_opacity.opacity = 0.0f;
  // Copied from the opaque white watermark, so the opacity is all that keeps this one from
  // showing.
  Watermark negative_opacity = zero_opacity;
  negative_opacity.opacity = -3.0f;
  Watermark nan_opacity = zero_opacity;
  // NaN fails every ordered comparison, so a range check alone does not settle it; it has to end
  // up like opacity 0.
  nan_opacity.opacity = NAN;
  Watermark clear = solid(4, 4, 255, 255, 255, 0);
  const Case cases[] = {{"empty watermark", 8, 8, empty},        {"empty picture", 0, 8, zero_opacity},
                        {"opacity 0", 8, 8, zero_opacity},       {"negative opacity", 8, 8, negative_opacity},
                        {"opacity NaN", 8, 8, nan_opacity},      {"fully transparent pixels", 8, 8, clear}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler 33 is neither black nor white, so clearing the picture would show up as well as
    // blending white into it.
    std::vector<std::uint8_t> picture(std::size_t{c.W} * c.H * 4, 33);
    const auto before = picture;
    blend_watermark(c.W, c.H, picture, c.wm);
    EXPECT_EQ(picture, before);
  }
}

// With α = watermark alpha / 255 × clamped opacity, each colour becomes src·α + dst·(1−α), and
// alpha is mixed the same way with 255 as its source. Colours are not divided by the resulting
// alpha afterwards.
struct PixelCase {
  std::string name;
  std::uint8_t src[4];  // watermark B, G, R, A
  float opacity;
  std::uint8_t dst[4];  // picture before
  std::uint8_t out[4];  // picture after
};

TEST(BlendWatermark, PixelMixTruncates) {
  // In the half alpha case green is 200 · 127/255 = 99.6, written as 99; at opacity 0.3 white
  // keeps 255 · 0.7 = 178.5, written as 178.
  const PixelCase cases[] = {
      {"opaque white at full opacity", {255, 255, 255, 255}, 1.0f, {10, 20, 30, 40}, {255, 255, 255, 255}},
      {"opacity 2 acts as 1", {255, 255, 255, 255}, 2.0f, {10, 20, 30, 40}, {255, 255, 255, 255}},
      // α = 128/255: 200α + 0(1−α) = 100.39 → 100; the opaque picture keeps alpha 255.
      {"half alpha over opaque", {200, 0, 100, 128}, 1.0f, {0, 200, 100, 255}, {100, 99, 100, 255}},
      // α = 0.5: 255·0.5 + 0·0.5 = 127.5 → 127 by truncation, not 128.
      {"half opacity truncates", {255, 255, 255, 255}, 0.5f, {0, 0, 0, 0}, {127, 127, 127, 127}},
      {"opacity 0.3 over white", {0, 0, 0, 255}, 0.3f, {255, 255, 255, 255}, {178, 178, 178, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One pixel at original size maps straight onto the one picture pixel, so no interpolation
    // blurs the arithmetic.
    Watermark wm = solid(1, 1, c.src[0], c.src[1], c.src[2], c.src[3]);
    wm.opacity = c.opacity;
    std::vector<std::uint8_t> picture = {c.dst[0], c.dst[1], c.dst[2], c.dst[3]};
    blend_watermark(1, 1, picture, wm);
    EXPECT_EQ(picture, (std::vector<std::uint8_t>{c.out[0], c.out[1], c.out[2], c.out[3]}));
  }
}

TEST(BlendWatermark, BilinearTapsAreWeightedByAlpha) {
  // Two source pixels, opaque red and transparent green, stretched to four: the transparent tap adds no
  // green, so every drawn pixel is pure red with the alpha of its coverage.
  Watermark wm;
  wm.image = {2, 1, {0, 0, 255, 255, 0, 255, 0, 0}};
  // Full width makes the 2x1 source a 4x2 layer, which covers the picture exactly.
  wm.size = WatermarkSizePercent{100};
  wm.placement = {0, 0, Anchor::TopLeft, MarginUnit::Pixels};
  std::vector<std::uint8_t> picture(4 * 2 * 4, 0);
  blend_watermark(4, 2, picture, wm);
  // Columns sample at x = −0.25, 0.25, 0.75, 1.25: weights of the opaque tap 1, 0.75, 0.25, 0.
  const std::uint8_t red_alpha[4] = {255, 191, 63, 0};
  // The source has a single row, so both picture rows must come out alike.
  for (int row = 0; row < 2; ++row)
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t* px = &picture[(row * 4 + i) * 4];
      SCOPED_TRACE(i);
      const float a = red_alpha[i] / 255.0f;
      EXPECT_EQ(px[0], 0);
      EXPECT_EQ(px[1], 0);
      // Over a zeroed picture the red byte ends up near the alpha byte, 191 for a weight of 0.75;
      // the tolerance of 1 allows for truncation.
      EXPECT_NEAR(px[2], 255.0f * a, 1.0f);
      EXPECT_EQ(px[3], red_alpha[i]);
    }
}

TEST(BlendWatermark, StretchedColoursMixByDistanceAndTruncate) {
  // Opaque red and blue stretched from 2 to 4 columns: the inner columns mix 3:1, 191.25 and 63.75 of a
  // channel, written as 191 and 63.
  Watermark wm;
  wm.image = {2, 1, {0, 0, 255, 255, 255, 0, 0, 255}};
  // The layer is 4x2 but the picture has one row, so the layer's second row is cut off.
  wm.size = WatermarkSizePercent{100};
  wm.placement = {0, 0, Anchor::TopLeft, MarginUnit::Pixels};
  std::vector<std::uint8_t> picture(4 * 4, 0);
  blend_watermark(4, 1, picture, wm);
  EXPECT_EQ(picture, (std::vector<std::uint8_t>{0, 0, 255, 255, 63, 0, 191, 255, 191, 0, 63, 255, 255, 0, 0, 255}));
}

TEST(BlendWatermark, LayerLargerThanThePictureIsCutAtItsEdges) {
  // A 3x3 picture under a 1x10 opaque column scaled to 100 %: 3 wide, 30 tall, anchored centre.
  Watermark wm = solid(1, 10, 9, 9, 9, 255);
  // The free height is 3 − 30 = −27, so the layer starts above the picture and ends below it; with
  // one colour throughout, every visible byte is known whichever rows are sampled.
  wm.size = WatermarkSizePercent{100};
  wm.placement = {0, 0, Anchor::Center, MarginUnit::Pixels};
  std::vector<std::uint8_t> picture(3 * 3 * 4, 0);
  blend_watermark(3, 3, picture, wm);
  for (std::size_t i = 0; i < picture.size(); ++i) EXPECT_EQ(picture[i], i % 4 == 3 ? 255 : 9) << i;
}

TEST(BlendWatermark, HugeLayerVisitsOnlyTheVisibleRows) {
  // A 1-pixel-wide column stretched across the picture makes a layer of 10^9 rows of which two are visible;
  // walking them all would take seconds.
  Watermark wm = solid(1, 1000000, 50, 60, 70, 255);
  wm.size = WatermarkSizePercent{100};
  wm.placement = {0, 0, Anchor::BottomLeft, MarginUnit::Pixels};
  // Confirms that the layer really is huge, 1000 · 1000000 / 1 rows; with a smaller one the test
  // would prove nothing about skipping rows.
  ASSERT_EQ(watermark_layer(1000, 2, wm)->height, 1000000000u);
  std::vector<std::uint8_t> picture(1000 * 2 * 4, 0);
  blend_watermark(1000, 2, picture, wm);
  const int expected[4] = {50, 60, 70, 255};
  // Interpolating equal values in floating point can land just under the integer and truncate one
  // lower, hence the tolerance. The fatal check stops at the first bad byte instead of reporting
  // up to 8000.
  for (std::size_t i = 0; i < picture.size(); ++i) ASSERT_NEAR(picture[i], expected[i % 4], 1) << i;
}

TEST(BlendWatermark, ShortBuffersAreNeverOverrun) {
  // The picture buffer ends inside its second row and the watermark's buffer holds half its pixels:
  // nothing outside either is read or written.
  Watermark wm = solid(4, 4, 200, 200, 200, 255);
  // Width and height still say 4x4 while only 32 of the 64 bytes remain, the first two rows.
  wm.image.pixels.resize(4 * 2 * 4);
  // One full row of 16 bytes plus two pixels of the next.
  std::vector<std::uint8_t> picture(4 * 4 + 8, 0);
  blend_watermark(4, 4, picture, wm);
  EXPECT_EQ(picture[0], 200);
  // Byte 20 is the blue of the last whole pixel in the buffer, so a cut-off row is still drawn as
  // far as it goes.
  EXPECT_EQ(picture[4 * 4 + 4], 200);
  EXPECT_EQ(picture.size(), std::size_t{24});
}

}  // namespace
}  // namespace qor::shot
