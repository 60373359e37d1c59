// What the capture must get right where the X server alone would mislead it: the pointer while another
// client holds it or after a request moved it, changes the server never reports, the changed area of
// every frame, and a grab that waits for a buffer.
#include "qor-capture/x11/x11_capture.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor-core/clock.hpp"

// Xlib last: its macros clash with other headers.
#include "qor-capture/x11/x11_capture_fixture.hpp"

namespace qor::capture::x11_capture {
namespace {

using namespace std::chrono_literals;
using source::CapturedFrame;
using testing_x11::bgr;
using testing_x11::cpu_device;
using testing_x11::options;
using testing_x11::pixel;
using X11CaptureFaults = testing_x11::CaptureTest;

constexpr unsigned long kGrey = 0x808080;

bool inside(const std::optional<std::vector<core::Rect>>& dirty, std::int64_t x, std::int64_t y) {
  if (!dirty) return true;
  for (const auto& r : *dirty) {
    if (x >= r.x && y >= r.y && x < std::int64_t{r.x} + r.width && y < std::int64_t{r.y} + r.height) return true;
  }
  return false;
}

// Pixels within `radius` of (x, y) that are not grey: the cursor drawn there.
int cursor_pixels_near(const CapturedFrame& f, std::uint32_t x, std::uint32_t y, std::uint32_t radius = 12) {
  int n = 0;
  for (std::uint32_t py = y > radius ? y - radius : 0; py < std::min(f.height, y + radius); ++py) {
    for (std::uint32_t px = x > radius ? x - radius : 0; px < std::min(f.width, x + radius); ++px) {
      n += pixel(f, px, py) != bgr(kGrey);
    }
  }
  return n;
}

// Frames until one satisfies `done`, or nothing after `limit`. Every frame is checked against the one
// before it on the way: no pixel may change outside the frame's changed area.
template <class Done>
std::optional<CapturedFrame> frame_where(X11CaptureSource& s, CapturedFrame& previous, Done done,
                                         std::chrono::seconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto f = s.next_frame(200ms);
    if (!f) {
      ADD_FAILURE() << f.error().to_string();
      return std::nullopt;
    }
    if (!*f) continue;
    CapturedFrame frame = std::move(**f);
    if (previous.texture.bytes && frame.width == previous.width && frame.height == previous.height) {
      for (std::uint32_t y = 0; y < frame.height; ++y) {
        for (std::uint32_t x = 0; x < frame.width; ++x) {
          if (pixel(frame, x, y) != pixel(previous, x, y) && !inside(frame.dirty, x, y)) {
            ADD_FAILURE() << "pixel " << x << "," << y << " changed outside the changed area";
            return std::nullopt;
          }
        }
      }
    }
    previous = frame;
    if (done(frame)) return frame;
  }
  return std::nullopt;
}

enum class Mover { DeviceWhileAnotherClientGrabs, WarpRequest };

class PointerMoves : public X11CaptureFaults, public testing::WithParamInterface<Mover> {};

// The recorded cursor follows the pointer while an open menu or a drag holds it, and when another
// program moves it with a request (xdotool mousemove), which moves no device.
TEST_P(PointerMoves, TheRecordedCursorFollowsThePointer) {
  const auto area = add_monitor("QOR_POINTER", {0, 0, 400, 300});
  fill_root(0, 0, 400, 300, kGrey);
  XWarpPointer(dpy_, 0, root_, 0, 0, 0, 0, 50, 50);
  XSync(dpy_, False);
  Display* holder = XOpenDisplay(nullptr);
  ASSERT_NE(holder, nullptr);
  if (GetParam() == Mover::DeviceWhileAnotherClientGrabs) {
    ASSERT_EQ(XGrabPointer(holder, DefaultRootWindow(holder), False, PointerMotionMask, GrabModeAsync, GrabModeAsync,
                           None, None, CurrentTime),
              GrabSuccess);
    XSync(holder, False);
  }
  auto o = options(true);
  o.buffers = 3;
  auto source = X11CaptureSource::for_monitor(cpu_device(), area, o);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  CapturedFrame previous = take(*source);
  ASSERT_GT(cursor_pixels_near(previous, 50, 50), 0);

  const std::pair<int, int> places[] = {{300, 200}, {120, 250}, {350, 60}};
  for (const auto& [x, y] : places) {
    if (GetParam() == Mover::DeviceWhileAnotherClientGrabs) {
      XTestFakeMotionEvent(dpy_, 0, x, y, 0);
    } else {
      XWarpPointer(dpy_, 0, root_, 0, 0, 0, 0, x, y);
    }
    XSync(dpy_, False);
    const auto there = frame_where(*source, previous, [&](const CapturedFrame& f) {
      return cursor_pixels_near(f, x, y) > 0 && cursor_pixels_near(f, 50, 50) == 0;
    });
    ASSERT_TRUE(there.has_value()) << "the recorded cursor did not come to " << x << "," << y;
  }
  XCloseDisplay(holder);
}

INSTANTIATE_TEST_SUITE_P(X11CaptureFaults, PointerMoves,
                         testing::Values(Mover::DeviceWhileAnotherClientGrabs, Mover::WarpRequest),
                         [](const testing::TestParamInfo<Mover>& i) {
                           return i.param == Mover::WarpRequest ? "WarpRequest" : "DeviceWhileAnotherClientGrabs";
                         });

// Changes of every kind, each frame checked against the one before: whatever differs lies inside the
// frame's changed area, and two changes far apart are not reported as the box around both.
TEST_F(X11CaptureFaults, EveryChangedPixelLiesInsideTheChangedArea) {
  const auto area = add_monitor("QOR_CHANGES", {0, 0, 480, 360});
  fill_root(0, 0, 480, 360, kGrey);
  auto o = options(true);
  o.buffers = 3;
  auto source = X11CaptureSource::for_monitor(cpu_device(), area, o);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  CapturedFrame previous = take(*source);
  EXPECT_EQ(previous.dirty, std::nullopt) << "the first frame counts as wholly changed";

  fill_root(10, 10, 8, 8, 0xFF0000);
  fill_root(460, 340, 8, 8, 0x00FF00);
  const auto both = frame_where(*source, previous, [](const CapturedFrame& f) {
    return pixel(f, 10, 10) == bgr(0xFF0000) && pixel(f, 460, 340) == bgr(0x00FF00);
  });
  ASSERT_TRUE(both.has_value());
  ASSERT_TRUE(both->dirty.has_value());
  std::uint64_t covered = 0;
  for (const auto& r : *both->dirty) covered += std::uint64_t{r.width} * r.height;
  EXPECT_LT(covered, 480u * 360u / 10) << "two distant changes were reported as one large box";

  const Window w = make_window(200, 100, 60, 40, 0x0000FF, "mover");
  ASSERT_TRUE(frame_where(*source, previous, [](const CapturedFrame& f) { return pixel(f, 230, 120) == bgr(0x0000FF); }));
  XMoveWindow(dpy_, w, 300, 250);
  XSync(dpy_, False);
  ASSERT_TRUE(frame_where(*source, previous, [](const CapturedFrame& f) {
    return pixel(f, 330, 270) == bgr(0x0000FF) && pixel(f, 230, 120) != bgr(0x0000FF);
  }));
  XTestFakeMotionEvent(dpy_, 0, 100, 200, 0);
  XSync(dpy_, False);
  ASSERT_TRUE(frame_where(*source, previous, [](const CapturedFrame& f) { return cursor_pixels_near(f, 100, 200) > 0; }));
  XDestroyWindow(dpy_, w);
  XSync(dpy_, False);
  ASSERT_TRUE(frame_where(*source, previous, [](const CapturedFrame& f) { return pixel(f, 330, 270) != bgr(0x0000FF); }));
}

// A screen whose pixels change behind the server's back (here: Xvfb's framebuffer file written
// directly) reports no damage; the refresh band still finds the change within its cycle.
class UnreportedChanges : public testing_x11::CaptureTest {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qor-fb-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    fbdir_ = dir_.string();
    CaptureTest::SetUp();
  }
  void TearDown() override {
    CaptureTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // Writes a block of colour straight into the screen's memory.
  void write_behind_the_server(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
    const auto file = dir_ / "Xvfb_screen0";
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
    auto* base = static_cast<std::uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    ASSERT_NE(base, MAP_FAILED);
    // XWD header fields are 32-bit big-endian: its length, and further on the pitch and colour count.
    auto field = [&](int i) {
      const std::uint8_t* p = base + i * 4;
      return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    };
    const std::size_t pitch = field(12);
    std::uint8_t* pixels = base + field(0) + std::size_t{field(19)} * 12;
    for (std::uint32_t row = y; row < y + h; ++row) {
      auto* p = reinterpret_cast<std::uint32_t*>(pixels + row * pitch);
      for (std::uint32_t col = x; col < x + w; ++col) p[col] = rgb;
    }
    munmap(base, size);
  }

  std::filesystem::path dir_;
};

TEST_F(UnreportedChanges, TheRefreshBandFindsThemAndReportsThemChanged) {
  const auto area = add_monitor("QOR_BAND", {0, 0, 640, 480});
  fill_root(0, 0, 640, 480, kGrey);
  auto source = X11CaptureSource::for_monitor(cpu_device(), area, options(false));
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  CapturedFrame previous = take(*source);
  expect_quiet(*source, 100ms);

  const struct {
    std::uint32_t x, y;
  } blocks[] = {{300, 20}, {30, 400}, {600, 240}};
  for (const auto& b : blocks) {
    write_behind_the_server(b.x, b.y, 12, 6, 0xFF00FF);
    const auto found = frame_where(*source, previous, [&](const CapturedFrame& f) {
      return pixel(f, b.x, b.y) == bgr(0xFF00FF) && pixel(f, b.x + 11, b.y + 5) == bgr(0xFF00FF);
    });
    // On the way, every frame showed what it changed inside its changed area.
    ASSERT_TRUE(found.has_value()) << "a change at " << b.x << "," << b.y << " was never found";
  }
}

// A grab that waits for a buffer (every one held) goes on as soon as a frame is let go on another
// thread, not when its time limit runs out.
TEST_F(X11CaptureFaults, ALetGoFrameWakesTheGrabThatWaitsForABuffer) {
  const auto area = add_monitor("QOR_HELD", {0, 0, 320, 240});
  auto source = X11CaptureSource::for_monitor(cpu_device(), area, options(false));
  ASSERT_TRUE(source.has_value());
  std::optional<CapturedFrame> a = take(*source);
  fill_root(0, 0, 10, 10, 0xFF0000);
  CapturedFrame b = take(*source);
  fill_root(0, 0, 10, 10, 0x00FF00);

  std::atomic<bool> waiting{false};
  std::thread consumer([&] {
    while (!waiting) std::this_thread::yield();
    a.reset();
  });
  const auto began = std::chrono::steady_clock::now();
  waiting = true;
  auto f = source->next_frame(60s);
  const auto took = std::chrono::steady_clock::now() - began;
  consumer.join();
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ(pixel(**f, 0, 0), bgr(0x00FF00));
  EXPECT_LT(took, 30s) << "the grab waited for its time limit, not for the buffer";
}

}  // namespace
}  // namespace qor::capture::x11_capture
