/*
 * Checks the layer arithmetic against tables, the set-up's results and log lines when layers
 * succeed or fail, and the layer list that video::compose_layers builds from a prepared set. The
 * set-up tests go through prepare_logged, which records the log around one prepare call. The
 * compose test is one continuous story: it drives a fake clock and a fake pointer from frame to
 * frame, and each step depends on the button state, press count and ripples left by the step
 * before, so its blocks cannot be reordered. Cameras are faked, while watermark images are real
 * temporary files.
 */
#include "qor-record/overlay.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>

#include "qor-capture/compose/compositor.hpp"
#include "qor-capture/enumerate.hpp"
#include "qor-core/log.hpp"
#include "qor-record/video.hpp"
#include "qor-shot/image_codec.hpp"

namespace qor::record::overlay {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::Anchor;
using core::MarginUnit;

// Engine clock ticks of 100 ns in one millisecond, so 250 * kMs is 2,500,000 ticks.
constexpr std::int64_t kMs = 10'000;

// Time stands still until a test sets it, so a ripple's age is exact; a sleep jumps straight to
// its instant and never moves the clock back.
class FakeClock final : public core::clock::Clock {
 public:
  std::int64_t now = 0;
  std::int64_t now_100ns() override { return now; }
  void sleep_until_100ns(std::int64_t instant) override { now = std::max(now, instant); }
};

// Reads through to a sample the test owns and edits between frames; that sample must outlive the
// reader.
struct FakePointer final : effects::PointerReader {
  effects::PointerSample* sample;
  explicit FakePointer(effects::PointerSample* s) : sample(s) {}
  effects::PointerSample read() override { return *sample; }
};

// A webcam that delivers one 4 × 2 picture of blue 200.
class OneFrameBackend final : public capture::camera::Backend {
 public:
  // The last number is the row stride: 4 pixels of 4 bytes make 16, and 2 rows make the 32 bytes
  // held below.
  core::Result<capture::camera::FrameFormat> start() override {
    return capture::camera::FrameFormat{capture::camera::kXr24, 4, 2, 16};
  }
  core::Result<capture::camera::Delivery> read(std::chrono::milliseconds wait) override {
    // After the one picture each read pauses for at most 5 ms and delivers nothing, so that a
    // reader calling in a loop does not spin and the picture is never replaced.
    if (sent_) {
      std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(5)));
      return capture::camera::Delivery{};
    }
    sent_ = true;
    return capture::camera::Delivery{capture::camera::Delivery::Kind::Frame, bytes_};
  }

 private:
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(32, 200);
  bool sent_ = false;
};

// Without a camera the listing succeeds with an empty list instead of failing, which is how the
// set-up test gets SourceNotFound.
capture::camera::Platform camera_platform(bool present) {
  capture::camera::Platform p;
  p.list_cameras = [present]() -> core::Result<std::vector<core::CameraInfo>> {
    if (!present) return std::vector<core::CameraInfo>{};
    return std::vector<core::CameraInfo>{{"/dev/video0", "Desk Cam"}};
  };
  p.make_backend = [](const std::string&) { return std::make_unique<OneFrameBackend>(); };
  p.report_timeout = 2s;
  p.read_wait = 10ms;
  return p;
}

// Asks for a device on every call, so in the compose test prepare and the compositor are given the
// results of separate calls.
capture::surface::DevicePtr device() { return *capture::surface::create_device(capture::enumerate::kSoftwareLuid); }

// Writes an opaque white image for use as a watermark; the caller removes it. The process id in
// the name keeps test processes running side by side from overwriting each other's files.
fs::path write_png(const char* name, std::uint32_t w, std::uint32_t h) {
  const fs::path p = fs::temp_directory_path() / (std::string("qor-overlay-test-") + std::to_string(::getpid()) + name);
  // The width is widened first, so that the byte count is not computed in 32 bits.
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 255);
  EXPECT_TRUE(shot::image_codec::encode_image(p, w, h, px, shot::ShotFormat::Png, 90).has_value());
  return p;
}

// Puts the anchor first so that table rows read naturally; core::Placement itself starts with the
// margins.
core::Placement placement(Anchor a, float mx, float my, MarginUnit u) { return {mx, my, a, u}; }

TEST(LayerGeometry, SizesTable) {
  EXPECT_EQ(webcam_size(1920, 30.0f, 640, 480), (core::Size{576, 432}));
  EXPECT_EQ(webcam_size(1920, 5.0f, 640, 480), (core::Size{96, 72}));
  // NaN rounds to 0 and is raised to a width of 2; the height is then 480 * 2 / 640 = 1.5, which
  // ends as 2.
  EXPECT_EQ(webcam_size(1920, NAN, 640, 480), (core::Size{2, 2}));

  struct Case {
    core::WatermarkSize rule;
    std::uint32_t w, h;
    core::Size out;
  };
  // For 100 × 5000 the height decides: min(19.2, 0.216) makes the width 21.6, rounded to 22. For 0
  // %, the 1 % floor gives 19.2, so 19 wide, and 100 * 19 / 400 = 4.75 gives 5 high.
  const Case cases[] = {
      {core::WatermarkSizeOriginal{}, 4000, 1000, {1920, 480}},  // f = 0.48
      {core::WatermarkSizeOriginal{}, 300, 200, {300, 200}},
      {core::WatermarkSizeOriginal{}, 100, 5000, {22, 1080}},
      {core::WatermarkSizeOriginal{}, 100000, 1, {1920, 1}},  // never below 1
      {core::WatermarkSizePercent{10.0f}, 400, 100, {192, 48}},
      {core::WatermarkSizePercent{0.0f}, 400, 100, {19, 5}},  // 1 % at least
      {core::WatermarkSizePercent{NAN}, 400, 100, {2, 2}},
      {core::WatermarkSizePercent{500.0f}, 1, 4'000'000'000u, {1920, 4'294'967'295u}},  // saturates instead of wrapping
  };
  for (const auto& c : cases) EXPECT_EQ(watermark_size(1920, 1080, c.rule, c.w, c.h), c.out) << c.w << "x" << c.h;
}

TEST(LayerGeometry, PlacementTable) {
  struct Case {
    core::Placement p;
    core::Size layer;
    core::Rect out;
  };
  // First row: 2 % margins are 38 and 22, and the free height is 1080 - 432 = 648, so y is 648 -
  // 22 = 626. CenterRight takes 5 % of 1920, or 96, from 1820 free pixels. In the last row NaN
  // becomes a margin of 0, and 1e20 saturates and is then held at the free height of 1030.
  const Case cases[] = {
      {placement(Anchor::BottomLeft, 2, 2, MarginUnit::Percent), {576, 432}, {38, 626, 576, 432}},
      {placement(Anchor::TopRight, 10, 20, MarginUnit::Pixels), {100, 50}, {1810, 20, 100, 50}},
      {placement(Anchor::Center, 50, 50, MarginUnit::Pixels), {100, 50}, {910, 515, 100, 50}},
      {placement(Anchor::BottomCenter, 0, 5, MarginUnit::Pixels), {101, 50}, {909, 1025, 101, 50}},
      {placement(Anchor::CenterRight, 5, 0, MarginUnit::Percent), {100, 50}, {1724, 515, 100, 50}},
      // Margins that would push the layer out are held at the edge...
      {placement(Anchor::TopLeft, -30, 5000, MarginUnit::Pixels), {100, 50}, {0, 1030, 100, 50}},
      // ...but a layer wider than the canvas keeps its computed place.
      {placement(Anchor::Center, 0, 0, MarginUnit::Pixels), {2000, 50}, {-40, 515, 2000, 50}},
      {placement(Anchor::TopLeft, NAN, 1e20f, MarginUnit::Pixels), {4'294'967'295u, 50}, {0, 1030, 4'294'967'295u, 50}},
  };
  for (const auto& c : cases) EXPECT_EQ(place(c.p, 1920, 1080, c.layer), c.out) << core::debug_string(c.out);
}

// The overlays of one prepare call with the log lines captured while it ran.
struct Prepared {
  std::vector<std::string> lines;
  Overlays overlays;
};

Prepared prepare_logged(const OverlaySettings& s, bool camera_present = false) {
  // Info level is needed because the closing summary is an info line; the filter goes back to warn
  // once the lines are taken.
  log::install_memory(*log::Filter::parse("info"));
  Environment env;
  env.camera_platform = [camera_present] { return camera_platform(camera_present); };
  // An empty function keeps prepare from opening the system's pointer when a test turns effects
  // on.
  env.open_pointer = nullptr;
  Prepared p{{}, prepare(device(), {1920, 1080}, s, env)};
  p.lines = log::take_memory_lines();
  log::install_memory(*log::Filter::parse("warn"));
  return p;
}

// Matches a part of the line, so whatever stands before the message or after a trailing "error="
// does not matter.
bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(OverlaySetUp, FailuresAreWarningsAndTheSummaryCountsWhatExists) {
  OverlaySettings s;
  s.watermark.emplace();
  s.watermark->path = "/nonexistent/mark.png";
  s.camera = core::CameraConfig{};
  // Only the right click is set, so sprite slot 1 is filled, slot 0 stays empty and the summary
  // counts one sprite.
  s.click_right = core::ClickConfig{};
  auto p = prepare_logged(s);
  EXPECT_FALSE(p.overlays.watermark);
  EXPECT_FALSE(p.overlays.webcam);
  EXPECT_TRUE(p.overlays.effects);
  EXPECT_TRUE(p.overlays.dynamic());
  EXPECT_TRUE(p.overlays.sprites[1].has_value());
  EXPECT_FALSE(p.overlays.sprites[0].has_value());
  EXPECT_TRUE(has_line(p.lines, "浮水印載入失敗，這次錄影不加浮水印 path=/nonexistent/mark.png error="));
  EXPECT_TRUE(has_line(p.lines, "網路攝影機開不起來，這次錄影不疊攝影機 error="));
  EXPECT_TRUE(has_line(p.lines, "疊加層準備完成 watermark=false camera=false effects=true sprites=1"));
  // What was left out is named with its cause, for the user: a missing file, no camera at all.
  ASSERT_EQ(p.overlays.left_out.size(), 2u);
  EXPECT_EQ(p.overlays.left_out[0].layer, LeftOutOverlay::Layer::Watermark);
  EXPECT_EQ(p.overlays.left_out[0].file, fs::path("/nonexistent/mark.png"));
  // The cause reaches left_out as the system's own error code, not just as text.
  EXPECT_EQ(p.overlays.left_out[0].error.code(), ENOENT);
  EXPECT_EQ(p.overlays.left_out[1].layer, LeftOutOverlay::Layer::Webcam);
  EXPECT_EQ(p.overlays.left_out[1].error.kind(), core::ErrorKind::SourceNotFound);

  // With nothing configured there is nothing to fail: no layers, no entries in left_out, and still
  // a summary line.
  auto none = prepare_logged({});
  EXPECT_TRUE(none.overlays.empty());
  EXPECT_TRUE(none.overlays.left_out.empty());
  EXPECT_FALSE(none.overlays.dynamic());
  EXPECT_TRUE(has_line(none.lines, "疊加層準備完成 watermark=false camera=false effects=false sprites=0"));
}

TEST(OverlaySetUp, WatermarkAndWebcamArePlacedOnce) {
  const auto png = write_png("mark.png", 4000, 1000);
  OverlaySettings s;
  s.watermark = core::WatermarkConfig{png, core::WatermarkSizeOriginal{},
                                      placement(Anchor::TopLeft, 0, 0, MarginUnit::Pixels), 2.0f};
  s.camera = core::CameraConfig{std::nullopt, placement(Anchor::BottomLeft, 2, 2, MarginUnit::Percent), 2.0f};
  auto p = prepare_logged(s, true);
  // The file can go as soon as prepare returns, since its pixels have been decoded into the
  // texture by then.
  fs::remove(png);
  ASSERT_TRUE(p.overlays.watermark);
  EXPECT_EQ(p.overlays.watermark->rect, (core::Rect{0, 0, 1920, 480}));
  // The configured opacity of 2.0 is held at 1.
  EXPECT_EQ(p.overlays.watermark->opacity, 1.0f);
  ASSERT_TRUE(p.overlays.webcam);
  // size_percent 2 is used as 5: 96 wide, 48 high for a 4 × 2 picture.
  EXPECT_EQ(p.overlays.webcam->rect, (core::Rect{38, 1080 - 22 - 48, 96, 48}));
  // Opening the camera does not count as having a picture: prepare leaves the flag false, and the
  // compose test waits for it to turn true.
  EXPECT_FALSE(p.overlays.webcam->has_picture);
  EXPECT_TRUE(has_line(p.lines, "疊加層準備完成 watermark=true camera=true effects=false sprites=0"));
  EXPECT_TRUE(p.overlays.left_out.empty());
}

// The layer order checked throughout is webcam, watermark, highlight, then rings. Several layers
// are told apart by comparing their texture's bytes member with that of the prepared texture.
TEST(ComposeLayers, OrderCursorAndRipples) {
  FakeClock clock;
  effects::PointerSample pointer;
  const auto png = write_png("small.png", 10, 10);
  OverlaySettings s;
  s.watermark = core::WatermarkConfig{png, core::WatermarkSizeOriginal{},
                                      placement(Anchor::TopLeft, 0, 0, MarginUnit::Pixels), 0.5f};
  s.camera = core::CameraConfig{};
  s.highlight = core::HighlightConfig{90, 0.4f, {255, 255, 0}};
  s.click_left = core::ClickConfig{500ms, 120, 6, {255, 0, 0}};
  Environment env;
  // The overlays keep this pointer, so the clock is declared ahead of them and outlives them.
  env.clock = &clock;
  env.camera_platform = [] { return camera_platform(true); };
  Overlays o = prepare(device(), {640, 360}, s, env);
  fs::remove(png);
  // Replaces the reader that prepare opened through the default environment, so that the real
  // cursor cannot affect the result.
  o.pointer = std::make_unique<FakePointer>(&pointer);

  capture::compositor::CompositorParams params;
  params.width = 640;
  params.height = 360;
  // The crop is as large as the canvas, so positions shift but do not scale.
  params.crop = core::Rect{100, 50, 640, 360};  // the captured area starts at (100, 50) of the source
  auto comp = capture::compositor::Compositor::create(device(), params);
  ASSERT_TRUE(comp.has_value());
  // The source's top-left corner on the screen. Screen x 1300 minus 1000 is source x 300, and
  // minus the crop's 100 is canvas x 200.
  const capture::compositor::Point origin{1000, 0};

  // The webcam picture arrives on its reader thread.
  std::vector<capture::compositor::OverlayLayer> layers;
  // Gives the reader thread up to 200 rounds of 5 ms, about a second, and stops at the first round
  // that shows the picture.
  for (int i = 0; i < 200 && !o.webcam->has_picture; ++i) {
    layers = video::compose_layers(o, *comp, 1920, 1080, origin);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(o.webcam->has_picture);
  // The pointer is unknown: webcam and watermark only.
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].texture.bytes, o.webcam->texture.bytes);
  EXPECT_EQ(layers[0].alpha, 1.0f);
  EXPECT_TRUE(layers[0].redrawn) << "the webcam picture just arrived";
  EXPECT_EQ(layers[1].rect, (core::Rect{0, 0, 10, 10}));
  EXPECT_EQ(layers[1].alpha, 0.5f);

  // Screen (1300, 250) is source (300, 250), canvas (200, 200): highlight, then a ring on the press.
  pointer = {capture::compositor::Point{1300, 250}, true, false, {}};
  clock.now = 1'000 * kMs;
  layers = video::compose_layers(o, *comp, 1920, 1080, origin);
  ASSERT_EQ(layers.size(), 4u);
  EXPECT_FALSE(layers[0].redrawn) << "no new webcam picture since the previous frame";
  // The 90-pixel highlight is centered on the pointer: 200 - 45 = 155.
  EXPECT_EQ(layers[2].rect, (core::Rect{155, 155, 90, 90}));
  EXPECT_NEAR(layers[2].alpha, 0.4f, 1e-6);
  EXPECT_EQ(layers[2].texture.bytes, o.sprites[2]->bytes);
  // A new ring starts at 42 pixels, centered as well: 200 - 21 = 179.
  EXPECT_EQ(layers[3].rect, (core::Rect{179, 179, 42, 42}));
  EXPECT_EQ(layers[3].texture.bytes, o.sprites[0]->bytes);

  // Held for 250 ms: still one ring, grown and faded.
  clock.now = 1'250 * kMs;
  layers = video::compose_layers(o, *comp, 1920, 1080, origin);
  ASSERT_EQ(layers.size(), 4u);
  // Halfway through its 500 ms the ring is midway between 42 and the configured 120, which is 81;
  // 200 - 40.5 rounds to 160.
  EXPECT_EQ(layers[3].rect, (core::Rect{160, 160, 81, 81}));
  EXPECT_NEAR(layers[3].alpha, 0.25f, 1e-6);

  // Outside the cropped area: no highlight, and a new press draws no ring; the old ring expires.
  pointer = {capture::compositor::Point{1050, 250}, false, false, {}};
  // This frame shows the button released, so that the next one counts as a new press. Screen x
  // 1050 is source x 50, left of the crop's edge at 100.
  layers = video::compose_layers(o, *comp, 1920, 1080, origin);
  pointer.left = true;
  // The first ring is now 500 ms old, its full configured duration.
  clock.now = 1'500 * kMs;
  layers = video::compose_layers(o, *comp, 1920, 1080, origin);
  EXPECT_EQ(layers.size(), 2u);
  EXPECT_TRUE(o.effects->ripples().empty());

  // A click that came and went between two frames: the buttons are up again, the press still rings.
  pointer = {capture::compositor::Point{1300, 250}, false, false, {0, 0}};
  // Sets the starting point with no presses counted and both buttons up, so that the next frame
  // differs only in the press count.
  layers = video::compose_layers(o, *comp, 1920, 1080, origin);
  pointer.presses = {1, 0};
  layers = video::compose_layers(o, *comp, 1920, 1080, origin);
  ASSERT_EQ(layers.size(), 4u);
  // The clock has not moved since the press was counted, so the ring has its starting size of 42
  // again.
  EXPECT_EQ(layers[3].rect, (core::Rect{179, 179, 42, 42}));
}

}  // namespace
}  // namespace qor::record::overlay
