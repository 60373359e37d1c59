// The region windows on desktops whose panel reserves part of a monitor: the selector still covers the
// monitor exactly, its frozen picture lines up with the screen, and the outline sits where it is put.
#include "qor-ui/region/region.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-ui/model/settings.hpp"
#include "qor-ui/region/region_program_fixture.hpp"

namespace qor::ui::region {
namespace {

#ifdef QOR_UI_PROGRAM

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// fluxbox, whose toolbar takes the bottom 20 rows of the left monitor; openbox with a dock that
// reserves the top 24 rows of the screen, as the bars of GNOME and Xfce do.
enum class Panel { FluxboxToolbar, OpenboxTopDock };

std::string panel_name(const ::testing::TestParamInfo<Panel>& info) {
  return info.param == Panel::FluxboxToolbar ? "FluxboxToolbar" : "OpenboxTopDock";
}

// The root window's picture: every row and every column differs from its neighbours, and none is white.
unsigned long pattern(int x, int y) {
  return (static_cast<unsigned long>((y * 37) & 0xFF) << 16) | (static_cast<unsigned long>((x * 53) & 0xFF) << 8) | 0x40;
}

bool near(unsigned long a, unsigned long b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

// A colour under the selector's dimming (black at alpha 140).
unsigned long dimmed(unsigned long c) {
  unsigned long out = 0;
  for (int shift : {0, 8, 16}) out |= (((c >> shift) & 0xFF) * 115 / 255) << shift;
  return out;
}

class RegionPanelTest : public testing::RegionProgramBase, public ::testing::WithParamInterface<Panel> {
 protected:
  static constexpr Rect kLeft{0, 0, 960, 1080};

  void SetUp() override {
    RegionProgramBase::SetUp();  // its own X server, no window manager yet
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(run({"xrandr", "--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"}), 0);
    ASSERT_EQ(run({"xrandr", "--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}), 0);
    if (GetParam() == Panel::FluxboxToolbar) {
      start_fluxbox();
    } else {
      start_window_manager();
      if (HasFatalFailure()) return;
      reserve_top_rows(24);
    }
    ASSERT_TRUE(wait_for_work_area()) << "the panel reserved nothing";
    paint_root_pattern();
  }

  void TearDown() override {
    capture::testing_x11::kill_helper(fluxbox_);
    RegionProgramBase::TearDown();
  }

  int run(std::vector<std::string> argv) {
    return program_test::wait_exit(program_test::spawn(argv, {}, dir_), 20s).value_or(-1);
  }

  void start_fluxbox() {
    const fs::path home = dir_ / "wm-home";
    fs::create_directories(home / ".fluxbox");
    // Without its style's wallpaper, which it cannot set here and says so in a message window.
    std::ofstream(home / ".fluxbox" / "overlay") << "background: none\n";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    }
    env.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    fluxbox_ = capture::testing_x11::spawn_helper({"fluxbox"}, envp.data(), -1, true);
    ASSERT_GT(fluxbox_, 0) << "fluxbox could not start";
  }

  // A dock along the top of the screen that reserves `rows` (_NET_WM_STRUT_PARTIAL), as a panel does.
  void reserve_top_rows(long rows) {
    Display* d = dpy_.get();
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0x203060;
    const Window dock = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1920, static_cast<unsigned>(rows), 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attrs);
    const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
    const long partial[12] = {0, 0, rows, 0, 0, 0, 0, 0, 0, 1919, 0, 0};
    XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(partial), 12);
    XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(partial), 4);
    XMapWindow(d, dock);
    XSync(d, False);
    dock_ = dock;
  }

  // Waits until the window manager's work area leaves out the panel's rows. A window manager that
  // names itself on the root window may still be starting and miss a dock mapped then: that one is
  // mapped again.
  bool wait_for_work_area() {
    Display* d = dpy_.get();
    const auto end = std::chrono::steady_clock::now() + 30s;
    auto remap = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
      if (work_area_height() < 1080) return true;
      if (dock_ && std::chrono::steady_clock::now() > remap) {
        XUnmapWindow(d, dock_);
        XMapWindow(d, dock_);
        XSync(d, False);
        remap = std::chrono::steady_clock::now() + 2s;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  long work_area_height() {
    Display* d = dpy_.get();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long height = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data && count == 4) {
      height = reinterpret_cast<const long*>(data)[3];
    }
    if (data) XFree(data);
    return height > 0 ? height : 1080;
  }

  void paint_root_pattern() {
    Display* d = dpy_.get();
    const Window root = DefaultRootWindow(d);
    const int screen = DefaultScreen(d);
    auto* bytes = static_cast<char*>(std::malloc(std::size_t{1920} * 1080 * 4));  // the image frees it
    XImage* img = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0, bytes, 1920, 1080,
                               32, 0);
    for (int y = 0; y < 1080; ++y) {
      for (int x = 0; x < 1920; ++x) XPutPixel(img, x, y, pattern(x, y));
    }
    const Pixmap pm = XCreatePixmap(d, root, 1920, 1080, DefaultDepth(d, screen));
    XPutImage(d, pm, DefaultGC(d, screen), img, 0, 0, 0, 0, 1920, 1080);
    XDestroyImage(img);
    XSetWindowBackgroundPixmap(d, root, pm);
    XFreePixmap(d, pm);
    XClearWindow(d, root);
    XSync(d, False);
  }

  std::vector<unsigned long> monitor_pixels() {
    XImage* img = XGetImage(dpy_.get(), DefaultRootWindow(dpy_.get()), 0, 0, kLeft.width, kLeft.height, AllPlanes,
                            ZPixmap);
    std::vector<unsigned long> out;
    if (!img) return out;
    out.reserve(std::size_t{kLeft.width} * kLeft.height);
    for (int y = 0; y < static_cast<int>(kLeft.height); ++y) {
      for (int x = 0; x < static_cast<int>(kLeft.width); ++x) out.push_back(XGetPixel(img, x, y) & 0xFFFFFF);
    }
    XDestroyImage(img);
    return out;
  }

  struct LineUp {
    int compared = 0;
    int wrong = 0;
    std::string first_wrong;
  };

  // Compares the selector on screen with `before`, the screen just before it opened, wherever the root's
  // picture showed then: the same pixels inside the selection, dimmed ones outside it. The selector's
  // own marks (border, handles, centre cross, size label, hint) are left out.
  LineUp line_up(const std::vector<unsigned long>& before, const RegionRect& sel) {
    const auto now = monitor_pixels();
    LineUp r;
    if (now.size() != before.size()) return {0, 1, "no picture"};
    const int l = sel.x, t = sel.y, rt = sel.x + static_cast<int>(sel.width), b = sel.y + static_cast<int>(sel.height);
    for (int y = 0; y < static_cast<int>(kLeft.height); y += 3) {
      for (int x = 0; x < static_cast<int>(kLeft.width); x += 3) {
        const std::size_t i = std::size_t(y) * kLeft.width + x;
        if (before[i] != pattern(x, y)) continue;
        const bool near_edge = x > l - 14 && x < rt + 14 && y > t - 14 && y < b + 14 &&
                               !(x > l + 14 && x < rt - 14 && y > t + 14 && y < b - 14);
        const bool near_centre = std::abs(x - (l + rt) / 2) < 14 && std::abs(y - (t + b) / 2) < 14;
        const bool near_label = x < l + 340 && ((y > t - 44 && y < t) || (y > b && y < b + 44));
        const bool near_hint = x > 180 && x < 780 && y > 985 && y < 1045;
        if (near_edge || near_centre || near_label || near_hint) continue;
        const bool inside = x >= l && x < rt && y >= t && y < b;
        const unsigned long want = inside ? pattern(x, y) : dimmed(pattern(x, y));
        ++r.compared;
        if (near(now[i], want, inside ? 2 : 3)) continue;
        if (r.wrong++ == 0) r.first_wrong = std::to_string(x) + "," + std::to_string(y);
      }
    }
    return r;
  }

  // Presses the primary button at `from` and moves to `to` in steps, as a hand does; the button stays down.
  void press_and_move(int fx, int fy, int tx, int ty) {
    std::vector<std::string> argv{"xdotool", "mousemove", std::to_string(fx), std::to_string(fy), "mousedown", "1",
                                  "sleep", "0.2"};
    for (int i = 1; i <= 10; ++i) {
      argv.insert(argv.end(), {"mousemove", std::to_string(fx + (tx - fx) * i / 10), std::to_string(fy + (ty - fy) * i / 10),
                               "sleep", "0.03"});
    }
    ASSERT_EQ(run(argv), 0);
  }

  std::optional<settings::Settings> saved() {
    auto s = settings::Settings::from_json(program_test::read_all(settings_file()));
    return s ? std::optional(*s) : std::nullopt;
  }

  pid_t fluxbox_ = -1;
  Window dock_ = 0;
};

TEST_P(RegionPanelTest, SelectorCoversItsMonitorExactlyAndDragsFromItsCorner) {
  // A region flush with the panel's edge of the monitor, away from the corner the drag goes to.
  const RegionRect region =
      GetParam() == Panel::FluxboxToolbar ? RegionRect{300, 600, 640, 480} : RegionRect{300, 0, 640, 480};
  write_settings(region, settings::SourceChoice{settings::SourceChoice::Screen{"LEFT"}});
  start();
  ASSERT_NE(find_window("Quorin"), 0u) << program_test::read_all(child_.err);

  // The outline sits exactly where it is put, also where the panel reserves the rows.
  ASSERT_TRUE(wait_for_red(region.x + 641, region.y + 240));
  const Window outline = find_window(kTitle);
  ASSERT_NE(outline, 0u);
  EXPECT_EQ(placement(outline), outline_around(region));

  const auto before = monitor_pixels();
  ASSERT_TRUE(wait_until_grabbed(XK_L, ControlMask | Mod1Mask | ShiftMask));
  key("ctrl+alt+shift+l");
  const Window selector = wait_for_selector(kLeft);
  ASSERT_NE(selector, 0u);
  EXPECT_EQ(placement(selector), kLeft);
  EXPECT_EQ(topmost_window(), selector) << "the panel or another window covers the selector";

  // The frozen picture lines up with the screen it was taken of, pixel for pixel.
  const auto end = std::chrono::steady_clock::now() + 30s;
  LineUp lined = line_up(before, region);
  while (lined.wrong > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    lined = line_up(before, region);
  }
  EXPECT_GT(lined.compared, 20000);
  EXPECT_EQ(lined.wrong, 0) << "of " << lined.compared << ", first at " << lined.first_wrong;

  // A new selection drawn to the monitor's top-left corner starts there: its handle shows at the corner
  // while the button is held.
  bool at_corner = false;
  for (int attempt = 0; attempt < 3 && !at_corner; ++attempt) {
    press_and_move(900, 560, 0, 0);
    at_corner = wait_for_pixel(1, 1, 0xFFFFFF, 20s);
    ASSERT_EQ(run({"xdotool", "mouseup", "1"}), 0);
  }
  ASSERT_TRUE(at_corner) << "no selection handle at the monitor's corner";
  key("Return");
  const auto saved_end = std::chrono::steady_clock::now() + 30s;
  auto s = saved();
  while ((!s || s->region == region) && std::chrono::steady_clock::now() < saved_end) {
    std::this_thread::sleep_for(50ms);
    s = saved();
  }
  ASSERT_TRUE(s && s->region);
  EXPECT_EQ(s->region->x, 0);
  EXPECT_EQ(s->region->y, 0);
  EXPECT_GE(s->region->width, 32u);
  EXPECT_GE(s->region->height, 32u);
}

INSTANTIATE_TEST_SUITE_P(Panels, RegionPanelTest,
                         ::testing::Values(Panel::FluxboxToolbar, Panel::OpenboxTopDock), panel_name);

#endif

}  // namespace
}  // namespace qor::ui::region
