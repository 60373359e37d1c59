#pragma once
// The desktop program run with region capture for the region windows' tests: its settings, and what the
// test reads of the screen and of the windows' placement.
// Include it after every other header: it brings Xlib (through program_test.hpp).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <thread>

#include "qor-core/frame.hpp"
#include "qor-ui/model/settings.hpp"
#include "qor-ui/region/region.hpp"
#include "qor-ui/testing/program_test.hpp"

namespace qor::core {
inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}
}  // namespace qor::core

namespace qor::ui::region::testing {

using namespace std::chrono_literals;

class RegionProgramBase : public program_test::ProgramTest {
 protected:
  static constexpr unsigned long kFrameRed = 0xE5484C;
  // The region windows' name in the tests' English session.
  static constexpr char kTitle[] = "Quorin Area";

  // Region capture of `source` (the primary screen by default), sound off, the screenshot, recording
  // and region selector hotkeys on Ctrl+Alt+Shift+J, +K and +L.
  void write_settings(const RegionRect& r,
                      settings::SourceChoice source = settings::SourceChoice{settings::SourceChoice::PrimaryScreen{}}) {
    auto s = settings::Settings::defaults();
    s.use_region = true;
    s.region = r;
    s.source = std::move(source);
    s.output_dir = dir_ / "out";
    s.capture_system = false;
    s.capture_mic = false;
    s.hotkeys.clear();
    s.hotkeys["screenshot"] = settings::Hotkey{true, true, true, false, 'J'};
    s.hotkeys["toggle_recording"] = settings::Hotkey{true, true, true, false, 'K'};
    s.hotkeys["select_region"] = settings::Hotkey{true, true, true, false, 'L'};
    std::filesystem::create_directories(settings_file().parent_path());
    ASSERT_TRUE(s.save_to(settings_file()));
  }

  unsigned long root_pixel(int x, int y) {
    XImage* img = XGetImage(dpy_.get(), DefaultRootWindow(dpy_.get()), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return ~0ul;
    const unsigned long px = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return px;
  }

  // Waits until the screen shows `rgb` at (x, y).
  bool wait_for_pixel(int x, int y, unsigned long rgb, std::chrono::milliseconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (root_pixel(x, y) != rgb) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Waits until another client holds the keyboard: while one does, a grab of our own is refused.
  bool wait_for_keyboard_taken(std::chrono::milliseconds timeout = 60s) {
    Display* d = dpy_.get();
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const int r = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
      if (r == AlreadyGrabbed) return true;
      if (r == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
      XSync(d, False);
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits until the outline is shaped and painted at (x, y).
  bool wait_for_red(int x, int y) { return wait_for_pixel(x, y, kFrameRed); }

  // Where a window is on the screen and its size, as xwininfo tells them.
  Rect placement(Window w) {
    Display* d = dpy_.get();
    Window root = 0, child = 0;
    int x = 0, y = 0, rx = 0, ry = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth)) return {};
    XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child);
    return {rx, ry, width, height};
  }

  // The mapped window on top of all others on the screen.
  Window topmost_window() {
    Display* d = dpy_.get();
    Window root_ret = 0, parent = 0, top = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return 0;
    for (unsigned i = n; i-- > 0 && !top;) {
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(d, kids[i], &attrs) && attrs.map_state == IsViewable) top = kids[i];
    }
    if (kids) XFree(kids);
    return top;
  }

  // The selector: the region window as large as `monitor` (the outline's window is smaller), waiting
  // for it to be mapped.
  Window wait_for_selector(const Rect& monitor, std::chrono::milliseconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      const Window w = find_window(kTitle, 100ms);
      const Rect at = w ? placement(w) : Rect{};
      if (at.width == monitor.width && at.height == monitor.height) return w;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // Pixels of the image close to the outline's red (an encoder shifts colours a little).
  static std::size_t reddish(const core::Image& image) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
      const int b = image.pixels[i], g = image.pixels[i + 1], r = image.pixels[i + 2];
      if (r > 170 && g < 120 && b < 120) ++n;
    }
    return n;
  }
};

}  // namespace qor::ui::region::testing
