#include "qor-ui/region_window.hpp"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace qor::ui::region {
namespace {

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// A plain red X window on the test server, mapped at (x, y).
class ShapedWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_.reset(XOpenDisplay(nullptr));
    if (!dpy_) {
      if (std::getenv("QOR_TEST_ENV")) FAIL() << "no X display in the test environment";
      GTEST_SKIP() << "no X display";
    }
  }

  Window make_window(int x, int y, unsigned w, unsigned h) {
    Display* d = dpy_.get();
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;  // placed exactly, also under a window manager
    attrs.background_pixel = 0xE5484C;
    const Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d, win);
    XClearWindow(d, win);
    XSync(d, False);
    return win;
  }

  // The colour the screen shows at a root position.
  unsigned long root_pixel(int x, int y) {
    Display* d = dpy_.get();
    XSync(d, False);
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return ~0ul;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }

  int shape_rect_count(Window win, int kind) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy_.get(), win, kind, &count, &ordering);
    if (rects) XFree(rects);
    return count;
  }

  std::unique_ptr<Display, DisplayClose> dpy_;
};

TEST_F(ShapedWindowTest, FrameShowsOnlyThreePixelsAndLetsThePointerThrough) {
  Display* d = dpy_.get();
  const Window win = make_window(97, 97, 646, 486);
  ASSERT_TRUE(native::shape_as_frame(d, win, 646, 486));
  EXPECT_EQ(shape_rect_count(win, ShapeBounding), 4);
  EXPECT_EQ(shape_rect_count(win, ShapeInput), 0);

  constexpr unsigned long red = 0xE5484C;
  EXPECT_EQ(root_pixel(97, 97), red);
  EXPECT_EQ(root_pixel(99, 300), red);        // inside the left band
  EXPECT_NE(root_pixel(100, 300), red);       // the region itself: not covered
  EXPECT_NE(root_pixel(400, 300), red);
  EXPECT_EQ(root_pixel(97 + 645, 97 + 485), red);

  // Too small for a frame with a hole: nothing changes.
  EXPECT_FALSE(native::shape_as_frame(d, win, 6, 6));
  EXPECT_EQ(shape_rect_count(win, ShapeBounding), 4);

  native::hide(d, win);
  EXPECT_EQ(shape_rect_count(win, ShapeBounding), 0);
  EXPECT_NE(root_pixel(97, 97), red);

  // Back to the whole window (the selector), taking input again.
  native::clear_shape(d, win);
  int bounding = 0, clip = 0, xb = 0, yb = 0, xc = 0, yc = 0;
  unsigned wb = 0, hb = 0, wc = 0, hc = 0;
  XShapeQueryExtents(d, win, &bounding, &xb, &yb, &wb, &hb, &clip, &xc, &yc, &wc, &hc);
  EXPECT_FALSE(bounding);
  EXPECT_EQ(root_pixel(400, 300), red);
  EXPECT_EQ(shape_rect_count(win, ShapeInput), 1);

  native::set_cursor(d, win, Cursor::ResizeNwSe);  // must not raise an X error
  XSync(d, False);
  XDestroyWindow(d, win);
}

TEST_F(ShapedWindowTest, NothingHappensWithoutAWindow) {
  EXPECT_FALSE(native::shape_as_frame(nullptr, 0, 646, 486));
  native::hide(nullptr, 0);
  native::clear_shape(dpy_.get(), 0);
  native::set_cursor(dpy_.get(), 0, Cursor::Crosshair);
}

}  // namespace
}  // namespace qor::ui::region
