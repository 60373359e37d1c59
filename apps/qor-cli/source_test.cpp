/*
 * Checks the source selection on hand-made window and monitor lists: which entry wins, which list
 * is read, and what each failure says. Fixture supplies the lists and counts the reads, so a test
 * can also prove that an enumeration was not made. The CapturePlatform tests pass the session kind
 * in by hand and go through the wording of the sharing dialog's failures.
 */
#include "qor-cli/source.hpp"

#include <gtest/gtest.h>

namespace qor::cli {
namespace {

using core::EngineError;
using core::MonitorInfo;
using core::WindowInfo;

WindowInfo window(std::string title, std::string process, std::uint64_t id, bool minimized = false) {
  // The height depends on the id, so windows with different ids differ in size: id 3 is 800x603,
  // id 5 is 800x605. A result that paired one window with another's size would show.
  return WindowInfo{std::move(title), "Class", std::move(process), id, 800, 600 + static_cast<std::uint32_t>(id),
                    minimized};
}

MonitorInfo monitor(std::string name, std::int32_t x, std::uint32_t w, std::uint32_t h, bool primary) {
  // The y position is fixed at 0; tests place monitors side by side through `x` alone.
  return MonitorInfo{std::move(name), 0, core::Rect{x, 0, w, h}, core::Luid{1, 0}, primary};
}

// Lists that count how often they are read.
struct Fixture {
  core::Result<std::vector<WindowInfo>> windows = std::vector<WindowInfo>{};
  core::Result<std::vector<MonitorInfo>> monitors = std::vector<MonitorInfo>{};
  int window_reads = 0;
  int monitor_reads = 0;

  SourceLists lists() {
    // The lambdas hold `this`, so the returned lists must not outlive the fixture. They copy the
    // fields when called, not when lists() runs.
    return SourceLists{[this] { ++window_reads; return windows; },
                       [this] { ++monitor_reads; return monitors; }};
  }
};

TEST(ResolveSource, TestPatternNeedsNoEnumeration) {
  Fixture f;
  // A window with the requested title exists, which shows that the test pattern wins over a match
  // and not merely over an empty list.
  f.windows = std::vector{window("Editor", "a", 1)};
  const auto r = resolve_source(std::string("Editor"), true, f.lists());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, (core::CaptureTarget{core::TestPatternTarget{1280, 720}}));
  EXPECT_EQ(r->size, (core::Size{1280, 720}));
  EXPECT_EQ(f.window_reads + f.monitor_reads, 0);
}

TEST(ResolveSource, WindowByExactTitleThenSubstring) {
  // Id 1 contains "notes" ahead of the exact titles 3 and 5, so a search for "notes" must pass
  // over 1 and then stop at 3. Id 4 is the untitled window that the empty text matches exactly.
  const std::vector<WindowInfo> list = {
      window("notes - Editor", "a", 1), window("Notes", "b", 2, true), window("notes", "c", 3),
      window("", "d", 4), window("notes", "e", 5),
  };
  struct Case {
    const char* text;
    std::vector<WindowInfo> windows;
    std::uint64_t expected;  // 0 = not found
  };
  const Case cases[] = {
      {"notes", list, 3},             // the exact title wins over an earlier substring match
      {"Note", list, 2},              // case-sensitive: only "Notes" contains it; minimized is no obstacle
      {"Editor", list, 1},
      {"NOTES", list, 0},
      {"", list, 4},                  // the empty title is an exact match
      {"", {list[0], list[1]}, 1},    // else every title contains the empty text
      {"x", {}, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.windows = c.windows;
    const auto r = resolve_source(std::string(c.text), false, f.lists());
    EXPECT_EQ(f.monitor_reads, 0);
    // The windows' ids start at 1, which leaves 0 free to mean that nothing is found.
    if (c.expected == 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), fmt::format("找不到標題含「{}」的視窗", c.text));
      EXPECT_TRUE(r.error().causes().empty());
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    const auto& w = std::get<WindowInfo>(r->target);
    EXPECT_EQ(w.platform_handle, c.expected) << c.text;
    // The size must come from the chosen window itself, hence the comparison with its own fields.
    EXPECT_EQ(r->size, (core::Size{w.width, w.height}));
  }
}

TEST(ResolveSource, MainMonitorChoice) {
  struct Case {
    const char* name;
    std::vector<MonitorInfo> monitors;
    const char* expected;
  };
  const Case cases[] = {
      {"primary beats a larger one", {monitor("P", 0, 1280, 720, true), monitor("BIG", 1280, 3840, 2160, false)}, "P"},
      {"primary later in the list", {monitor("BIG", 0, 3840, 2160, false), monitor("P", 3840, 800, 600, true)}, "P"},
      {"largest without primary", {monitor("A", 0, 1920, 1080, false), monitor("B", 1920, 2560, 1440, false),
                                   monitor("C", 4480, 1280, 1024, false)}, "B"},
      {"tie goes to the later one", {monitor("L", 0, 960, 1080, false), monitor("R", 960, 960, 1080, false)}, "R"},
      {"area in 64 bits", {monitor("HUGE", 0, 70000, 70000, false), monitor("S", 70000, 1920, 1080, false)}, "HUGE"},
      {"single", {monitor("ONLY", 0, 640, 480, false)}, "ONLY"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.monitors = c.monitors;
    const auto r = resolve_source(std::nullopt, false, f.lists());
    ASSERT_TRUE(r) << c.name;
    const auto& m = std::get<MonitorInfo>(r->target);
    EXPECT_EQ(m.device_name, c.expected) << c.name;
    EXPECT_EQ(r->size, (core::Size{m.rect.width, m.rect.height})) << c.name;
    // Without a title the window list must stay unread, so a failing window enumeration cannot
    // break a screen recording.
    EXPECT_EQ(f.window_reads, 0);
  }
}

TEST(ResolveSource, Failures) {
  // The default lists are successful but empty, so this is the case of no monitor at all; the
  // failed enumerations follow below.
  Fixture empty;
  const auto none = resolve_source(std::nullopt, false, empty.lists());
  ASSERT_FALSE(none);
  EXPECT_EQ(render_report(none.error()), "Error: 沒有可用的螢幕\n");

  Fixture broken;
  // Both lists fail with different errors, so each result also shows which of the two was asked.
  broken.monitors = core::fail(EngineError::other("RandR 不可用"));
  broken.windows = core::fail(EngineError::io("connection lost"));
  const auto monitors = resolve_source(std::nullopt, false, broken.lists());
  ASSERT_FALSE(monitors);
  EXPECT_EQ(render_report(monitors.error()), "Error: 列舉螢幕失敗\n\nCaused by:\n    RandR 不可用\n");
  const auto windows = resolve_source(std::string("x"), false, broken.lists());
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().message(), "列舉視窗失敗");
  // The I/O error adds two causes, its own text and the text it wraps, where the `other` error
  // above adds a single one.
  EXPECT_EQ(windows.error().causes(), (std::vector<std::string>{"I/O 失敗: connection lost", "connection lost"}));
}

TEST(CapturePlatform, TheSessionDecidesUnlessTheUserNamesOne) {
  struct Case {
    CaptureArg capture;
    bool wayland;
    capture::capture_platform::Platform expected;
  };
  using capture::capture_platform::Choice;
  using capture::capture_platform::Platform;
  // Only Auto follows the session; Portal is kept outside Wayland and X11 is kept inside it.
  const Case cases[] = {
      {CaptureArg::Auto, true, Platform::Portal}, {CaptureArg::Auto, false, Platform::X11},
      {CaptureArg::X11, true, Platform::X11},     {CaptureArg::Portal, false, Platform::Portal},
      {CaptureArg::Portal, true, Platform::Portal},
  };
  for (const auto& c : cases) {
    int made = 0;
    SourceAccess access;
    // Passing the case's `wayland` to make() replaces the detection of the real session. The other
    // fields stay empty because platform_for uses only this one.
    access.platform = [&](Choice choice) {
      ++made;
      return capture::platform::make(choice, c.wayland);
    };
    const auto platform = platform_for(c.capture, access);
    EXPECT_EQ(platform->kind(), c.expected) << static_cast<int>(c.capture) << " " << c.wayland;
    // The desktop's kind is reported apart from the platform chosen: Portal with `wayland` false
    // still says that this is no Wayland desktop.
    EXPECT_EQ(platform->wayland_desktop(), c.wayland);
    EXPECT_EQ(made, 1);
  }
}

TEST(CapturePlatform, EveryDialogFailureSaysWhatHappened) {
  using capture::portal_screencast::Failure;
  struct Case {
    Failure failure;
    std::vector<std::string> words;  // each must appear in the message
  };
  const Case cases[] = {
      {Failure::Cancelled, {"已取消", "分享對話框"}},
      {Failure::Refused, {"拒絕"}},
      {Failure::NoPortal,
       {"xdg-desktop-portal", "xdg-desktop-portal-gnome", "xdg-desktop-portal-kde", "xdg-desktop-portal-wlr"}},
      {Failure::NoPipeWire, {"PipeWire", "wireplumber"}},
      {Failure::Other, {"螢幕分享失敗"}},
  };
  for (const auto& c : cases) {
    const auto e = portal_failure({c.failure, EngineError::other("portal said no")});
    for (const auto& w : c.words) EXPECT_NE(e.message().find(w), std::string::npos) << e.message() << " / " << w;
    // The desktop's own words follow as the cause.
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"portal said no"}));
  }
}

}  // namespace
}  // namespace qor::cli
