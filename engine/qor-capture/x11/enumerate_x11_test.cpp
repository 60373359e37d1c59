/*
 * Tests how monitors and windows are listed, ordered and described on X11. The first tests feed
 * hand-made values to the ordering and text helpers and need no server. ListMonitorsX11 reads the
 * display of the test environment, while the X11Enumerate tests create monitors and windows
 * through the fixture's connection and then call the listing functions. Those functions are not
 * handed that connection, so each test calls XSync before it lists.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qor-capture/enumerate.hpp"
#include "qor-capture/x11/x11_enumerate.hpp"

// Xlib last: its macros clash with other headers.
#include "qor-capture/x11/x11_test_fixture.hpp"
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace qor::capture::enumerate {
namespace {

// The size is the same for each monitor, so only the position, the primary flag and the input
// order can decide a test's result.
core::MonitorInfo monitor(const char* name, std::int32_t x, std::int32_t y, bool primary) {
  return core::MonitorInfo{name, 0, {x, y, 100, 100}, {}, primary};
}

std::vector<std::string> names(const std::vector<core::MonitorInfo>& monitors) {
  std::vector<std::string> out;
  for (const auto& m : monitors) out.push_back(m.device_name);
  return out;
}

// In the first case A leads as primary although it lies furthest right, then B at -1920 comes
// before C at 0. In the second, low and high share the left edge 0, so the top edge decides: -1080
// before 1080. In the third, first and twin have equal keys and keep their input order.
TEST(OrderMonitors, PrimaryThenLeftEdgeThenTopEdgeStable) {
  struct Case {
    std::vector<core::MonitorInfo> in;
    std::vector<std::string> order;
  } cases[] = {
      {{monitor("A", 1920, 0, true), monitor("B", -1920, 0, false), monitor("C", 0, 0, false)}, {"A", "B", "C"}},
      {{monitor("low", 0, 1080, false), monitor("P", 500, 0, true), monitor("high", 0, -1080, false)},
       {"P", "high", "low"}},
      {{monitor("first", 0, 0, false), monitor("P", 9, 9, true), monitor("twin", 0, 0, false)},
       {"P", "first", "twin"}},
  };
  for (auto& c : cases) {
    order_monitors(c.in);
    EXPECT_EQ(names(c.in), c.order);
  }
}

// L at 0 sorts before R at 960 and only then gets the flag. Marking the first entry before sorting
// would have made R primary and put it in front.
TEST(OrderMonitors, WithoutARandrPrimaryTheFirstBecomesPrimary) {
  std::vector<core::MonitorInfo> ms = {monitor("R", 960, 0, false), monitor("L", 0, 0, false)};
  order_monitors(ms);
  EXPECT_EQ(names(ms), (std::vector<std::string>{"L", "R"}));
  EXPECT_TRUE(ms[0].primary);
  EXPECT_FALSE(ms[1].primary);
}

// The order is by byte value, not by alphabet: the empty process name comes first, then V (0x56)
// before e (0x65). Among the titles Z (0x5A) comes before a (0x61), and é comes last because its
// UTF-8 form starts with 0xC3.
TEST(OrderWindows, ProcessThenTitleAsBytes) {
  auto w = [](const char* process, const char* title) { return core::WindowInfo{title, "", process, 0, 1, 1, false}; };
  std::vector<core::WindowInfo> windows = {w("editor.exe", "a"), w("Viewer.exe", "b"), w("editor.exe", "Z"),
                                           w("", "locked"),       w("editor.exe", "é"),  w("editor.exe", "Z")};
  // Marks the second of the two editor.exe/Z entries, which are otherwise equal. It must come out
  // at index 3, right behind its twin at index 2.
  windows[5].platform_handle = 5;
  order_windows(windows);
  std::vector<std::string> got;
  for (const auto& x : windows) got.push_back(x.process_name + "/" + x.title);
  EXPECT_EQ(got, (std::vector<std::string>{"/locked", "Viewer.exe/b", "editor.exe/Z", "editor.exe/Z", "editor.exe/a",
                                           "editor.exe/é"}));
  EXPECT_EQ(windows[3].platform_handle, 5u) << "equal keys keep their order";
}

TEST(TextLimits, CutToUtf16Units) {
  const std::string long_title(600, 'x');
  EXPECT_EQ(cut_to_utf16_units(long_title, 511), std::string(511, 'x'));
  // Three characters of one unit each, though nine bytes in UTF-8.
  EXPECT_EQ(cut_to_utf16_units("短標題", 511), "短標題");
  // U+1F600 takes two units: with one left only its first half fits and reads back as U+FFFD.
  EXPECT_EQ(cut_to_utf16_units("ab\xF0\x9F\x98\x80", 3), "ab\xEF\xBF\xBD");
  // Two letters and one pair make exactly four units, so nothing is cut. With a limit of two, the
  // cut falls before the pair and no replacement character appears.
  EXPECT_EQ(cut_to_utf16_units("ab\xF0\x9F\x98\x80", 4), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_to_utf16_units("ab\xF0\x9F\x98\x80", 2), "ab");
}

TEST(TextLimits, ExecutableName) {
  EXPECT_EQ(executable_name("/usr/bin/gedit"), "gedit");
  // A backslash separates folders too, so Windows paths work on this platform.
  EXPECT_EQ(executable_name("C:\\Apps\\Viewer.exe"), "Viewer.exe");
  EXPECT_EQ(executable_name("plain"), "plain");
  // The limit applies to the whole path: the slash and 258 letters make 259 units and pass. One
  // letter more gives an empty name, not a shortened one.
  EXPECT_EQ(executable_name("/" + std::string(258, 'a')), std::string(258, 'a'));
  EXPECT_EQ(executable_name("/" + std::string(259, 'a')), "") << "longer than the 259 units a path may have";
}

TEST(ListMonitorsX11, TestEnvironmentMonitors) {
  QOR_REQUIRE_X_TEST_ENV();
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().to_string();
  ASSERT_FALSE(monitors->empty());
  EXPECT_TRUE(monitors->front().primary);
  EXPECT_EQ(std::count_if(monitors->begin(), monitors->end(), [](const auto& m) { return m.primary; }), 1);
  auto find = [&](const char* name) -> std::optional<core::MonitorInfo> {
    for (const auto& m : *monitors) {
      if (m.device_name == name) return m;
    }
    return std::nullopt;
  };
  // The environment is expected to offer two monitors side by side, each 960 by 1080, with RIGHT
  // starting where LEFT ends.
  const auto left = find("LEFT");
  const auto right = find("RIGHT");
  ASSERT_TRUE(left && right);
  EXPECT_EQ(left->rect, (core::Rect{0, 0, 960, 1080}));
  EXPECT_EQ(right->rect, (core::Rect{960, 0, 960, 1080}));
  EXPECT_EQ(left->adapter_luid, *default_adapter_luid());
}

// A private server the tests fill with monitors and windows of their own.
class X11Enumerate : public testing_x11::PrivateXTest {
 protected:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  void add_monitor(const char* name, int x, int y, int w, int h, bool primary) {
    testing_x11::add_monitor(dpy_, name, x, y, w, h, primary);
  }

  // A null title leaves the window without a name, and map set to false leaves it unmapped. The
  // override-redirect flag is set at creation, so it already holds when the window is mapped.
  Window window(const char* title, bool map = true, bool override_redirect = false) {
    XSetWindowAttributes a{};
    a.override_redirect = override_redirect;
    const Window w = XCreateWindow(dpy_, root_, 10, 10, 120, 80, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect, &a);
    if (title) XStoreName(dpy_, w, title);
    if (map) XMapWindow(dpy_, w);
    return w;
  }

  void set_atom_property(Window w, const char* name, const char* value) {
    // For properties of format 32 Xlib reads an array of long, even where long has 64 bits. An
    // Atom has that width, so its address can be passed as it is.
    const Atom v = atom(value);
    XChangeProperty(dpy_, w, atom(name), XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&v), 1);
  }
};

TEST_F(X11Enumerate, MonitorsComeInOrderWithTheirRectanglesAndPrimary) {
  // Added out of order on purpose. QOR_MAIN leads as primary; the others share the left edge 0 and
  // follow by top edge: screen at 0, QOR_TOP at 10, QOR_LOW at 540.
  add_monitor("QOR_LOW", 0, 540, 960, 540, false);
  add_monitor("QOR_MAIN", 960, 540, 960, 540, true);
  add_monitor("QOR_TOP", 0, 10, 960, 530, false);
  XSync(dpy_, False);
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().to_string();
  // The server's own monitor for its one output stays, at 0, 0.
  ASSERT_EQ(names(*monitors), (std::vector<std::string>{"QOR_MAIN", "screen", "QOR_TOP", "QOR_LOW"}));
  const auto& main = (*monitors)[0];
  EXPECT_EQ(main.rect, (core::Rect{960, 540, 960, 540}));
  EXPECT_TRUE(main.primary);
  // The handle of a monitor is the atom of its name, which is also what adapter_luid_for_monitor
  // takes below.
  EXPECT_EQ(main.platform_handle, atom("QOR_MAIN"));
  EXPECT_EQ((*monitors)[2].rect, (core::Rect{0, 10, 960, 530}));
  EXPECT_EQ((*monitors)[3].rect, (core::Rect{0, 540, 960, 540}));
  for (std::size_t i = 1; i < monitors->size(); ++i) EXPECT_FALSE((*monitors)[i].primary);

  EXPECT_EQ(adapter_luid_for_monitor(main.platform_handle), default_adapter_luid());
  // A valid atom that names no monitor, so the lookup has to fail because nothing matches and not
  // because the atom is bad.
  const Atom stranger = atom("QOR_NOT_A_MONITOR");
  auto none = adapter_luid_for_monitor(stranger);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), core::ErrorKind::SourceNotFound);
  EXPECT_EQ(none.error().detail(), fmt::format("RandR 螢幕 0x{:x} 不屬於任何繪圖 adapter", stranger));
}

TEST_F(X11Enumerate, WindowsAreFilteredAndOrdered) {
  // The only window given a process id. The others have an empty process name, so this one sorts
  // behind them whatever its title.
  const Window self = window("zz mine");
  const long pid = getpid();
  XChangeProperty(dpy_, self, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // The first string is the instance name and the second the class; class_name must report the
  // second.
  XClassHint hint{const_cast<char*>("qortest"), const_cast<char*>("QorTest")};
  XSetClassHint(dpy_, self, &hint);

  window("b plain");
  window("B plain");
  // A dialog is listed and a utility window is not, although both are mapped and titled.
  set_atom_property(window("a dialog"), "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG");
  set_atom_property(window("a tool"), "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY");
  // None of the next four windows may appear in the list: one bypasses the window manager, one is
  // unmapped with no WM_STATE, one has no title and one is InputOnly.
  window("a popup", true, true);
  window("a hidden", false);
  window(nullptr);
  XCreateWindow(dpy_, root_, 0, 0, 50, 50, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
  // Also unmapped, but its WM_STATE says iconic, so it is listed and counts as minimized, unlike
  // the hidden window above.
  const Window iconic = window("c iconic", false);
  const long state[2] = {3, 0};  // IconicState, no icon window
  XChangeProperty(dpy_, iconic, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(state), 2);
  // This one stays mapped; the state atom alone makes it count as minimized.
  const Window hidden_flag = window("d hidden flag");
  set_atom_property(hidden_flag, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN");
  // Carries both kinds of title. The UTF-8 one must win, so the plain name never shows up in the
  // list.
  const Window utf8 = window("latin fallback");
  const std::string title = "標題 ünïcode";
  XChangeProperty(dpy_, utf8, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XSync(dpy_, False);

  auto windows = list_windows();
  ASSERT_TRUE(windows.has_value()) << windows.error().to_string();
  std::vector<std::string> titles;
  for (const auto& w : *windows) titles.push_back(w.title);
  // No process first (byte order of titles), then this test program's window.
  EXPECT_EQ(titles, (std::vector<std::string>{"B plain", "a dialog", "b plain", "c iconic", "d hidden flag", title,
                                              "zz mine"}));

  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  const auto& mine = windows->back();
  EXPECT_EQ(mine.platform_handle, self);
  EXPECT_EQ(mine.process_name, exe);
  EXPECT_EQ(mine.class_name, "QorTest");
  EXPECT_EQ(mine.width, 120u);
  EXPECT_EQ(mine.height, 80u);
  EXPECT_FALSE(mine.minimized);
  for (const auto& w : *windows) {
    EXPECT_EQ(w.minimized, w.title == "c iconic" || w.title == "d hidden flag") << w.title;
  }

  EXPECT_EQ(x11_enumerate::class_name(self), "QorTest");
  EXPECT_EQ(x11_enumerate::process_name(self), exe);
  // The id is now stale. Xlib's default error handler ends the program on a BadWindow error, so
  // both lookups must cope with it and give an empty string.
  XDestroyWindow(dpy_, self);
  XSync(dpy_, False);
  EXPECT_EQ(x11_enumerate::class_name(self), "");
  EXPECT_EQ(x11_enumerate::process_name(self), "");
}

}  // namespace
}  // namespace qor::capture::enumerate
