#pragma once
// A capture test's fixture: a private X server, a connection of the test's own to draw with, and what
// the tests read from frames. Brings in Xlib: include it after every other header.

#include <array>
#include <chrono>
#include <cstdint>

#include "qor-capture/enumerate.hpp"
#include "qor-capture/source.hpp"
#include "qor-capture/surface.hpp"
#include "qor-capture/x11/x11_capture.hpp"

// Xlib last: its macros clash with other headers.
#include "qor-capture/x11/x11_test_fixture.hpp"
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace qor::capture::testing_x11 {

inline surface::DevicePtr cpu_device() { return *surface::create_device(enumerate::kSoftwareLuid); }

// B, G, R of a frame's pixel; frames of the screen carry no alpha.
inline std::array<int, 3> pixel(const source::CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  if (!f.texture.bytes || x >= f.texture.width || y >= f.texture.height) return {-1, -1, -1};
  const std::uint8_t* p = f.texture.row(y) + x * 4;
  return {p[0], p[1], p[2]};
}

// B, G, R of an X pixel value 0xRRGGBB.
inline std::array<int, 3> bgr(unsigned long rgb) {
  return {static_cast<int>(rgb & 0xFF), static_cast<int>(rgb >> 8 & 0xFF), static_cast<int>(rgb >> 16 & 0xFF)};
}

inline source::CaptureOptions options(bool cursor) {
  source::CaptureOptions o;
  o.buffers = 2;
  o.include_cursor = cursor;
  o.dirty_regions = true;
  return o;
}

class CaptureTest : public PrivateXTest {
 protected:
  using X11CaptureSource = x11_capture::X11CaptureSource;

  void SetUp() override {
    PrivateXTest::SetUp();
    if (not_ready()) return;
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    // Park the pointer away from everything the tests look at.
    XWarpPointer(dpy_, 0, root_, 0, 0, 0, 0, 1900, 1060);
    XSync(dpy_, False);
  }

  void TearDown() override {
    if (dpy_) XFreeGC(dpy_, gc_);
    PrivateXTest::TearDown();
  }

  void fill_root(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, root_, gc_, x, y, w, h);
    XSync(dpy_, False);
  }

  core::MonitorInfo add_monitor(const char* name, core::Rect r) {
    const Atom atom = testing_x11::add_monitor(dpy_, name, r.x, r.y, static_cast<int>(r.width), static_cast<int>(r.height));
    return core::MonitorInfo{name, atom, r, enumerate::kSoftwareLuid, false};
  }

  Window make_window(int x, int y, unsigned w, unsigned h, unsigned long rgb, const char* title) {
    const Window win = XCreateSimpleWindow(dpy_, root_, x, y, w, h, 0, 0, rgb);
    XStoreName(dpy_, win, title);
    XSelectInput(dpy_, win, StructureNotifyMask);
    XMapWindow(dpy_, win);
    XEvent e;
    do XNextEvent(dpy_, &e);
    while (e.type != MapNotify);
    XSync(dpy_, False);
    return win;
  }

  core::WindowInfo window_info(Window w, const char* title, unsigned width, unsigned height) {
    return core::WindowInfo{title, "", "", w, width, height, false};
  }

  // The next frame within two seconds; fails the test when none comes.
  source::CapturedFrame take(X11CaptureSource& s) {
    using namespace std::chrono_literals;
    auto f = s.next_frame(2s);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().to_string());
    if (!f || !*f) {
      ADD_FAILURE() << "no frame within 2 s";
      return {};
    }
    return std::move(**f);
  }

  void expect_quiet(X11CaptureSource& s, std::chrono::milliseconds wait) {
    auto f = s.next_frame(wait);
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    EXPECT_FALSE(f->has_value()) << "a frame came without any change";
  }

  GC gc_{};
};

}  // namespace qor::capture::testing_x11
