/*
 * Checks capture and crop_frame against pictures whose every tested pixel is known. The
 * ShotCapture tests paint a private X server and take real captures of a monitor or a window, so
 * they cover the whole path from request to image, including the wait that gives up. The CropFrame
 * tests build a CapturedFrame by hand and need no display, which lets them set content sizes and
 * cursors freely.
 */
#include "qor-shot/shot.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "qor-capture/enumerate.hpp"
#include "qor-core/clock.hpp"

// Xlib last: its macros clash with other headers.
#include "qor-capture/x11/x11_test_fixture.hpp"

namespace qor::shot {
namespace {

// Returns ints because gtest would print bytes as characters. The position is not checked, so
// callers must stay inside the image.
std::array<int, 4> pixel(const core::Image& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Puts a 0xRRGGBB colour in the byte order of the image, with opaque alpha: 0x123456 becomes
// {0x56, 0x34, 0x12, 255}.
std::array<int, 4> bgra(unsigned long rgb) {
  return {static_cast<int>(rgb & 0xFF), static_cast<int>(rgb >> 8 & 0xFF), static_cast<int>(rgb >> 16 & 0xFF), 255};
}

// A private X server whose monitor QOR_SHOT (960x1080 at 960, 0) shows four coloured quarters.
class ShotCapture : public capture::testing_x11::PrivateXTest {
 protected:
  void SetUp() override {
    PrivateXTest::SetUp();
    // Leaves before the display is used when the base fixture is not ready.
    if (not_ready()) return;
    const Atom atom = capture::testing_x11::add_monitor(dpy_, "QOR_SHOT", 960, 0, 960, 1080);
    monitor_ = core::MonitorInfo{"QOR_SHOT", atom, {960, 0, 960, 1080}, capture::enumerate::kSoftwareLuid, false};
    fill(960, 0, 480, 540, 0xFF0000);
    fill(1440, 0, 480, 540, 0x00FF00);
    // One fill covers both lower quarters, so the whole lower half is blue.
    fill(960, 540, 960, 540, 0x0000FF);
    // Root position 1200, 300 is 240, 300 of the monitor, well inside the red quarter.
    XWarpPointer(dpy_, 0, root_, 0, 0, 0, 0, 1200, 300);
    // Waits until the server has handled the requests, so the picture is in place before a test
    // captures it.
    XSync(dpy_, False);
  }
  // Coordinates are those of the root window, so the monitor's left edge is x 960 here.
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    GC gc = XCreateGC(dpy_, root_, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, root_, gc, x, y, w, h);
    XFreeGC(dpy_, gc);
  }

  ShotRequest request(std::optional<core::Rect> region, bool cursor = false) {
    ShotRequest r;
    r.target = monitor_;
    r.region = region;
    r.include_cursor = cursor;
    return r;
  }

  core::MonitorInfo monitor_;
};

TEST_F(ShotCapture, RegionsAreCutToThePicture) {
  // The second region straddles the point 480, 540 where the quarters meet, so its corners are red
  // and blue. The last two hang over an edge: from x -50 a width of 50 is left, and from 900, 1000
  // only 60x80 fits into 960x1080.
  struct Case {
    std::optional<core::Rect> region;
    core::Size size;
    std::array<int, 4> top_left, bottom_right;
  } cases[] = {
      {std::nullopt, {960, 1080}, bgra(0xFF0000), bgra(0x0000FF)},
      {core::Rect{470, 530, 20, 20}, {20, 20}, bgra(0xFF0000), bgra(0x0000FF)},
      {core::Rect{-50, 0, 100, 100}, {50, 100}, bgra(0xFF0000), bgra(0xFF0000)},
      {core::Rect{900, 1000, 500, 500}, {60, 80}, bgra(0x0000FF), bgra(0x0000FF)},
  };
  for (const auto& c : cases) {
    auto image = capture(request(c.region));
    ASSERT_TRUE(image.has_value()) << image.error().to_string();
    EXPECT_EQ((core::Size{image->width, image->height}), c.size);
    ASSERT_EQ(image->pixels.size(), std::size_t{c.size.width} * c.size.height * 4);
    EXPECT_EQ(pixel(*image, 0, 0), c.top_left);
    EXPECT_EQ(pixel(*image, image->width - 1, image->height - 1), c.bottom_right);
  }
  // A strip one row high over columns 470 to 489: red ends at column 479, so index 9 is the last
  // red pixel and index 10 the first green one.
  auto quarter = capture(request(core::Rect{470, 0, 20, 1}));
  ASSERT_TRUE(quarter.has_value());
  EXPECT_EQ(pixel(*quarter, 9, 0), bgra(0xFF0000));
  EXPECT_EQ(pixel(*quarter, 10, 0), bgra(0x00FF00));
}

TEST_F(ShotCapture, RegionOutsideThePictureIsRefusedWithItsSizes) {
  // x 2000 is pulled back to the right edge at 960, which leaves a width of 0; the expected text
  // shows that clamped rectangle.
  auto image = capture(request(core::Rect{2000, 0, 100, 100}));
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().kind(), core::ErrorKind::BadConfig);
  EXPECT_EQ(image.error().detail(),
            "截圖區域與來源沒有交集（來源 960x1080，要求 Rect { x: 960, y: 0, width: 0, height: 100 }）");
}

TEST_F(ShotCapture, CursorOnlyWhenAsked) {
  const core::Rect around{200, 260, 80, 80};  // the pointer is at 240, 300 of the monitor
  auto without = capture(request(around, false));
  auto with = capture(request(around, true));
  ASSERT_TRUE(without.has_value() && with.has_value());
  int changed_without = 0;
  int changed_with = 0;
  for (std::uint32_t y = 0; y < 80; ++y) {
    for (std::uint32_t x = 0; x < 80; ++x) {
      // The area lies wholly in the red quarter, so any pixel of another colour comes from the
      // cursor.
      changed_without += pixel(*without, x, y) != bgra(0xFF0000);
      changed_with += pixel(*with, x, y) != bgra(0xFF0000);
    }
  }
  EXPECT_EQ(changed_without, 0);
  EXPECT_GT(changed_with, 0);
}

TEST_F(ShotCapture, WindowPictureAndAMinimizedWindowGivesUp) {
  const Window shown = XCreateSimpleWindow(dpy_, root_, 100, 100, 64, 48, 0, 0, 0x123456);
  XMapWindow(dpy_, shown);
  // Never mapped, unlike the window above, so no frame with content is expected from it.
  const Window iconic = XCreateSimpleWindow(dpy_, root_, 100, 100, 64, 48, 0, 0, 0x654321);
  XSync(dpy_, False);

  ShotRequest r;
  r.target = core::WindowInfo{"shown", "", "", shown, 64, 48, false};
  auto image = capture(r);
  ASSERT_TRUE(image.has_value()) << image.error().to_string();
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 48u);
  EXPECT_EQ(pixel(*image, 63, 47), bgra(0x123456));

  r.target = core::WindowInfo{"iconic", "", "", iconic, 64, 48, true};
  const auto start = core::clock::counter_now();
  auto none = capture(r);
  const auto waited = core::clock::counter_now() - start;
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), core::ErrorKind::Other);
  EXPECT_EQ(none.error().detail(),
            "等不到畫面。來源可能沒有在合成 —— 遠端桌面或虛擬顯示器工作階段分離時會出現這種情況，請確認顯示器仍連接；"
            "視窗來源則請確認視窗沒有被最小化");
  // The lower bound is the full wait for an ordinary source. The upper bound leaves room for a
  // slow machine yet stays below the 5 s a stream would get.
  EXPECT_GE(waited, 1'500'000'000);
  EXPECT_LT(waited, 3'000'000'000);

  XDestroyWindow(dpy_, shown);
  // The window has to be gone on the server before the next capture, which must then fail; the
  // kind of error is left open.
  XSync(dpy_, False);
  r.target = core::WindowInfo{"shown", "", "", shown, 64, 48, false};
  EXPECT_FALSE(capture(r).has_value());
}

// A frame whose content (100x80) is reported larger than its texture (50x40), as right after a resize.
TEST(CropFrame, NeverReadsPastTheTexture) {
  capture::source::CapturedFrame frame;
  frame.texture = capture::surface::allocate_bgra(50, 40);
  for (std::uint32_t y = 0; y < 40; ++y) {
    for (std::uint32_t x = 0; x < 50; ++x) {
      std::uint8_t* p = frame.texture.row(y) + x * 4;
      // Each texel stores its own column and row, so a result pixel tells which source position it
      // was copied from.
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
      p[3] = 0;  // as the X server leaves it
    }
  }
  frame.width = 100;
  frame.height = 80;
  // Column 50 and row 40 are the first outside the texture. A crop from 40, 30 therefore has its
  // last copied pixel at 9, 9, and at 10, 9 all four bytes are zero, alpha included.
  struct Case {
    std::optional<core::Rect> region;
    core::Size size;
    std::uint32_t x, y;  // a pixel of the result
    std::array<int, 4> expected;
  } cases[] = {
      {std::nullopt, {100, 80}, 49, 39, {49, 39, 7, 255}},
      {std::nullopt, {100, 80}, 50, 0, {0, 0, 0, 0}},
      {std::nullopt, {100, 80}, 0, 40, {0, 0, 0, 0}},
      {core::Rect{40, 30, 20, 20}, {20, 20}, 9, 9, {49, 39, 7, 255}},
      {core::Rect{40, 30, 20, 20}, {20, 20}, 10, 9, {0, 0, 0, 0}},
      {core::Rect{-50, 0, 100, 100}, {50, 80}, 49, 0, {49, 0, 7, 255}},
      {core::Rect{60, 50, 10, 10}, {10, 10}, 0, 0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto image = crop_frame(frame, c.region);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ((core::Size{image->width, image->height}), c.size);
    EXPECT_EQ(pixel(*image, c.x, c.y), c.expected) << c.x << "," << c.y;
  }
  // The content size decides what is refused: y 80 is past the content, while the region at 60, 50
  // above is outside the texture only and yields zeros.
  EXPECT_EQ(crop_frame(frame, core::Rect{0, 80, 10, 10}).error().kind(), core::ErrorKind::BadConfig);
}

// A stream's cursor, reported beside the picture, is drawn into a still only when asked for, at its place
// in the picture whatever part of it the still keeps.
TEST(CropFrame, DrawsTheReportedCursorWhereItPoints) {
  capture::source::CapturedFrame frame;
  frame.texture = capture::surface::allocate_bgra(40, 30);
  frame.width = 40;
  frame.height = 30;
  // A 2x2 cursor of opaque white: 16 bytes of 255.
  auto image = std::make_shared<core::Image>(core::Image{2, 2, std::vector<std::uint8_t>(16, 255)});
  capture::source::CursorState cursor;
  cursor.x = 12;
  cursor.y = 8;
  cursor.visible = true;
  cursor.image = image;
  frame.cursor = cursor;
  for (const bool include : {true, false}) {
    // The crop starts at 10, 5, so the cursor at 12, 8 covers 2, 3 to 3, 4 of the still. The
    // pixels just left and right of it must stay black.
    auto still = crop_frame(frame, core::Rect{10, 5, 20, 20}, include);
    ASSERT_TRUE(still.has_value());
    const std::array<int, 4> white{255, 255, 255, 255}, black{0, 0, 0, 255};
    EXPECT_EQ(pixel(*still, 2, 3), include ? white : black);
    EXPECT_EQ(pixel(*still, 3, 4), include ? white : black);
    EXPECT_EQ(pixel(*still, 4, 3), black);
    EXPECT_EQ(pixel(*still, 1, 3), black);
  }
}

}  // namespace
}  // namespace qor::shot
