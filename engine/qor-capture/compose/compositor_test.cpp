/*
 * Checks the compositor from its arithmetic up to finished canvases: placement, creation limits,
 * BT.709 conversion, cropping, scaling, point mapping and overlay layers. The usual path is a
 * generated BGRA texture wrapped as a captured frame, composed into an NV12 canvas, then read
 * directly as luma or decoded back to BGRA and compared within a small tolerance. Tolerances cover
 * rounding and libyuv's filter weights, so exact comparison is kept for values that have neither.
 * Tests that count log lines share the in-memory log: it must be installed before the calls under
 * test, and taking its lines empties it.
 */
#include "qor-capture/compose/compositor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <libyuv/convert_argb.h>

#include "qor-capture/enumerate.hpp"
#include "qor-core/log.hpp"

namespace qor::capture::compositor {
namespace {

using core::Rect;

surface::DevicePtr device() { return *surface::create_device(enumerate::kSoftwareLuid); }

using Bgra = std::array<std::uint8_t, 4>;

surface::BgraTexture solid(std::uint32_t w, std::uint32_t h, Bgra c) {
  auto t = surface::allocate_bgra(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) std::copy(c.begin(), c.end(), t.row(y) + x * 4);
  return t;
}

// A `w` or `h` of 0 takes the texture's own size. Other values are passed on unchecked, which lets
// a test claim more content than the buffer holds.
source::CapturedFrame frame_of(const surface::BgraTexture& t, std::uint32_t w = 0, std::uint32_t h = 0) {
  source::CapturedFrame f;
  f.texture = t;
  f.width = w ? w : t.width;
  f.height = h ? h : t.height;
  return f;
}

Compositor make(CompositorParams p) {
  auto c = Compositor::create(device(), p);
  EXPECT_TRUE(c.has_value()) << c.error().to_string();
  return std::move(*c);
}

// The canvas back in BGRA through libyuv's BT.709 decoder.
surface::BgraTexture to_bgra(const surface::Nv12Texture& nv12, ColorRange range) {
  auto out = surface::allocate_bgra(nv12.width, nv12.height);
  // The decoder's matrix must match the range the canvas was written in. Limited-range black is Y
  // = 16, which a full-range decoder would turn into dark grey. libyuv's ARGB is stored as B, G,
  // R, A in memory, the same order as Bgra.
  const auto* matrix = range == ColorRange::Full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
  libyuv::NV12ToARGBMatrix(nv12.y_plane(), int(nv12.y_pitch), nv12.uv_plane(), int(nv12.uv_pitch), out.row(0),
                           int(out.pitch), matrix, int(nv12.width), int(nv12.height));
  return out;
}

Bgra at(const surface::BgraTexture& t, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = t.row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

void expect_near(Bgra got, Bgra want, int tolerance) {
  SCOPED_TRACE(testing::Message() << "got " << int(got[0]) << "," << int(got[1]) << "," << int(got[2]));
  // Alpha is left out: NV12 carries none, so the decoded value says nothing about the canvas.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tolerance) << "channel " << k;
}

TEST(Place, GeometryTable) {
  struct Case {
    ScalePolicy policy;
    std::uint32_t sw, sh;
    Placed want;
  };
  // Edges are left, top, right and bottom, with right and bottom exclusive, on a 1280×720 canvas.
  // Fit of 1920×1200 scales by min(0.667, 0.6) = 0.6 to 1152 wide, leaving (1280 − 1152) / 2 = 64
  // on each side. Fill takes the larger factor, giving 800 rows and a top of −40. Center does not
  // scale: (720 − 1000) / 2 = −140. In the last row the width is 0.072, so right equals left and
  // the placement is empty.
  const Case cases[] = {
      {ScalePolicy::Fit, 1920, 1080, {0, 0, 1280, 720}},
      {ScalePolicy::Fit, 1920, 1200, {64, 0, 1216, 720}},
      {ScalePolicy::Fill, 1920, 1200, {0, -40, 1280, 760}},
      {ScalePolicy::Center, 1000, 1000, {140, -140, 1140, 860}},
      // left = (1280 − 1280.625) × 0.5 = −0.3125 → 0, right = 0 + round(1280.625)
      {ScalePolicy::Fill, 1366, 768, {0, 0, 1281, 720}},
      {ScalePolicy::Fit, 1366, 768, {0, 0, 1280, 720}},
      // halves round away from zero
      {ScalePolicy::Center, 1279, 720, {1, 0, 1280, 720}},
      {ScalePolicy::Center, 1281, 720, {-1, 0, 1280, 720}},
      // a sliver that rounds to nothing
      {ScalePolicy::Fit, 1, 10000, {640, 0, 640, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.policy) << " " << c.sw << "x" << c.sh);
    const Placed got = place(c.policy, 1280, 720, c.sw, c.sh);
    EXPECT_EQ(got, c.want) << got.left << "," << got.top << "-" << got.right << "," << got.bottom;
  }
}

TEST(CompositorCreate, CanvasChecksAndRing) {
  struct Case {
    std::uint32_t w, h;
    const char* error;
  };
  // Zero is even, so the two zero sizes pass the evenness rule and need a check and a message of
  // their own. Odd sizes are refused because NV12 stores one chroma pair for each 2×2 block.
  for (const Case& c : {Case{1280, 721, "compositor 畫布必須是偶數尺寸（NV12 限制）"},
                        Case{0, 720, "compositor 畫布尺寸不能為零"}, Case{1280, 0, "compositor 畫布尺寸不能為零"}}) {
    auto r = Compositor::create(device(), CompositorParams{c.w, c.h});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::BadConfig);
    EXPECT_EQ(r.error().detail(), c.error);
  }
  // The requested ring size is clamped to 2..8 and not refused: 0 and 1 become 2, and 100 becomes
  // 8.
  for (auto [asked, got] : {std::pair<std::size_t, std::size_t>{0, 2}, {1, 2}, {3, 3}, {100, 8}}) {
    EXPECT_EQ(make({.width = 4, .height = 4, .ring = asked}).ring_size(), got) << asked;
  }
}

TEST(Convert, Bt709TestVectors) {
  struct Case {
    Bgra bgra;
    ColorRange range;
    std::array<int, 3> ycbcr;
  };
  // Red shows where the numbers come from. Its luma weight is 0.2126, so Y is 16 + 219 × 0.2126 ≈
  // 63 in limited range and 255 × 0.2126 ≈ 54 in full range. Cr is at its maximum, 128 + 112 = 240
  // in limited range; in full range 128 + 127.5 is capped at 255. Colours are listed blue first.
  const Case cases[] = {
      {{0, 0, 255, 255}, ColorRange::Limited, {63, 102, 240}},  {{0, 0, 255, 255}, ColorRange::Full, {54, 99, 255}},
      {{0, 255, 0, 255}, ColorRange::Limited, {173, 42, 26}},   {{0, 255, 0, 255}, ColorRange::Full, {182, 30, 12}},
      {{255, 0, 0, 255}, ColorRange::Limited, {32, 240, 118}},  {{255, 0, 0, 255}, ColorRange::Full, {18, 255, 116}},
      {{255, 255, 255, 255}, ColorRange::Limited, {235, 128, 128}},
      {{255, 255, 255, 255}, ColorRange::Full, {255, 128, 128}},
      {{0, 0, 0, 255}, ColorRange::Limited, {16, 128, 128}},    {{0, 0, 0, 255}, ColorRange::Full, {0, 128, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.bgra[2]) << "," << int(c.bgra[1]) << "," << int(c.bgra[0]) << " "
                                    << (c.range == ColorRange::Full ? "full" : "limited"));
    const auto src = solid(34, 2, c.bgra);  // wider than one vector of the converter
    auto nv12 = surface::allocate_nv12(34, 2);
    bgra_to_nv12(src.row(0), src.pitch, 34, 2, nv12, c.range);
    // The first and last columns are read because the end of a row that does not fill a whole
    // vector may take another path in the converter than its start.
    for (std::uint32_t x : {0u, 33u}) {
      EXPECT_NEAR(nv12.y_plane()[x], c.ycbcr[0], 1);
      EXPECT_NEAR(nv12.y_plane()[nv12.y_pitch + x], c.ycbcr[0], 1);
    }
    // Chroma is interleaved Cb, Cr at half width, so 34 columns make 17 pairs and the last pair
    // sits at bytes 32 and 33.
    EXPECT_NEAR(nv12.uv_plane()[32], c.ycbcr[1], 1);
    EXPECT_NEAR(nv12.uv_plane()[33], c.ycbcr[2], 1);
  }
}

TEST(Convert, ChromaIsTheMeanOfEach2x2Block) {
  auto src = solid(2, 2, {0, 0, 0, 255});
  // Two white and two black pixels: chroma of mid grey, luma per pixel.
  std::fill_n(src.row(0), 4, 255);
  // Pixels are four bytes, so this is (1, 1). White lies on one diagonal and black on the other,
  // and a swapped row or column in the luma plane would show.
  std::fill_n(src.row(1) + 4, 4, 255);
  auto nv12 = surface::allocate_nv12(2, 2);
  // Full range puts black and white at exactly 0 and 255, so the luma can be compared without a
  // tolerance.
  bgra_to_nv12(src.row(0), src.pitch, 2, 2, nv12, ColorRange::Full);
  EXPECT_EQ(nv12.y_plane()[0], 255);
  EXPECT_EQ(nv12.y_plane()[1], 0);
  EXPECT_EQ(nv12.y_plane()[nv12.y_pitch + 1], 255);
  EXPECT_EQ(nv12.uv_plane()[0], 128);
  EXPECT_EQ(nv12.uv_plane()[1], 128);
}

// A picture of uniform 2×2 blocks, so chroma subsampling loses nothing. The colours are tinted greys:
// libyuv's limited-range BT.709 decoder clamps its blue coefficient and misses strong blues by up to 13.
surface::BgraTexture blocks(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  auto t = surface::allocate_bgra(w, h);
  auto tint = [&](int base) { return std::uint8_t(base + int(rng() % 25) - 12); };
  // Width and height must be even, since each pass writes two rows and two columns.
  for (std::uint32_t by = 0; by < h; by += 2)
    for (std::uint32_t bx = 0; bx < w; bx += 2) {
      // The base is 20..235 and the tint moves it by at most 12, so channels stay within 8..247
      // and the cast to a byte cannot wrap.
      const int base = 20 + int(rng() % 216);
      const Bgra c{tint(base), tint(base), tint(base), 255};
      for (std::uint32_t y = by; y < by + 2; ++y)
        for (std::uint32_t x = bx; x < bx + 2; ++x) std::copy(c.begin(), c.end(), t.row(y) + x * 4);
    }
  return t;
}

TEST(CompositorCompose, RoundTripMatchesTheSource) {
  for (ColorRange range : {ColorRange::Limited, ColorRange::Full}) {
    SCOPED_TRACE(range == ColorRange::Full ? "full" : "limited");
    const auto src = blocks(64, 32, 7);
    // The canvas has the size of the source, so no scaling filter takes part and the remaining
    // error is that of converting there and back.
    auto c = make({.width = 64, .height = 32, .range = range});
    auto canvas = c.compose(frame_of(src), {});
    ASSERT_TRUE(canvas.has_value());
    const auto back = to_bgra(*canvas, range);
    int worst = 0;
    for (std::uint32_t y = 0; y < 32; ++y)
      for (std::uint32_t x = 0; x < 64; ++x)
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(back.row(y)[x * 4 + k] - src.row(y)[x * 4 + k]));
    EXPECT_LE(worst, 2);
  }
}

TEST(CompositorCompose, CropIsClampedAndOutsideCropFails) {
  const auto src = blocks(8, 4, 3);
  auto expected = surface::allocate_nv12(4, 4);
  // x −2, 6 wide on an 8-wide source is columns 0..3.
  auto c = make({.width = 4, .height = 4, .crop = Rect{-2, 0, 6, 4}});
  auto canvas = c.compose(frame_of(src), {});
  ASSERT_TRUE(canvas.has_value());
  // The clamped crop is as large as the canvas, so nothing is scaled and the result must equal a
  // direct conversion byte for byte. The pitch stays that of the 8-wide source although only 4
  // columns are read.
  bgra_to_nv12(src.row(0), src.pitch, 4, 4, expected, ColorRange::Limited);
  EXPECT_TRUE(std::equal(expected.y_plane(), expected.y_plane() + 4, canvas->y_plane()));
  // A crop inside the source starts where it says.
  auto shifted = make({.width = 4, .height = 4, .crop = Rect{2, 0, 4, 4}});
  auto canvas2 = shifted.compose(frame_of(src), {});
  ASSERT_TRUE(canvas2.has_value());
  // Two pixels of four bytes make the offset of 8, the crop's x of 2.
  bgra_to_nv12(src.row(0) + 8, src.pitch, 4, 4, expected, ColorRange::Limited);
  EXPECT_TRUE(std::equal(expected.y_plane(), expected.y_plane() + 4, canvas2->y_plane()));

  const auto big = solid(1920, 1080, {0, 0, 0, 255});
  // Creation succeeds with this crop because the source size is not known until a frame arrives;
  // the error belongs to compose.
  auto outside = make({.width = 64, .height = 64, .crop = Rect{2000, 0, 100, 100}});
  auto r = outside.compose(frame_of(big), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::BadConfig);
  EXPECT_EQ(r.error().detail(), "裁切區域 Rect { x: 2000, y: 0, width: 100, height: 100 } 完全落在來源 1920x1080 之外");
  // Point mapping has no error to return, so a crop outside the source gives no point.
  EXPECT_EQ(outside.map_point(1920, 1080, 10, 10), std::nullopt);
  // The compositor stays usable: a source large enough for the crop composes.
  EXPECT_TRUE(outside.compose(frame_of(solid(2100, 100, {0, 0, 0, 255})), {}).has_value());
}

TEST(CompositorCompose, InputSizeFromContentOrTexture) {
  // Center keeps the picture at its own size, so the edges of a smaller picture fall on exact
  // columns.
  auto c = make({.width = 8, .height = 4, .range = ColorRange::Full, .policy = ScalePolicy::Center});
  // Content 0×0: the whole texture is the picture.
  auto r = c.compose(frame_of(solid(8, 4, {255, 255, 255, 255}), 0, 0), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->y_plane()[0], 255);

  // Content larger than its buffer is cut to the buffer: a 4×4 picture centred, black around it.
  source::CapturedFrame oversized = frame_of(solid(4, 4, {255, 255, 255, 255}), 400, 300);
  r = c.compose(oversized, {});
  ASSERT_TRUE(r.has_value());
  // A 4-wide picture on an 8-wide canvas covers columns 2..5. Columns 2 and 5 are its edges, and 0
  // and 6 are in the bars.
  EXPECT_EQ(r->y_plane()[0], 0);
  EXPECT_EQ(r->y_plane()[2], 255);
  EXPECT_EQ(r->y_plane()[5], 255);
  EXPECT_EQ(r->y_plane()[6], 0);

  // A frame with neither content nor texture size has nothing to place and must give an error, not
  // a black canvas. Its kind is Other, as the configuration is not at fault.
  source::CapturedFrame empty;
  r = c.compose(empty, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Other);
  EXPECT_EQ(r.error().detail(), "畫格內容與材質尺寸皆為零");
}

TEST(CompositorCompose, GeometryIsRebuiltOnEverySizeChange) {
  // The rebuild message is at debug level, so the filter has to let that level through before the
  // first compose.
  log::install_memory(*log::Filter::parse("qor_capture::compositor=debug"));
  auto c = make({.width = 8, .height = 8});
  const auto small = solid(4, 4, {0, 0, 0, 255});
  const auto large = solid(8, 6, {0, 0, 0, 255});
  // The repeated small frame must not rebuild anything, while going back to the small size after
  // the large one must: only the latest geometry counts.
  for (const auto* t : {&small, &small, &large, &small}) ASSERT_TRUE(c.compose(frame_of(*t), {}).has_value());
  const auto lines = log::take_memory_lines();
  std::vector<std::string> rebuilds;
  // Cutting the line at "input=" drops whatever the logger puts in front, so the comparison does
  // not depend on its format.
  for (const auto& l : lines)
    if (l.find("重建 video processor") != std::string::npos) rebuilds.push_back(l.substr(l.find("input=")));
  EXPECT_EQ(rebuilds, (std::vector<std::string>{"input=4x4 canvas=8x8", "input=8x6 canvas=8x8", "input=4x4 canvas=8x8"}));
}

TEST(CompositorCompose, ScaledPlacementWithBars) {
  // 1920×1200 grey into 128×72 with Fit: picture at x 6..121 (115.2 wide), black bars either side.
  // libyuv's bilinear filter weighs its taps 127/128, so 200 comes out 198.
  auto c = make({.width = 128, .height = 72, .range = ColorRange::Full});
  auto r = c.compose(frame_of(solid(1920, 1200, {200, 200, 200, 255})), {});
  ASSERT_TRUE(r.has_value());
  // The scale is 0.06, so the width is 115.2 and the left edge (128 − 115.2) / 2 = 6.4, rounded to
  // 6. The right edge is 6 + round(115.2) = 121 and is exclusive: column 120 is still picture,
  // column 121 is bar.
  EXPECT_EQ(place(ScalePolicy::Fit, 128, 72, 1920, 1200), (Placed{6, 0, 121, 72}));
  for (std::uint32_t y = 0; y < 72; ++y) {  // every row, across the bands the canvas is drawn in
    SCOPED_TRACE(y);
    EXPECT_EQ(r->y_plane()[y * r->y_pitch + 5], 0);
    EXPECT_NEAR(r->y_plane()[y * r->y_pitch + 6], 200, 2);
    EXPECT_NEAR(r->y_plane()[y * r->y_pitch + 120], 200, 2);
    EXPECT_EQ(r->y_plane()[y * r->y_pitch + 121], 0);
  }
}

TEST(CompositorMapPoint, FollowsPlacementAndCrop) {
  auto c = make({.width = 1280, .height = 720});
  EXPECT_EQ(c.map_point(1920, 1200, 0, 0), (Point{64, 0}));
  // The last source pixel maps to 64 + 1919 × 0.6 = 1215.4 and 1199 × 0.6 = 719.4, both rounded
  // down, so it stays inside the picture's exclusive edge at 1216.
  EXPECT_EQ(c.map_point(1920, 1200, 1919, 1199), (Point{1215, 719}));
  EXPECT_EQ(c.map_point(1920, 1200, 1920, 0), std::nullopt);
  EXPECT_EQ(c.map_point(1920, 1200, -1, 0), std::nullopt);

  // Clamping turns this crop into columns 0..399, exactly the canvas width, so points map to
  // themselves. Without the clamp, source x = 0 would land 100 columns further right.
  auto cropped = make({.width = 400, .height = 300, .crop = Rect{-100, 0, 500, 300}, .policy = ScalePolicy::Center});
  EXPECT_EQ(cropped.map_point(1920, 1080, 0, 0), (Point{0, 0}));
  EXPECT_EQ(cropped.map_point(1920, 1080, 399, 299), (Point{399, 299}));
  EXPECT_EQ(cropped.map_point(1920, 1080, 400, 0), std::nullopt);
}

// Gives the layer tests a log of warnings only, so the message about too many layers can be
// counted. gtest builds a new fixture object for each test, but the log outlives it, hence the
// emptying in TearDown.
struct LayerFixture : testing::Test {
  void SetUp() override { log::install_memory(*log::Filter::parse("warn")); }
  void TearDown() override { log::take_memory_lines(); }
  static int warnings() {
    // Taking the lines empties the log, so a call counts the warnings since the previous take, and
    // a second call in a row returns 0.
    const auto lines = log::take_memory_lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("疊圖層數超過顯卡能力，多出來的層不會畫出來") != std::string::npos;
    }));
  }
  // The canvas in BGRA after drawing `layers` over a black 16×8 source (full range).
  surface::BgraTexture draw(Compositor& c, const std::vector<OverlayLayer>& layers) {
    auto r = c.compose(frame_of(black), layers);
    EXPECT_TRUE(r.has_value());
    return to_bgra(*r, ColorRange::Full);
  }
  // A layer drawn at its own size (no scaling).
  OverlayLayer layer(Rect rect, Bgra colour, float alpha) {
    // The texture is made in the rectangle's size, which keeps the scaling filter out of the
    // expected colours. The empty last field leaves the source rectangle unset.
    return {rect, solid(rect.width, rect.height, colour), alpha, {}};
  }
  const surface::BgraTexture black = solid(16, 8, {0, 0, 0, 255});
};

TEST_F(LayerFixture, SkippedLayersAndCapacity) {
  auto c = make({.width = 16, .height = 8, .range = ColorRange::Full});
  // The cap counts listed layers, not drawn ones. The transparent first layer uses one of the two
  // places, the red one the other, and the blue one is dropped although only one layer is visible.
  c.limit_overlays(2);
  const std::vector<OverlayLayer> layers = {
      layer({0, 0, 2, 2}, {0, 255, 0, 255}, 0.0f),    // alpha 0: skipped
      layer({4, 0, 2, 2}, {0, 0, 255, 255}, 1.0f),    // drawn
      layer({8, 0, 2, 2}, {255, 0, 0, 255}, 1.0f),    // beyond the cap: dropped
  };
  auto out = draw(c, layers);
  expect_near(at(out, 0, 0), {0, 0, 0, 255}, 2);
  expect_near(at(out, 4, 0), {0, 0, 255, 255}, 2);
  expect_near(at(out, 8, 0), {0, 0, 0, 255}, 2);
  // This also empties the log, so the checks below see only what later frames add.
  const auto lines = log::take_memory_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("wanted=3 max=2"), std::string::npos) << lines[0];

  // The same excess on the next frames is not logged again; a different one is.
  draw(c, layers);
  draw(c, layers);
  EXPECT_EQ(warnings(), 0);
  auto four = layers;
  // A fourth layer changes the number wanted from 3 to 4, which makes it a new excess worth one
  // more warning.
  four.push_back(layers[1]);
  draw(c, four);
  EXPECT_EQ(warnings(), 1);
}

TEST_F(LayerFixture, AlphaClampAndSkips) {
  auto c = make({.width = 16, .height = 8, .range = ColorRange::Full});
  // The last two blends multiply out as 255 × 0.5 ≈ 128, and 255 × (128 / 255) × 0.5 = 64 where
  // the pixel's own alpha takes part. The final rectangle covers columns 14..17 and rows 6..9, of
  // which only 14..15 and 6..7 lie on the canvas.
  const std::vector<OverlayLayer> layers = {
      layer({0, 0, 2, 2}, {255, 255, 255, 255}, 1.7f),   // drawn at 1.0
      layer({4, 0, 2, 2}, {255, 255, 255, 255}, -0.5f),  // skipped
      layer({6, 0, 0, 2}, {255, 255, 255, 255}, 1.0f),   // 0 wide: skipped
      layer({8, 0, 2, 2}, {255, 255, 255, 255}, 0.5f),   // half over black
      layer({10, 0, 2, 2}, {255, 255, 255, 128}, 0.5f),  // the pixel's own alpha multiplies in
      layer({14, 6, 4, 4}, {255, 255, 255, 255}, 1.0f),  // reaches outside the canvas
  };
  auto out = draw(c, layers);
  expect_near(at(out, 0, 0), {255, 255, 255, 255}, 2);
  expect_near(at(out, 4, 0), {0, 0, 0, 255}, 2);
  expect_near(at(out, 6, 0), {0, 0, 0, 255}, 2);
  expect_near(at(out, 8, 0), {128, 128, 128, 255}, 2);
  expect_near(at(out, 10, 0), {64, 64, 64, 255}, 2);
  expect_near(at(out, 15, 7), {255, 255, 255, 255}, 2);
  expect_near(at(out, 13, 7), {0, 0, 0, 255}, 2);
  // Skipped and cut layers are not an excess, so none of them may cause the warning.
  EXPECT_EQ(warnings(), 0);
}

TEST_F(LayerFixture, SourceRectAndScaledLayer) {
  auto c = make({.width = 16, .height = 8, .range = ColorRange::Full});
  // A 4×2 texture, left half red, right half blue; only the right half, stretched to 4×4.
  auto tex = solid(4, 2, {0, 0, 255, 255});
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 2; x < 4; ++x) std::copy_n(Bgra{255, 0, 0, 255}.begin(), 4, tex.row(y) + x * 4);
  // The source rectangle begins right at the border between the colours. The filter must not reach
  // past it: red mixed into the leftmost columns would exceed the tolerance at (2, 2).
  auto out = draw(c, {OverlayLayer{{2, 2, 4, 4}, tex, 1.0f, Rect{2, 0, 2, 2}}});
  // libyuv's bilinear filter weighs its taps 127/128: a full channel comes out a few levels low.
  for (auto [x, y] : {std::pair{2u, 2u}, {5u, 5u}, {3u, 4u}}) expect_near(at(out, x, y), {255, 0, 0, 255}, 4);
  expect_near(at(out, 6, 2), {0, 0, 0, 255}, 2);
}

TEST_F(LayerFixture, ScaledLayerAcrossBands) {
  auto c = make({.width = 16, .height = 40, .range = ColorRange::Full});
  // The layer is stretched from 2 rows to 30 and covers rows 6..35, so it is drawn in several
  // pieces. Every piece has to continue the scaling where the one above it stopped.
  auto r = c.compose(frame_of(solid(16, 40, {0, 0, 0, 255})),
                     std::vector<OverlayLayer>{{{4, 6, 8, 30}, solid(2, 2, {255, 255, 255, 255}), 1.0f, {}}});
  ASSERT_TRUE(r.has_value());
  const auto out = to_bgra(*r, ColorRange::Full);
  for (std::uint32_t y = 0; y < 40; ++y) {
    SCOPED_TRACE(y);
    // The rectangle covers columns 4..11, so column 6 follows the layer down its height while
    // column 2 must stay black in every row.
    const bool inside = y >= 6 && y < 36;
    expect_near(at(out, 2, y), {0, 0, 0, 255}, 2);
    expect_near(at(out, 6, y), inside ? Bgra{255, 255, 255, 255} : Bgra{0, 0, 0, 255}, 4);
  }
}

}  // namespace
}  // namespace qor::capture::compositor
