// Scenes of known content recorded through the whole recorder: every decoded frame must show a state the
// screen really had, in the order it had them, and the last frame must show the screen as it ended. A
// frame that mixes two moments, a part left stale, a stretched or late picture, or a frozen cursor shows
// a state the screen never had.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qor-capture/enumerate.hpp"
#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-record/recorder.hpp"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace qor::record {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kColumns = 4;
constexpr int kRows = 2;
constexpr int kBands = kColumns * kRows;
constexpr int kWindowGrey = 250;
// Luma may differ this much from what was on screen (the codec's loss on flat areas); two greys a state
// change tells apart differ by far more.
constexpr int kTolerance = 8;
// Samples lie this far from any edge of the expected picture: edges blur in the codec.
constexpr int kEdgeMargin = 3;

struct Point {
  int x = 0;
  int y = 0;
};

// What the recorded monitor shows: a grey level per counter band, perhaps a window, perhaps the pointer.
struct State {
  std::array<int, kBands> bands{};
  std::optional<core::Rect> window;
  std::optional<Point> pointer;
};

core::Rect band_rect(int i) {
  const int w = kWidth / kColumns;
  const int h = kHeight / kRows;
  return {(i % kColumns) * w, (i / kColumns) * h, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// The counter's n-th value as a grey level: neighbouring values lie 32 levels apart.
int counter_grey(int n) { return 32 + (n % 7) * 32; }

// Luma of a grey level as the recording's limited range writes it.
int luma(int grey) { return 16 + (grey * 219 + 127) / 255; }

bool in_rect(const core::Rect& r, int x, int y) {
  return x >= r.x && y >= r.y && x < r.x + static_cast<int>(r.width) && y < r.y + static_cast<int>(r.height);
}

// The grey level of every pixel of a state, without the cursor.
std::vector<int> render(const State& s) {
  std::vector<int> grey(std::size_t{kWidth} * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      int v = s.bands[static_cast<std::size_t>((y / (kHeight / kRows)) * kColumns + x / (kWidth / kColumns))];
      if (s.window && in_rect(*s.window, x, y)) v = kWindowGrey;
      grey[static_cast<std::size_t>(y) * kWidth + x] = v;
    }
  }
  return grey;
}

// Places of a picture far enough from its edges for the codec to keep them: every fourth pixel.
std::vector<std::pair<int, int>> flat_samples(const std::vector<int>& grey) {
  std::vector<std::pair<int, int>> samples;
  for (int y = 0; y < kHeight; y += 4) {
    for (int x = 0; x < kWidth; x += 4) {
      const int v = grey[static_cast<std::size_t>(y) * kWidth + x];
      bool flat = true;
      for (int dy = -kEdgeMargin; dy <= kEdgeMargin && flat; ++dy) {
        for (int dx = -kEdgeMargin; dx <= kEdgeMargin && flat; ++dx) {
          const int sx = std::clamp(x + dx, 0, kWidth - 1);
          const int sy = std::clamp(y + dy, 0, kHeight - 1);
          flat = grey[static_cast<std::size_t>(sy) * kWidth + sx] == v;
        }
      }
      if (flat) samples.emplace_back(x, y);
    }
  }
  return samples;
}

using Luma = std::vector<std::uint8_t>;  // one decoded frame's luma plane

// Why a frame does not show a state; empty when it does. Around the pointer the cursor covers the
// picture: it must be there, and is not compared.
std::string mismatch(const Luma& frame, const State& s) {
  const auto grey = render(s);
  const core::Rect cursor_box =
      s.pointer ? core::Rect{s.pointer->x - 24, s.pointer->y - 24, 48, 48} : core::Rect{-100, -100, 0, 0};
  for (const auto& [x, y] : flat_samples(grey)) {
    if (in_rect(cursor_box, x, y)) continue;
    const int want = luma(grey[static_cast<std::size_t>(y) * kWidth + x]);
    const int got = frame[static_cast<std::size_t>(y) * kWidth + x];
    if (std::abs(got - want) > kTolerance) {
      return "luma " + std::to_string(got) + " at " + std::to_string(x) + "," + std::to_string(y) + " instead of " +
             std::to_string(want);
    }
  }
  if (!s.pointer) return {};
  int cursor = 0;
  const core::Rect box = core::Rect{s.pointer->x - 12, s.pointer->y - 12, 24, 24}.clamp_to(kWidth, kHeight);
  for (int y = box.y; y < box.y + static_cast<int>(box.height); ++y) {
    for (int x = box.x; x < box.x + static_cast<int>(box.width); ++x) {
      const int want = luma(grey[static_cast<std::size_t>(y) * kWidth + x]);
      cursor += std::abs(frame[static_cast<std::size_t>(y) * kWidth + x] - want) > 40;
    }
  }
  return cursor >= 4 ? std::string{} : "no cursor at " + std::to_string(s.pointer->x) + "," + std::to_string(s.pointer->y);
}

// Every frame of the recording, decoded: the luma planes in order.
std::vector<Luma> decode_all(const fs::path& file) {
  std::vector<Luma> frames;
  const std::string cmd = "ffmpeg -v error -i '" + file.string() + "' -vsync passthrough -f rawvideo -pix_fmt yuv420p -";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return frames;
  const std::size_t luma_size = std::size_t{kWidth} * kHeight;
  std::vector<std::uint8_t> picture(luma_size * 3 / 2);
  while (std::fread(picture.data(), 1, picture.size(), p) == picture.size()) {
    frames.emplace_back(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(luma_size));
  }
  pclose(p);
  return frames;
}

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

unsigned long grey_pixel(int v) { return static_cast<unsigned long>(v) * 0x010101ul; }

// Puts states on the screen, each at once: the server is held while one is drawn, so no capture sees
// half of it. The counter bands are the root window's background, so what a window uncovers shows them.
// While the pointer is on the scene, another client holds it, as an open menu or a drag does.
class Stage {
 public:
  explicit Stage(Display* d) : d_(d), root_(DefaultRootWindow(d)) {
    backdrop_ = XCreatePixmap(d, root_, 1920, 1080, static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
    gc_ = XCreateGC(d, backdrop_, 0, nullptr);
    XSetForeground(d, gc_, 0);
    XFillRectangle(d, backdrop_, gc_, 0, 0, 1920, 1080);
    XSetWindowBackgroundPixmap(d, root_, backdrop_);
    holder_ = XOpenDisplay(nullptr);
    shown_.bands.fill(-1);
  }
  ~Stage() {
    if (window_) XDestroyWindow(d_, window_);
    XSetWindowBackgroundPixmap(d_, root_, None);
    XFreeGC(d_, gc_);
    XFreePixmap(d_, backdrop_);
    if (holder_) XCloseDisplay(holder_);
    XSync(d_, False);
  }

  void show(const State& s) {
    if (s.pointer && !grabbing_) {
      XGrabPointer(holder_, DefaultRootWindow(holder_), False, PointerMotionMask, GrabModeAsync, GrabModeAsync, None,
                   None, CurrentTime);
      XSync(holder_, False);
      grabbing_ = true;
    }
    XGrabServer(d_);
    for (int i = 0; i < kBands; ++i) {
      if (s.bands[static_cast<std::size_t>(i)] == shown_.bands[static_cast<std::size_t>(i)]) continue;
      const core::Rect r = band_rect(i);
      XSetForeground(d_, gc_, grey_pixel(s.bands[static_cast<std::size_t>(i)]));
      XFillRectangle(d_, backdrop_, gc_, r.x, r.y, r.width, r.height);
      XClearArea(d_, root_, r.x, r.y, r.width, r.height, False);
    }
    place_window(s.window);
    XUngrabServer(d_);
    if (s.pointer) {
      XTestFakeMotionEvent(d_, 0, s.pointer->x, s.pointer->y, 0);
    } else {
      XWarpPointer(d_, None, root_, 0, 0, 0, 0, 1800, 900);  // off the scene
    }
    XSync(d_, False);
    if (!s.pointer && grabbing_) {
      XUngrabPointer(holder_, CurrentTime);
      XSync(holder_, False);
      grabbing_ = false;
    }
    shown_ = s;
  }

  bool ok() const { return holder_ != nullptr; }

 private:
  void place_window(const std::optional<core::Rect>& r) {
    if (!r) {
      if (window_) XDestroyWindow(d_, window_);
      window_ = 0;
      return;
    }
    if (!window_) {
      XSetWindowAttributes a{};
      a.background_pixel = grey_pixel(kWindowGrey);
      a.override_redirect = True;
      window_ = XCreateWindow(d_, root_, r->x, r->y, r->width, r->height, 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
      XMapWindow(d_, window_);
      return;
    }
    XMoveResizeWindow(d_, window_, r->x, r->y, r->width, r->height);
  }

  Display* d_;
  Window root_;
  Pixmap backdrop_ = 0;
  GC gc_{};
  Display* holder_ = nullptr;
  bool grabbing_ = false;
  Window window_ = 0;
  State shown_;
};

// Counters redrawn one or two far apart at a time; a window that appears, moves, grows step by step and
// closes over them; then the pointer moved across while another client holds it; then all still.
std::vector<State> script() {
  std::vector<State> states;
  State s;
  for (int i = 0; i < kBands; ++i) s.bands[static_cast<std::size_t>(i)] = counter_grey(i);
  states.push_back(s);
  int count = kBands;
  auto tick = [&](int band) { s.bands[static_cast<std::size_t>(band)] = counter_grey(++count + band); };
  for (int step = 0; step < 10; ++step) {
    tick(step * 3 % kBands);
    if (step % 2 == 1) tick(kBands - 1 - step * 3 % kBands);
    states.push_back(s);
  }
  s.window = core::Rect{40, 40, 120, 80};
  states.push_back(s);
  s.window = core::Rect{300, 200, 120, 80};
  states.push_back(s);
  tick(0);
  states.push_back(s);
  for (std::uint32_t step = 1; step <= 6; ++step) {
    s.window = core::Rect{300, 200, 120 + step * 30, 80 + step * 10};
    states.push_back(s);
  }
  s.window.reset();
  states.push_back(s);
  for (const Point p : {Point{100, 100}, Point{500, 80}, Point{320, 300}, Point{60, 280}}) {
    s.pointer = p;
    states.push_back(s);
  }
  tick(5);
  states.push_back(s);
  s.pointer.reset();
  states.push_back(s);
  return states;
}

// Records the scene: each state stays for a few frame slots of the recording, the last for a second's worth.
void record_scene(const core::MonitorInfo& monitor, Stage& stage, const std::vector<State>& states,
                  const fs::path& file) {
  core::RecordConfig config;
  config.output_path = file;
  config.segment_millis = 1000;
  config.target = monitor;
  config.video_config.width = kWidth;
  config.video_config.height = kHeight;
  config.video_config.fps_num = 30;
  config.video_config.fps_den = 1;
  config.video_config.include_cursor = true;
  config.video_config.backend = core::EncoderBackend::Software;
  config.audio_only_label = "audio";
  auto rec = Recorder::start(std::move(config));
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  ASSERT_TRUE(eventually([&] { return rec->status().state != RecordingState::Starting; }));
  auto slots_pass = [&](std::uint64_t n) {
    const std::uint64_t until = rec->status().frames + n;
    EXPECT_TRUE(eventually([&] {
      const auto st = rec->status();
      return st.state != RecordingState::Recording || st.frames >= until;
    }));
  };
  slots_pass(4);
  for (std::size_t i = 1; i < states.size(); ++i) {
    stage.show(states[i]);
    slots_pass(4);
  }
  slots_pass(30);
  EXPECT_EQ(rec->status().state, RecordingState::Recording);
  auto summary = rec->stop();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
}

// The grey level of every pixel of the scene, read straight from the server.
std::vector<int> read_screen(Display* d) {
  std::vector<int> screen(std::size_t{kWidth} * kHeight, -1);
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  if (!image) return screen;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      screen[static_cast<std::size_t>(y) * kWidth + x] = static_cast<int>(XGetPixel(image, x, y) & 0xFF);
    }
  }
  XDestroyImage(image);
  return screen;
}

TEST(Scene, EveryRecordedFrameShowsAStateTheScreenHad) {
  QOR_REQUIRE_X_TEST_ENV();
  capture::testing_x11::PrivateXServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(std::system("xrandr --setmonitor SCENE 640/169x360/95+0+0 none"), 0);
  auto monitors = capture::enumerate::list_monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().to_string();
  const auto scene =
      std::find_if(monitors->begin(), monitors->end(), [](const auto& m) { return m.device_name == "SCENE"; });
  ASSERT_NE(scene, monitors->end());

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const auto states = script();
  std::optional<Stage> stage(std::in_place, d);
  ASSERT_TRUE(stage->ok());
  stage->show(states.front());

  const fs::path dir = fs::temp_directory_path() / ("qor-scene-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  record_scene(*scene, *stage, states, dir / "scene.mp4");
  const auto screen = read_screen(d);
  stage.reset();
  XCloseDisplay(d);

  const auto frames = decode_all(dir / "scene.mp4");
  ASSERT_GE(frames.size(), states.size());
  std::size_t at = 0;  // the state the previous frame showed: the screen never goes back
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::size_t k = at;
    while (k < states.size() && !mismatch(frames[i], states[k]).empty()) ++k;
    ASSERT_LT(k, states.size()) << "frame " << i << " shows no state the screen had since state " << at << ": "
                                << mismatch(frames[i], states[at])
                                << (at + 1 < states.size() ? "; next state: " + mismatch(frames[i], states[at + 1]) : "");
    at = k;
  }
  EXPECT_EQ(at, states.size() - 1) << "the last frame does not show how the scene ended";
  for (const auto& [x, y] : flat_samples(screen)) {
    const int want = luma(screen[static_cast<std::size_t>(y) * kWidth + x]);
    ASSERT_LE(std::abs(frames.back()[static_cast<std::size_t>(y) * kWidth + x] - want), kTolerance)
        << "the last frame differs from the screen at " << x << "," << y;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qor::record
