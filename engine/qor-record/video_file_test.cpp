// Recordings of the test pattern written through the whole recorder, read back with ffprobe/ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor-capture/enumerate.hpp"
#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-core/log.hpp"
#include "qor-mux/test_support.hpp"
#include "qor-record/recorder.hpp"
#include "qor-shot/image_codec.hpp"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qor::record {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path fresh_dir(const char* name) {
  auto dir =
      fs::temp_directory_path() / (std::string("qor-video-file-test-") + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

core::RecordConfig pattern_config(const fs::path& out, std::uint32_t w, std::uint32_t h) {
  core::RecordConfig c;
  c.output_path = out;
  c.segment_millis = 1000;
  c.target = core::TestPatternTarget{w, h};
  c.video_config.width = w;
  c.video_config.height = h;
  c.video_config.fps_num = 30;
  c.video_config.fps_den = 1;
  c.video_config.backend = core::EncoderBackend::Software;
  c.audio_only_label = "audio";
  return c;
}

// Polls until `done()` holds or `limit` has passed; true when it holds. A busy machine may take long to open
// the encoder or to encode: tests wait for what they need, with a deadline far beyond any normal run,
// instead of for a set time.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Starts, waits until the recording runs and its video holds `length` worth of frame slots, and stops.
void record(core::RecordConfig config, std::chrono::milliseconds length, RecordingStatus* last = nullptr) {
  const std::uint64_t slots = static_cast<std::uint64_t>(length.count()) * config.video_config.fps_num /
                              (1000u * std::max<std::uint32_t>(config.video_config.fps_den, 1));
  auto rec = Recorder::start(std::move(config));
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  eventually([&] { return rec->status().state != RecordingState::Starting; });
  eventually([&] {
    const auto s = rec->status();
    return s.state != RecordingState::Recording || s.frames >= slots;
  }, length + 60s);
  const RecordingStatus before = rec->status();
  auto summary = rec->stop();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(before.state, RecordingState::Recording);
  EXPECT_FALSE(before.error.has_value());
  EXPECT_GE(before.frames, slots);
  if (last) *last = before;
}

// The BGRA pixel at (x, y) of frame `n` of a recording, decoded by ffmpeg once per frame (a busy machine
// runs ffmpeg slowly, and tests look at many pixels of one frame).
std::array<int, 3> decoded_rgb(const fs::path& file, int n, std::uint32_t x, std::uint32_t y) {
  const fs::path png = file.parent_path() / (file.stem().string() + "-frame" + std::to_string(n) + ".png");
  if (!fs::exists(png)) {
    run("ffmpeg -v error -y -i '" + file.string() + "' -vf 'select=eq(n\\," + std::to_string(n) + ")' -frames:v 1 '" +
        png.string() + "'");
  }
  auto img = shot::image_codec::decode_image(png);
  if (!img || x >= img->width || y >= img->height) return {-1, -1, -1};
  const std::uint8_t* p = img->pixels.data() + (std::size_t{y} * img->width + x) * 4;
  return {p[2], p[1], p[0]};
}

// The video thread's closing counts, from its last log line.
struct PacerTotals {
  std::uint64_t frames = 0;
  std::uint64_t dropped = 0;
};

std::optional<PacerTotals> pacer_totals(const std::vector<std::string>& lines) {
  auto field = [](const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name + "=");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + name.size() + 2));
  };
  for (const auto& l : lines) {
    if (l.find("視訊執行緒結束") != std::string::npos) return PacerTotals{field(l, "frames"), field(l, "dropped")};
  }
  return std::nullopt;
}

// What holds however busy the machine is: every frame slot is either in the file or counted as dropped, the
// timestamps rise one slot at a time (or jump past a skipped backlog), and every fragment starts with a
// keyframe. How many slots a given wall-clock time yields is the machine's business.
TEST(VideoFile, TestPatternRecordingHasEverySlotAndAKeyframePerFragment) {
  const auto dir = fresh_dir("pattern");
  const auto file = dir / "pattern.mp4";
  RecordingStatus status;
  log::install_memory(*log::Filter::parse("info"));
  record(pattern_config(file, 640, 360), 2000ms, &status);
  const auto totals = pacer_totals(log::take_memory_lines());
  log::install_memory(*log::Filter::parse("warn"));
  ASSERT_TRUE(fs::exists(file));
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(status.encoder_name, "libx264");
  EXPECT_LE(status.frames, totals->frames);
  EXPECT_LE(status.dropped, totals->dropped);

  const auto streams =
      lines_of(run("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" + file.string() + "'"));
  EXPECT_EQ(streams, (std::vector<std::string>{"h264,video"}));

  const auto packets =
      lines_of(run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of "
                   "csv=p=0 '" +
                   file.string() + "'"));
  // Every slot the pacer encoded reached the file.
  EXPECT_EQ(packets.size(), totals->frames);
  ASSERT_GE(packets.size(), 60u);

  constexpr double kSlot = 1.0 / 30.0;
  constexpr double kFragment = 1.0;
  constexpr std::uint32_t kNonSyncSample = 0x00010000;  // of a sample's flags in a fragment's run
  std::vector<double> times;
  std::vector<bool> keys;
  for (const auto& l : packets) {
    times.push_back(std::stod(l));
    keys.push_back(l.find(",K") != std::string::npos);
  }
  // Slots between neighbouring pictures: one, or a skipped backlog of more than a second.
  std::uint64_t missing = 0;
  std::uint64_t skips = 0;
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double gap = times[i] - times[i - 1];
    const auto spanned = static_cast<std::uint64_t>(std::llround(gap / kSlot));
    EXPECT_GE(spanned, 1u) << "timestamps rise at " << i;
    if (spanned == 1) continue;
    EXPECT_GT(gap, 1.0) << "a slot lost without a skip at " << i;
    missing += spanned - 1;
    ++skips;
  }
  // A skip restarts the slot grid at the moment it was noticed, so each may span one slot more than it counts.
  EXPECT_GE(missing, totals->dropped);
  EXPECT_LE(missing, totals->dropped + skips);
  const double duration =
      std::stod(run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'"));
  // Measured from the recording's start, which lies before the first picture by however long the encoder took.
  EXPECT_NEAR(duration, times.back() + kSlot, 0.01);
  EXPECT_NEAR(times.back() - times.front(), static_cast<double>(packets.size() + missing - 1) * kSlot, 0.01);

  // Keyframes: the first picture, and none further than a fragment's length before any picture.
  ASSERT_TRUE(keys.front());
  double last_key = times.front();
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (keys[i]) last_key = times[i];
    EXPECT_LE(times[i] - last_key, kFragment + kSlot / 2) << i;
  }
  const auto fragments = mux::testing::fragments_of(mux::testing::read_file(file));
  EXPECT_GE(fragments.size(), 2u);
  std::size_t samples = 0;
  for (std::size_t f = 0; f < fragments.size(); ++f) {
    ASSERT_EQ(fragments[f].trafs.size(), 1u) << f;
    const auto& entries = fragments[f].trafs[0].entries;
    ASSERT_FALSE(entries.empty()) << f;
    EXPECT_EQ(entries.front().flags & kNonSyncSample, 0u) << "fragment " << f << " starts without a keyframe";
    samples += entries.size();
  }
  EXPECT_EQ(samples, packets.size());
  fs::remove_all(dir);
}

// Every fragment opens with a keyframe and holds no other: the encoder places none of its own, and
// the forced one falls on the slot that starts the fragment, not the one after it.
TEST(VideoFile, OneKeyframePerFragmentAtItsStart) {
  const auto dir = fresh_dir("keys");
  const auto file = dir / "keys.mp4";
  auto config = pattern_config(file, 320, 180);
  config.video_config.fps_num = 60;
  config.video_config.keyframe_interval_s = 1.0f;
  record(config, 3500ms);

  const auto bytes = mux::testing::read_file(file);
  std::vector<std::size_t> starts;
  std::size_t samples = 0;
  for (const auto& f : mux::testing::fragments_of(bytes)) {
    for (const auto& t : f.trafs) {
      if (t.track_id != 1) continue;
      starts.push_back(samples);
      samples += t.entries.size();
    }
  }
  ASSERT_GE(starts.size(), 3u);

  const auto flags = lines_of(run("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" +
                                  file.string() + "'"));
  EXPECT_EQ(flags.size(), samples);
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i].starts_with("K")) keys.push_back(i);
  EXPECT_EQ(keys, starts);

  fs::remove_all(dir);
}

TEST(VideoFile, WatermarkIsDrawnAtItsAnchor) {
  const auto dir = fresh_dir("mark");
  const auto mark = dir / "mark.png";
  std::vector<std::uint8_t> green(64 * 64 * 4);
  for (std::size_t i = 0; i < green.size(); i += 4) {
    green[i] = 0;
    green[i + 1] = 255;
    green[i + 2] = 0;
    green[i + 3] = 255;
  }
  ASSERT_TRUE(shot::image_codec::encode_image(mark, 64, 64, green, shot::ShotFormat::Png, 90).has_value());

  auto config = pattern_config(dir / "mark.mp4", 640, 360);
  core::WatermarkConfig wm;
  wm.path = mark;
  wm.placement = {10.0f, 10.0f, core::Anchor::BottomRight, core::MarginUnit::Pixels};
  config.watermark = wm;
  record(std::move(config), 700ms);

  // The layer covers (566, 286)–(630, 350); the test pattern there is never pure green.
  const auto inside = decoded_rgb(dir / "mark.mp4", 5, 598, 318);
  EXPECT_LT(inside[0], 40);
  EXPECT_GT(inside[1], 220);
  EXPECT_LT(inside[2], 40);
  const auto outside = decoded_rgb(dir / "mark.mp4", 5, 540, 318);
  EXPECT_FALSE(outside[0] < 40 && outside[1] > 220 && outside[2] < 40)
      << outside[0] << "," << outside[1] << "," << outside[2];
  fs::remove_all(dir);
}

TEST(VideoFile, CursorHighlightAndClickRingFollowTheXPointer) {
  QOR_REQUIRE_X_TEST_ENV();
  capture::testing_x11::PrivateXServer server;  // pointer moves and windows of its own
  ASSERT_TRUE(server.ok());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // `frames_beyond(n)` waits until n more pictures have been made.
  using FramesBeyond = std::function<bool(std::uint64_t)>;
  struct Case {
    const char* name;
    std::function<void(const FramesBeyond&)> click;
  };
  const Case cases[] = {
      // Held while several pictures are made: one ring.
      {"held click",
       [](const FramesBeyond& frames_beyond) {
         ASSERT_EQ(std::system("xdotool mousedown 1"), 0);
         ASSERT_TRUE(frames_beyond(5)) << "no pictures while the button was held";
         ASSERT_EQ(std::system("xdotool mouseup 1"), 0);
       }},
      // Pressed and released between two frames, as a touchpad tap is: the button is never seen down.
      {"click within one frame",
       [d](const FramesBeyond&) {
         XTestFakeButtonEvent(d, 1, True, CurrentTime);
         XTestFakeButtonEvent(d, 1, False, CurrentTime);
         XSync(d, False);
       }},
  };
  const auto dir = fresh_dir("mouse");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "mouse.mp4";
    auto config = pattern_config(file, 640, 360);
    config.highlight = core::HighlightConfig{20, 1.0f, {0, 0, 255}};
    config.click_left = core::ClickConfig{3s, 200, 40, {255, 0, 0}};
    ASSERT_EQ(std::system("xdotool mousemove 200 150 mouseup 1"), 0);

    auto rec = Recorder::start(std::move(config));
    ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
    const FramesBeyond frames_beyond = [&](std::uint64_t count) {
      const std::uint64_t from = rec->status().frames;
      return eventually([&] { return rec->status().frames >= from + count; });
    };
    // A composed frame: the pointer is being read.
    ASSERT_TRUE(eventually([&] { return rec->status().frames >= 2; })) << "no picture within 60 s";
    c.click(frames_beyond);
    // Pictures made after the click; the ring lasts three seconds.
    ASSERT_TRUE(frames_beyond(15)) << "no pictures after the release";
    ASSERT_TRUE(rec->stop().has_value());

    // The pattern origin is the screen's, so the pointer at (200, 150) is canvas (200, 150). Row 150 from
    // x = 200 to 300 of every picture: when the click lands depends on how fast it was made, so some
    // picture after it must show the blue halo at the pointer and the red ring crossing the row.
    constexpr std::uint32_t kX = 200, kWidth = 101;
    const std::string row = run("ffmpeg -v error -i '" + file.string() + "' -vf 'format=rgb24,crop=" +
                                std::to_string(kWidth) + ":1:" + std::to_string(kX) +
                                ":150' -f rawvideo -pix_fmt rgb24 -");
    const std::size_t stride = kWidth * 3;
    ASSERT_GE(row.size(), 15 * stride);
    ASSERT_EQ(row.size() % stride, 0u);
    auto at = [&](std::size_t picture, std::uint32_t x) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(row.data()) + picture * stride + (x - kX) * 3;
      return std::array<int, 3>{p[0], p[1], p[2]};
    };
    bool shown = false;
    for (std::size_t picture = 0; picture < row.size() / stride && !shown; ++picture) {
      const auto centre = at(picture, kX);
      const bool halo = centre[2] > 200 && centre[0] < 50 && centre[1] < 50;
      bool ring = false;
      for (std::uint32_t x = 215; x < 300 && !ring; x += 2) {
        const auto px = at(picture, x);
        ring = px[0] > 140 && px[1] < 70 && px[2] < 80;  // decoders read the colours with their own matrix
      }
      shown = halo && ring;
    }
    EXPECT_TRUE(shown) << "no picture shows the halo at the pointer and the click's ring around it";
    fs::remove(file);
  }
  XCloseDisplay(d);
  fs::remove_all(dir);
}

TEST(VideoFile, MonitorRecordingShowsWhatIsOnThatMonitor) {
  QOR_REQUIRE_X_TEST_ENV();
  capture::testing_x11::PrivateXServer server;  // pointer moves and windows of its own
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(std::system("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen && "
                        "xrandr --setmonitor RIGHT 960/254x1080/286+960+0 none"),
            0);
  auto monitors = capture::enumerate::list_monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().to_string();
  const auto right =
      std::find_if(monitors->begin(), monitors->end(), [](const auto& m) { return m.device_name == "RIGHT"; });
  ASSERT_NE(right, monitors->end());

  // A red window on the right monitor only.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 960 + 100, 100, 300, 200, 0, 0, 0xff0000);
  XMapWindow(d, w);
  XSync(d, False);

  const auto dir = fresh_dir("monitor");
  auto config = pattern_config(dir / "right.mp4", 480, 540);
  config.target = *right;
  // The pointer is mapped from the monitor's origin: screen (1760, 700) is canvas (400, 350).
  config.video_config.include_cursor = false;
  config.highlight = core::HighlightConfig{30, 1.0f, {0, 0, 255}};
  ASSERT_EQ(std::system("xdotool mousemove 1760 700"), 0);
  record(std::move(config), 800ms);
  XDestroyWindow(d, w);
  XCloseDisplay(d);

  // Half scale: the window covers (50, 50)–(200, 150) of the canvas.
  const auto inside = decoded_rgb(dir / "right.mp4", 5, 120, 100);
  EXPECT_GT(inside[0], 140);
  EXPECT_LT(inside[1], 70);
  const auto outside = decoded_rgb(dir / "right.mp4", 5, 300, 400);
  EXPECT_LT(outside[0], 70);
  const auto highlight = decoded_rgb(dir / "right.mp4", 5, 400, 350);
  EXPECT_GT(highlight[2], 200) << highlight[0] << "," << highlight[1];
  EXPECT_LT(highlight[0], 50);
  fs::remove_all(dir);
}

TEST(VideoFile, ClosedWindowEndsOnlyTheVideo) {
  QOR_REQUIRE_X_TEST_ENV();
  capture::testing_x11::PrivateXServer server;  // pointer moves and windows of its own
  ASSERT_TRUE(server.ok());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(std::system("xdotool mousemove 1500 900"), 0);  // the pointer away from the window
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 30, 320, 240, 0, 0, 0x00ff00);
  XMapWindow(d, w);
  XSync(d, False);

  log::install_memory(*log::Filter::parse("info"));
  const auto dir = fresh_dir("window");
  auto config = pattern_config(dir / "window.mp4", 320, 240);
  config.target = core::WindowInfo{"green", "", "test", w, 320, 240, false};
  auto rec = Recorder::start(std::move(config));
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  GC gc = XCreateGC(d, w, 0, nullptr);
  XSetForeground(d, gc, 0x00ff00);
  // Keep drawing (the capture shows what is drawn once it has begun) until the video holds 20 frames.
  eventually([&] {
    XFillRectangle(d, w, gc, 0, 0, 320, 240);
    XFlush(d);
    const auto st = rec->status();
    return st.state != RecordingState::Starting && (st.state != RecordingState::Recording || st.frames >= 20);
  });
  XFreeGC(d, gc);
  EXPECT_EQ(rec->status().state, RecordingState::Recording);
  XDestroyWindow(d, w);
  XSync(d, False);
  std::vector<std::string> lines;
  const auto ended = [&] {
    for (auto& l : log::take_memory_lines()) lines.push_back(std::move(l));
    return std::ranges::any_of(lines, [](const auto& l) { return l.find("擷取來源結束") != std::string::npos; });
  };
  EXPECT_TRUE(eventually(ended));
  // The video thread ended by itself: no stop, no failure.
  EXPECT_FALSE(rec->stop_requested());
  EXPECT_FALSE(rec->status().error.has_value());
  auto summary = rec->stop();
  XCloseDisplay(d);
  log::install_memory(*log::Filter::parse("warn"));
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  ASSERT_EQ(summary->samples.size(), 1u);
  EXPECT_GE(summary->samples[0], 20u);
  const auto px = decoded_rgb(dir / "window.mp4", 15, 160, 120);
  EXPECT_GT(px[1], 180);
  EXPECT_LT(px[0], 80);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qor::record
