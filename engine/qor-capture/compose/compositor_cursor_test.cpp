// The cursor a source reports beside its picture (a screen-cast stream's cursor metadata): drawn into the
// recording where it points, cut where the recorded picture ends, blended with straight alpha, and gone
// from its old place when it moves.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "qor-capture/compose/compositor.hpp"
#include "qor-capture/compose/compositor_test_support.hpp"
#include "qor-capture/enumerate.hpp"

namespace qor::capture::compositor {
namespace {

using core::Rect;
using test_support::planes;

using Bgra = std::array<std::uint8_t, 4>;
constexpr Bgra kGrey{90, 100, 110, 255};
constexpr Bgra kRed{0, 0, 255, 255};
constexpr Bgra kBlue{255, 0, 0, 255};

surface::DevicePtr device() { return *surface::create_device(enumerate::kSoftwareLuid); }

surface::BgraTexture solid(std::uint32_t w, std::uint32_t h, Bgra c) {
  auto t = surface::allocate_bgra(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) std::copy(c.begin(), c.end(), t.row(y) + x * 4);
  return t;
}

std::shared_ptr<const core::Image> cursor_image(std::uint32_t w, std::uint32_t h, Bgra c) {
  auto image = std::make_shared<core::Image>();
  image->width = w;
  image->height = h;
  for (std::uint32_t i = 0; i < w * h; ++i) image->pixels.insert(image->pixels.end(), c.begin(), c.end());
  return image;
}

source::CursorState cursor_at(std::int32_t x, std::int32_t y, std::shared_ptr<const core::Image> image,
                              bool visible = true) {
  source::CursorState c;
  c.x = x;
  c.y = y;
  c.visible = visible;
  c.image = std::move(image);
  return c;
}

source::CapturedFrame frame_of(const surface::BgraTexture& t, std::optional<source::CursorState> cursor,
                               std::optional<std::vector<Rect>> dirty = std::nullopt) {
  source::CapturedFrame f;
  f.texture = t;
  f.width = t.width;
  f.height = t.height;
  f.cursor = std::move(cursor);
  f.dirty = std::move(dirty);
  return f;
}

Compositor make(std::uint32_t w, std::uint32_t h, std::optional<Rect> crop = std::nullopt, bool draw_cursor = true) {
  CompositorParams p;
  p.width = w;
  p.height = h;
  p.crop = crop;
  p.draw_cursor = draw_cursor;
  return *Compositor::create(device(), p);
}

// What a source that draws its own cursor gives: the picture with the opaque cursor painted over it.
surface::BgraTexture painted(const surface::BgraTexture& picture, const source::CursorState& c) {
  auto out = test_support::copy(picture);
  if (!c.visible) return out;
  for (std::int64_t y = c.y; y < std::int64_t{c.y} + c.image->height; ++y)
    for (std::int64_t x = c.x; x < std::int64_t{c.x} + c.image->width; ++x) {
      if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) continue;
      const auto* s = c.image->pixels.data() + ((y - c.y) * c.image->width + (x - c.x)) * 4;
      std::copy(s, s + 4, out.row(static_cast<std::uint32_t>(y)) + x * 4);
    }
  return out;
}

// The canvas of a picture without any cursor, on a fresh compositor.
test_support::Planes plain_canvas(const surface::BgraTexture& picture, std::uint32_t w, std::uint32_t h,
                                  std::optional<Rect> crop) {
  auto c = make(w, h, crop);
  return planes(*c.compose(frame_of(picture, std::nullopt), {}));
}

TEST(ReportedCursor, DrawnWhereItPointsAndCutWhereThePictureEnds) {
  const auto picture = solid(64, 48, kGrey);
  const auto arrow = cursor_image(8, 8, kRed);
  struct Case {
    const char* name;
    std::int32_t x, y;
    std::optional<Rect> crop;
  };
  const Case cases[] = {
      {"inside", 10, 12, std::nullopt},
      {"past the top-left corner", -3, -5, std::nullopt},
      {"past the bottom-right corner", 60, 44, std::nullopt},
      {"beside the picture", 70, 10, std::nullopt},
      {"across the region's left edge", 12, 20, Rect{16, 16, 32, 16}},
      {"across the region's bottom-right corner", 44, 28, Rect{16, 16, 32, 16}},
      {"outside the region", 2, 2, Rect{16, 16, 32, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t w = c.crop ? c.crop->width : 64, h = c.crop ? c.crop->height : 48;
    const auto cursor = cursor_at(c.x, c.y, arrow);
    auto compositor = make(w, h, c.crop);
    const auto canvas = compositor.compose(frame_of(picture, cursor), {});
    ASSERT_TRUE(canvas) << canvas.error().to_string();
    EXPECT_EQ(planes(*canvas), plain_canvas(painted(picture, cursor), w, h, c.crop));
  }
}

TEST(ReportedCursor, MovesChangesShapeAndHidesWithoutStalePixels) {
  const auto picture = solid(64, 48, kGrey);
  const auto red = cursor_image(8, 8, kRed);
  const auto blue = cursor_image(8, 8, kBlue);
  const std::vector<Rect> nothing_changed;
  struct Step {
    const char* name;
    source::CursorState cursor;
  };
  const Step steps[] = {
      {"first", cursor_at(10, 12, red)},
      {"moved", cursor_at(40, 30, red)},
      {"new shape", cursor_at(40, 30, blue)},
      {"hidden", cursor_at(40, 30, blue, false)},
      {"shown again", cursor_at(3, 3, red)},
  };
  auto compositor = make(64, 48);
  bool first = true;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Only the cursor changed: the source says the picture did not.
    const auto canvas = compositor.compose(
        frame_of(picture, s.cursor, first ? std::nullopt : std::optional(nothing_changed)), {});
    first = false;
    ASSERT_TRUE(canvas);
    EXPECT_EQ(planes(*canvas), plain_canvas(painted(picture, s.cursor), 64, 48, std::nullopt));
  }
}

TEST(ReportedCursor, LeftOutWhenTheRecordingHasNoCursor) {
  const auto picture = solid(64, 48, kGrey);
  auto compositor = make(64, 48, std::nullopt, false);
  const auto canvas = compositor.compose(frame_of(picture, cursor_at(10, 10, cursor_image(8, 8, kRed))), {});
  ASSERT_TRUE(canvas);
  EXPECT_EQ(planes(*canvas), plain_canvas(picture, 64, 48, std::nullopt));
}

TEST(ReportedCursor, ScaledWithThePicture) {
  // A 128×96 picture on a 64×48 canvas: the cursor at (40, 40) covers canvas pixels (20..23, 20..23).
  const auto picture = solid(128, 96, kGrey);
  auto compositor = make(64, 48);
  const auto canvas = compositor.compose(frame_of(picture, cursor_at(40, 40, cursor_image(8, 8, kRed))), {});
  ASSERT_TRUE(canvas);
  const auto grey_y = plain_canvas(picture, 64, 48, std::nullopt)[0];
  const auto y_at = [&](std::uint32_t x, std::uint32_t y) { return canvas->y_plane()[y * canvas->y_pitch + x]; };
  EXPECT_NE(y_at(21, 21), grey_y);
  EXPECT_NE(y_at(22, 22), grey_y);
  for (auto [x, y] : {std::pair{19u, 21u}, {24u, 21u}, {21u, 19u}, {21u, 24u}}) EXPECT_EQ(y_at(x, y), grey_y) << x << "," << y;
}

TEST(DrawCursor, StraightAlphaCutToThePicture) {
  // A half-covering red pixel over grey: straight alpha gives R = 255·a + 110·(1 − a) with a = 128/255;
  // read as premultiplied it would overflow to 255.
  auto half = std::make_shared<core::Image>();
  half->width = 2;
  half->height = 1;
  half->pixels = {0, 0, 255, 128, /* transparent */ 255, 255, 255, 0};
  auto picture = solid(4, 3, kGrey);
  // The picture shows the part from (1, 1) on of a larger one: the cursor at (2, 2) lands on (1, 1).
  draw_cursor(cursor_at(2, 2, half), picture.row(0), picture.pitch, 4, 3, 1, 1);
  const double a = 128.0 / 255.0;
  const auto* blended = picture.row(1) + 1 * 4;
  EXPECT_NEAR(blended[2], 255 * a + 110 * (1 - a), 1.0);
  EXPECT_NEAR(blended[1], 100 * (1 - a), 1.0);
  EXPECT_NEAR(blended[0], 90 * (1 - a), 1.0);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      if (x == 1 && y == 1) continue;
      EXPECT_TRUE(std::equal(kGrey.begin(), kGrey.end(), picture.row(y) + x * 4)) << x << "," << y;
    }

  // Hanging over every edge, or with fewer pixels than its size promises: nothing outside is touched.
  auto big = cursor_image(8, 8, kRed);
  auto small = solid(4, 3, kGrey);
  draw_cursor(cursor_at(-2, -2, big), small.row(0), small.pitch, 4, 3);
  for (std::uint32_t y = 0; y < 3; ++y) EXPECT_EQ(small.row(y)[3 * 4 + 2], 255) << y;
  auto short_image = std::make_shared<core::Image>(*big);
  short_image->pixels.resize(10);
  auto untouched = solid(4, 3, kGrey);
  draw_cursor(cursor_at(0, 0, short_image), untouched.row(0), untouched.pitch, 4, 3);
  EXPECT_TRUE(std::equal(kGrey.begin(), kGrey.end(), untouched.row(0)));
}

}  // namespace
}  // namespace qor::capture::compositor
