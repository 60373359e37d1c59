/*
 * Checks the capture source against a private X server: each fixture test changes the screen
 * through its own connection, then pulls frames and compares pixels, sizes, change lists or error
 * kinds. The drawing helpers end with XSync, so the server has carried out a change before the
 * source is asked for the next frame. A source's first frame comes without any change, so tests
 * about later changes take that one first. CapturedFrame values keep their pool buffer while they
 * live, and options() gives two buffers, so how long a test holds its frames is part of what it
 * tests. The last two tests check plain arithmetic and need no server.
 */
#include "qor-capture/x11/x11_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "qor-capture/enumerate.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"

// Xlib last: its macros clash with other headers.
#include "qor-capture/x11/x11_capture_fixture.hpp"

namespace qor::capture::x11_capture {
namespace {

using namespace std::chrono_literals;
using source::CaptureOptions;
using source::CapturedFrame;
using testing_x11::bgr;
using testing_x11::options;
using testing_x11::pixel;
using X11Capture = testing_x11::CaptureTest;

TEST_F(X11Capture, MonitorFramesCarryTheScreenPixels) {
  const auto right = add_monitor("QOR_RIGHT", {960, 0, 960, 1080});
  auto o = options(false);
  // Four frames are alive at the end of this test. With the two buffers of options(), `first` and
  // `painted` would hold both and the third take would fail after its two seconds.
  o.buffers = 8;  // every frame stays held
  auto source = X11CaptureSource::for_monitor(testing_x11::cpu_device(), right, o);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  EXPECT_EQ(source->name(), "QOR_RIGHT (960x1080)");

  // The first frame comes without anything drawn.
  auto first = take(*source);
  EXPECT_EQ(first.width, 960u);
  EXPECT_EQ(first.height, 1080u);
  EXPECT_EQ(first.texture_width(), 960u);
  expect_quiet(*source, 100ms);

  // Four colours across the monitor's edges: the left one lies outside it.
  fill_root(900, 0, 60, 1080, 0x123456);
  fill_root(960, 0, 480, 540, 0xFF0000);
  fill_root(1440, 0, 480, 540, 0x00FF00);
  fill_root(960, 540, 960, 540, 0x0000FF);
  // The server has finished all four fills before this call, so a single frame must carry them
  // all.
  auto painted = take(*source);
  // Probes are in the monitor's coordinates, that is root x less 960. They sit on the corners of
  // the fills: 479,539 is root 1439,539, the last red pixel, and 480,0 is the first green one, so
  // an offset wrong by one pixel shows.
  const struct {
    std::uint32_t x, y;
    unsigned long rgb;
  } probes[] = {{0, 0, 0xFF0000},    {479, 539, 0xFF0000}, {480, 0, 0x00FF00},
                {959, 539, 0x00FF00}, {0, 540, 0x0000FF},   {959, 1079, 0x0000FF}};
  for (const auto& p : probes) EXPECT_EQ(pixel(painted, p.x, p.y), bgr(p.rgb)) << p.x << "," << p.y;

  // A change on the other monitor only still gives a frame, with an empty change list; one inside
  // gives its box in the monitor's coordinates. When the refresh band reads the change before its
  // damage arrives, the box is widened to the band's 16-row chunks, never sideways.
  fill_root(10, 10, 5, 5, 0xFFFFFF);
  // The damage report makes a frame due, but take_damage cuts the box 10..15 against the monitor's
  // 960..1920 and nothing is left to mark. The list is therefore present and empty, which is not
  // the same as nullopt, the value for a wholly changed picture.
  auto elsewhere = take(*source);
  EXPECT_EQ(elsewhere.dirty, std::vector<core::Rect>{});
  // Root 1060,50 is 100,50 on this monitor, so the change covers x 100 to 109 and y 50 to 69 of
  // the frame.
  fill_root(1060, 50, 10, 20, 0xFFFFFF);
  auto inside = take(*source);
  ASSERT_TRUE(inside.dirty.has_value());
  // The change may be reported as several rectangles, so the test asks that each changed pixel
  // lies in one of them instead of comparing the list with a single box.
  for (std::uint32_t y = 50; y < 70; ++y) {
    for (std::uint32_t x = 100; x < 110; ++x) {
      const bool covered = std::any_of(inside.dirty->begin(), inside.dirty->end(), [&](const core::Rect& r) {
        return x >= static_cast<std::uint32_t>(r.x) && x < r.x + r.width && y >= static_cast<std::uint32_t>(r.y) &&
               y < r.y + r.height;
      });
      ASSERT_TRUE(covered) << x << "," << y;
    }
  }
  // The other direction: no rectangle may claim much more than the change. The sides are exact,
  // while top and bottom may each reach 16 rows further, so rows 34 to 86 are the limit.
  for (const auto& r : *inside.dirty) {
    EXPECT_GE(r.x, 100);
    EXPECT_GE(r.y, 50 - 16);
    EXPECT_LE(r.x + static_cast<std::int64_t>(r.width), 110);
    EXPECT_LE(r.y + static_cast<std::int64_t>(r.height), 70 + 16);
  }
  EXPECT_EQ(pixel(inside, 100, 50), bgr(0xFFFFFF));
}

TEST_F(X11Capture, MonitorPartlyOffScreenIsBlackOutside) {
  // The screen is 1920x1080, so only the left 120 columns and the upper 80 rows of this 200x100
  // monitor lie on it.
  const auto hanging = add_monitor("QOR_HANGING", {1800, 1000, 200, 100});
  fill_root(1800, 1000, 120, 80, 0x00FF00);
  auto source = X11CaptureSource::for_monitor(testing_x11::cpu_device(), hanging, options(false));
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  auto f = take(*source);
  ASSERT_EQ(f.width, 200u);
  // 119,79 is the last pixel on the screen. The next probe is past the right edge only, the one
  // after it past both edges.
  EXPECT_EQ(pixel(f, 119, 79), bgr(0x00FF00));
  EXPECT_EQ(pixel(f, 150, 50), bgr(0x000000));
  EXPECT_EQ(pixel(f, 199, 99), bgr(0x000000));
}

TEST_F(X11Capture, WindowFramesShowTheWindowEvenWhenCovered) {
  const Window w = make_window(300, 200, 200, 150, 0xFF8000, "target");
  // The cover starts 50 pixels right of and below the target's corner and hides the rest of it. A
  // picture cut from the screen would be blue there, which the sampling below would catch.
  make_window(350, 250, 300, 300, 0x0000FF, "cover");
  auto source = X11CaptureSource::for_window(testing_x11::cpu_device(), window_info(w, "target", 200, 150), options(false));
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  EXPECT_EQ(source->name(), "target \u2014 ");
  auto f = take(*source);
  ASSERT_EQ(f.width, 200u);
  ASSERT_EQ(f.height, 150u);
  for (std::uint32_t y = 0; y < 150; y += 5) {
    for (std::uint32_t x = 0; x < 200; x += 5) ASSERT_EQ(pixel(f, x, y), bgr(0xFF8000)) << x << "," << y;
  }

  // The drawing goes to the target itself, in its own coordinates. Its place on the root is
  // 490,340, inside the cover, where a server that kept no contents for covered windows would drop
  // it.
  XSetForeground(dpy_, gc_, 0x00FF00);
  XFillRectangle(dpy_, w, gc_, 190, 140, 10, 10);  // under the cover
  XSync(dpy_, False);
  auto drawn = take(*source);
  EXPECT_EQ(pixel(drawn, 195, 145), bgr(0x00FF00));
  EXPECT_EQ(drawn.dirty, (std::vector{core::Rect{190, 140, 10, 10}}));
}

// What the recording places its pointer effects by: the monitor's corner, and a window's corner where the
// window is when asked (not where it was listed); both draw the cursor into the picture and see clicks.
TEST_F(X11Capture, SourcesOfferTheirPlaceOnTheScreen) {
  const auto right = add_monitor("QOR_OFFERS", {960, 0, 960, 1080});
  auto monitor = X11CaptureSource::for_monitor(testing_x11::cpu_device(), right, options(true));
  ASSERT_TRUE(monitor.has_value()) << monitor.error().to_string();
  const Window w = make_window(300, 200, 120, 90, 0xFF8000, "placed");
  auto window = X11CaptureSource::for_window(testing_x11::cpu_device(), window_info(w, "placed", 120, 90), options(true));
  ASSERT_TRUE(window.has_value()) << window.error().to_string();
  // The move comes after the source was opened with the old place, so an origin remembered from
  // the opening would give 300,200 and fail below.
  XMoveWindow(dpy_, w, 410, 220);
  XSync(dpy_, False);

  struct Case {
    const char* name;
    // A reference, so the table neither copies nor owns a source; both must outlive it.
    const X11CaptureSource& source;
    core::Point origin;
  };
  const Case cases[] = {{"monitor", *monitor, {960, 0}}, {"moved window", *window, {410, 220}}};
  for (const auto& c : cases) {
    const auto offers = c.source.offers();
    EXPECT_EQ(offers.origin, c.origin) << c.name;
    EXPECT_FALSE(offers.own_cursor) << c.name;
    EXPECT_FALSE(offers.sized_by_first_picture) << c.name;
    EXPECT_TRUE(offers.clicks) << c.name;
  }
}

// A grown window shows at its new size in the very next frame, never its old picture stretched or a part
// of it; while it grows step by step, the frames' sizes only grow.
TEST_F(X11Capture, GrowingWindowShowsEachNewSizeWhole) {
  const Window w = make_window(100, 100, 200, 150, 0x336699, "grow");
  auto source = X11CaptureSource::for_window(testing_x11::cpu_device(), window_info(w, "grow", 200, 150), options(false));
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  // Uses up the first frame, which comes in any case, and lets its buffer go at once. The next
  // frame is then the answer to the resize.
  take(*source);

  // Must be in place before the resize, because the pool logs its rebuilding during the take that
  // follows, and at debug level.
  log::install_memory(*log::Filter::parse("qor_capture::x11_capture=debug"));
  XResizeWindow(dpy_, w, 300, 200);
  XSync(dpy_, False);
  auto seen = take(*source);
  EXPECT_EQ(seen.width, 300u);
  EXPECT_EQ(seen.height, 200u);
  EXPECT_EQ(seen.texture_width(), 300u);
  EXPECT_EQ(seen.texture_height(), 200u);
  EXPECT_EQ(seen.dirty, std::nullopt) << "a new size counts as wholly changed";
  EXPECT_EQ(pixel(seen, 299, 199), bgr(0x336699));
  bool logged = false;
  for (const auto& line : log::take_memory_lines()) {
    logged |= line.find("來源尺寸變化，重建 frame pool") != std::string::npos &&
              line.find("from=200x150") != std::string::npos && line.find("to=300x200") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  std::uint32_t last_width = seen.width;
  // Step 1 asks for 310x205 and step 30 for 600x350, the size expected at the end.
  for (unsigned step = 1; step <= 30; ++step) {
    XResizeWindow(dpy_, w, 300 + step * 10, 200 + step * 5);
    XSync(dpy_, False);
    auto f = source->next_frame(std::chrono::milliseconds(50));
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    // A step may bring no frame within its 50 ms; the following steps and the check after the loop
    // still cover the final size.
    if (!*f) continue;
    const auto& frame = **f;
    ASSERT_EQ(frame.texture_width(), frame.width) << "step " << step;
    ASSERT_EQ(frame.texture_height(), frame.height) << "step " << step;
    ASSERT_GE(frame.width, last_width) << "the picture shrank while the window grew";
    last_width = frame.width;
    // The window is one plain colour, so a strip not yet painted or left black in a newly grown
    // part differs from it.
    for (std::uint32_t y = 0; y < frame.height; y += 7) {
      for (std::uint32_t x = 0; x < frame.width; x += 7) ASSERT_EQ(pixel(frame, x, y), bgr(0x336699)) << x << "," << y;
    }
  }
  // The last size comes whole once the window rests.
  CapturedFrame rest;
  // Keeps the newest frame until a wait of 300 ms brings none. Each assignment lets the frame
  // before it go, so a buffer stays free for the next grab.
  for (auto f = source->next_frame(1s); f && *f; f = source->next_frame(300ms)) rest = std::move(**f);
  if (rest.width == 0) rest = {};
  // If no picture came here, the final size was already delivered during the steps, and then
  // last_width must have reached 600.
  if (rest.texture.bytes) {
    EXPECT_EQ(rest.width, 600u);
    EXPECT_EQ(rest.height, 350u);
  } else {
    EXPECT_EQ(last_width, 600u);
  }
}

TEST_F(X11Capture, DestroyedWindowIsClosedOnEveryLaterCall) {
  const Window w = make_window(10, 10, 64, 64, 0xFFFFFF, "short-lived");
  auto source = X11CaptureSource::for_window(testing_x11::cpu_device(), window_info(w, "short-lived", 64, 64), options(true));
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  take(*source);
  XDestroyWindow(dpy_, w);
  XSync(dpy_, False);
  // Closed is a lasting state: later calls must repeat the error, not fall back to an empty result
  // that a caller would take for a quiet screen.
  for (int i = 0; i < 3; ++i) {
    auto f = source->next_frame(500ms);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), core::ErrorKind::Closed);
  }

  // Opening on a window that is already gone is a failed platform call, unlike Closed, which tells
  // of a source that had been running.
  auto gone = X11CaptureSource::for_window(testing_x11::cpu_device(), window_info(w, "short-lived", 64, 64), options(false));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), core::ErrorKind::Platform);
}

TEST_F(X11Capture, RemovedMonitorIsClosed) {
  const auto extra = add_monitor("QOR_EXTRA", {0, 0, 640, 480});
  auto source = X11CaptureSource::for_monitor(testing_x11::cpu_device(), extra, options(false));
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  take(*source);
  XRRDeleteMonitor(dpy_, root_, extra.platform_handle);
  XSync(dpy_, False);
  // Drawing in the old area makes a frame due, so frames may still arrive before the removal is
  // noticed; the loop below accepts them.
  fill_root(0, 0, 10, 10, 0xFF0000);
  // Nothing announces a removed monitor: it is noticed within a fraction of a second.
  const auto until = core::clock::counter_now() + 2'000'000'000;
  // Both a frame and an empty result count as a value here, so the loop ends on the first error or
  // after 2,000,000,000 ns, two seconds.
  auto f = source->next_frame(100ms);
  while (f.has_value() && core::clock::counter_now() < until) f = source->next_frame(100ms);
  ASSERT_FALSE(f.has_value()) << "the removed monitor was not noticed";
  EXPECT_EQ(f.error().kind(), core::ErrorKind::Closed);
  EXPECT_EQ(source->next_frame(100ms).error().kind(), core::ErrorKind::Closed);

  // The same description, now out of date: opening must find that the monitor no longer exists and
  // say so with its own error kind.
  auto missing = X11CaptureSource::for_monitor(testing_x11::cpu_device(), extra, options(false));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), core::ErrorKind::SourceNotFound);
  EXPECT_EQ(missing.error().detail(),
            "無法擷取螢幕 QOR_EXTRA：系統 API 失敗: RandR monitor not found (0x00000000)。"
            "若目前是遠端桌面或虛擬顯示器工作階段，請確認顯示器仍連接，或改用視窗擷取");
}

TEST_F(X11Capture, LostServerIsClosedAndTheProcessLivesOn) {
  const auto whole = add_monitor("QOR_WHOLE", {0, 0, 1920, 1080});
  auto source = X11CaptureSource::for_monitor(testing_x11::cpu_device(), whole, options(true));
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  take(*source);
  // The test's own connection has to close before the server dies, since Xlib ends the process by
  // default when a connection in use is lost. The GC goes first because it needs the display, and
  // the null dpy_ keeps TearDown from freeing it again.
  XFreeGC(dpy_, gc_);
  XCloseDisplay(dpy_);
  dpy_ = nullptr;
  server_->kill_now();
  for (int i = 0; i < 2; ++i) {
    auto f = source->next_frame(200ms);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), core::ErrorKind::Closed);
  }
  // Stopping must work without a server: Grabber::release drops the buffers, then returns before
  // sending any request on a lost connection.
  source->stop();
}

TEST_F(X11Capture, CursorIsDrawnOnlyWhenAskedAndItsMotionGivesFrames) {
  const auto area = add_monitor("QOR_AREA", {0, 0, 400, 300});
  fill_root(0, 0, 400, 300, 0x808080);
  // SetUp parked the pointer at 1900,1060, outside this area; here it must be inside, or a missing
  // cursor would prove nothing.
  XWarpPointer(dpy_, 0, root_, 0, 0, 0, 0, 200, 150);
  XSync(dpy_, False);

  // Counts the pixels that are not the grey background: zero means that no part of a cursor was
  // drawn.
  auto differing = [](const CapturedFrame& f) {
    int n = 0;
    for (std::uint32_t y = 0; y < f.height; ++y) {
      for (std::uint32_t x = 0; x < f.width; ++x) n += pixel(f, x, y) != bgr(0x808080);
    }
    return n;
  };
  {
    auto plain = X11CaptureSource::for_monitor(testing_x11::cpu_device(), area, options(false));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(differing(take(*plain)), 0);
    // XTest moves the pointer as a device would, which sends raw motion. XWarpPointer does not,
    // and is noticed only when the pointer's place is looked at.
    XTestFakeMotionEvent(dpy_, 0, 100, 100, 0);
    XSync(dpy_, False);
    expect_quiet(*plain, 200ms);
  }
  auto with_cursor = X11CaptureSource::for_monitor(testing_x11::cpu_device(), area, options(true));
  ASSERT_TRUE(with_cursor.has_value());
  EXPECT_GT(differing(take(*with_cursor)), 0);
  // A cursor drawn into the frame must not pass for a change of the screen: draw_cursor keeps the
  // pixels beneath it so that later comparisons use those.
  expect_quiet(*with_cursor, 100ms);
  XTestFakeMotionEvent(dpy_, 0, 150, 120, 0);
  XSync(dpy_, False);
  auto moved = with_cursor->next_frame(1s);
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(moved->has_value()) << "pointer motion gave no frame";
}

TEST_F(X11Capture, MinimumIntervalSpacesFramesAndHeldBuffersAreNeverRewritten) {
  const auto area = add_monitor("QOR_PACED", {0, 0, 320, 240});
  auto o = options(false);
  o.min_update_interval = 300ms;
  auto source = X11CaptureSource::for_monitor(testing_x11::cpu_device(), area, o);
  ASSERT_TRUE(source.has_value());
  fill_root(0, 0, 10, 10, 0x0000FF);
  auto first = take(*source);
  fill_root(0, 0, 10, 10, 0xFF0000);
  auto second = take(*source);
  // The frames' own times: the test's clock readings would also count how late a busy machine ran the test.
  EXPECT_GE(second.time - first.time, 3'000'000) << "frame came before the interval ended";

  // Both buffers of the pool are held: a change gives no frame until one is let go.
  fill_root(0, 0, 10, 10, 0x00FF00);
  // The wait is longer than the 300 ms interval, so pacing cannot explain the missing frame; only
  // the held buffers can.
  auto held = source->next_frame(500ms);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->has_value());
  EXPECT_EQ(pixel(first, 0, 0), bgr(0x0000FF)) << "a held frame was overwritten";
  EXPECT_EQ(pixel(second, 0, 0), bgr(0xFF0000));
  // Nothing is drawn after this. The green change stayed due while no buffer was free, so letting
  // one go is enough to bring its frame.
  first = {};
  auto freed = take(*source);
  EXPECT_EQ(pixel(freed, 0, 0), bgr(0x00FF00));
  EXPECT_EQ(pixel(second, 0, 0), bgr(0xFF0000)) << "a held frame was overwritten";
}

TEST_F(X11Capture, EveryBufferCatchesUpWithChangesMadeWhileItWasHeld) {
  const auto area = add_monitor("QOR_RING", {0, 0, 300, 100});
  fill_root(0, 0, 300, 100, 0x000000);
  auto source = X11CaptureSource::for_monitor(testing_x11::cpu_device(), area, options(false));
  ASSERT_TRUE(source.has_value());
  auto a = take(*source);
  fill_root(0, 0, 100, 100, 0xFF0000);
  auto b = take(*source);
  EXPECT_EQ(pixel(b, 50, 50), bgr(0xFF0000));
  // With `a` still held, this frees the one buffer that the next frame can use.
  b = {};
  fill_root(100, 0, 100, 100, 0x00FF00);
  auto c = take(*source);  // the buffer of b again
  a = {};
  fill_root(200, 0, 100, 100, 0x0000FF);
  auto d = take(*source);  // the buffer of a, last written before any of the three changes
  // note_change marks a change as stale in the other buffers too, held or not. The marks gathered
  // while `a` was held make its buffer read them all before it becomes `d`.
  for (const auto* f : {&c, &d}) {
    EXPECT_EQ(pixel(*f, 50, 50), bgr(0xFF0000));
    EXPECT_EQ(pixel(*f, 150, 50), bgr(0x00FF00));
  }
  // Blue was drawn after `c` was handed out, and `c` is still held, so it must keep the black it
  // was grabbed with.
  EXPECT_EQ(pixel(c, 250, 50), bgr(0x000000));
  EXPECT_EQ(pixel(d, 250, 50), bgr(0x0000FF));
}

// A frame's pixels live in memory the server writes into: a frame still held keeps them after its source
// (and the server's hold on that memory) is gone.
TEST_F(X11Capture, AFrameHeldPastItsSourceKeepsItsPixels) {
  const auto area = add_monitor("QOR_KEEP", {0, 0, 320, 240});
  fill_root(0, 0, 320, 240, 0x00FF00);
  // Declared outside the block so that the frame outlives the source, which is destroyed at the
  // closing brace.
  std::optional<CapturedFrame> kept;
  {
    auto source = X11CaptureSource::for_monitor(testing_x11::cpu_device(), area, options(false));
    ASSERT_TRUE(source.has_value()) << source.error().to_string();
    kept = take(*source);
  }
  fill_root(0, 0, 320, 240, 0xFF0000);
  // A second source grabs the same area into buffers of its own. It proves that the screen really
  // turned red, and gives reused memory a chance to show up in the kept frame.
  auto again = X11CaptureSource::for_monitor(testing_x11::cpu_device(), area, options(false));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(pixel(take(*again), 160, 120), bgr(0xFF0000));
  for (std::uint32_t y = 0; y < 240; y += 13) {
    for (std::uint32_t x = 0; x < 320; x += 13) ASSERT_EQ(pixel(*kept, x, y), bgr(0x00FF00)) << x << "," << y;
  }
}

TEST_F(X11Capture, StopLogsOnceAndEndsTheSource) {
  auto source = X11CaptureSource::for_monitor(testing_x11::cpu_device(), add_monitor("QOR_STOP", {0, 0, 64, 64}), options(false));
  ASSERT_TRUE(source.has_value());
  // Installed after the opening, because the start message is also logged at info and would make
  // two lines.
  log::install_memory(*log::Filter::parse("qor_capture::x11_capture=info"));
  source->stop();
  // The second call finds the capture no longer running and returns before the log line.
  source->stop();
  const auto lines = log::take_memory_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("X11 擷取已停止 source=QOR_STOP (64x64)"), std::string::npos) << lines[0];
  EXPECT_EQ(source->next_frame(0ms).error().kind(), core::ErrorKind::Closed);
}

TEST(X11CaptureOptions, IntervalInHundredNanoseconds) {
  // The division by 100 drops the remainder: 16,666,667 ns becomes 166,666 units. Grabber::set_up
  // multiplies it back to 16,666,600 ns, so pacing is never longer than asked. A negative interval
  // becomes zero, which means no pacing.
  EXPECT_EQ(interval_100ns(std::chrono::nanoseconds(16'666'667)), 166'666);
  EXPECT_EQ(interval_100ns(std::chrono::nanoseconds(1'000'000'050)), 10'000'000);
  EXPECT_EQ(interval_100ns(std::chrono::nanoseconds(-5)), 0);
}

TEST(X11CaptureDirty, BoundsOfChangedRectangles) {
  const std::vector<core::Rect> two = {{10, 10, 5, 5}, {100, 0, 10, 20}};
  // Left is min(10, 100) = 10 and top min(10, 0) = 0; right is max(15, 110) = 110 and bottom
  // max(15, 20) = 20, which gives a width of 100 and a height of 20.
  EXPECT_EQ(dirty_bounds(two), (core::Rect{10, 0, 100, 20}));
  // With no rectangles there are no edges to take, and the result is the zero rectangle.
  EXPECT_EQ(dirty_bounds({}), (core::Rect{0, 0, 0, 0}));
}

}  // namespace
}  // namespace qor::capture::x11_capture
