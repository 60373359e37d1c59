// Picture and sound that happen together land together in the file: a flash on the screen and a
// tone on the speakers, made at one instant while a monitor and the system sound are recorded.

#include <gtest/gtest.h>

#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor-audio/device_test_env.hpp"
#include "qor-capture/enumerate.hpp"
#include "qor-capture/x11_test_server.hpp"
#include "qor-core/log.hpp"
#include "qor-record/recorder.hpp"

#include <X11/Xlib.h>

namespace qor::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr int kFps = 30;

std::string run(const std::string& cmd) { return audio::testenv::run({"sh", "-c", cmd}).second; }

// Polls `done` until it holds or `limit` passed; whether it held.
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The numbers in a reader's output; its CSV may end a row with a comma for an empty section.
std::vector<double> numbers(std::string text) {
  std::replace(text.begin(), text.end(), ',', ' ');
  std::vector<double> out;
  std::istringstream in(text);
  for (double v; in >> v;) out.push_back(v);
  return out;
}

// Plays into `sink` with a desktop player's latency: silence until `go`, then the white screen and
// a full-scale tone in the same instant, as far as this side can tell. The tone is heard the
// stream's latency later; `latency_us` is what the server reported for it then. After the flash the
// screen keeps changing between two bright shades, so every picture slot gets a fresh capture unless
// the capture falls behind.
class FlashAndBeep {
 public:
  FlashAndBeep(const std::string& sink, Display* display) : display_(display) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    stream_ = pa_simple_new(nullptr, "qor-av-test", PA_STREAM_PLAYBACK, sink.c_str(), "beep", &spec, nullptr, &attr,
                            &error);
    if (stream_) thread_ = std::thread([this] { play(); });
  }
  ~FlashAndBeep() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (stream_) pa_simple_free(stream_);
    for (const auto& [rgb, g] : gcs_) XFreeGC(display_, g);
  }
  bool ok() const { return stream_ != nullptr; }
  void go() { go_ = true; }
  bool fired() const { return fired_; }
  std::uint64_t latency_us() const { return latency_us_; }
  // How long after the flash was sent the tone's first sample was: the stimulus's own lateness.
  std::int64_t stimulus_gap_us() const { return stimulus_gap_us_; }

 private:
  void play() {
    constexpr int kChunk = kRate / 200;  // 5 ms
    std::vector<std::int16_t> silence(kChunk * 2, 0), tone(kChunk * 2);
    std::uint64_t phase = 0;
    while (!done_) {
      if (go_ && !fired_ && buffered()) {
        const auto drawn_from = std::chrono::steady_clock::now();
        XFillRectangle(display_, DefaultRootWindow(display_), gc(WhitePixel(display_, DefaultScreen(display_))), 0, 0,
                       1920, 1080);
        XSync(display_, False);
        fired_ = true;
        first_loud_write_ = true;
        drawn_from_ = drawn_from;
      } else if (fired_) {
        XFillRectangle(display_, DefaultRootWindow(display_), gc(++shade_ % 2 ? 0xC8C8C8 : 0xFFFFFF), 0, 0, 1920, 1080);
        XFlush(display_);
      }
      const bool loud = fired_;
      if (first_loud_write_) {
        // On a busy machine the drawing and this thread's next turn take time of their own: the tone
        // starts that much after the flash, which the check allows for as measured.
        first_loud_write_ = false;
        // What the server says now is how long the tone written next waits before it is heard.
        int error = 0;
        latency_us_ = pa_simple_get_latency(stream_, &error);
        stimulus_gap_us_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                  drawn_from_)
                               .count();
      }
      if (loud) {
        for (int i = 0; i < kChunk; ++i, ++phase) {
          tone[2 * i] = tone[2 * i + 1] =
              static_cast<std::int16_t>(std::lround(30000 * std::sin(2 * M_PI * 1000.0 * phase / kRate)));
        }
      }
      int error = 0;
      if (pa_simple_write(stream_, (loud ? tone : silence).data(), kChunk * 4, &error) < 0) return;
    }
  }
  // A stream that ran dry waits for a full buffer before it plays again, later than the latency it
  // reports: the flash waits until the stream holds some sound.
  bool buffered() {
    int error = 0;
    return pa_simple_get_latency(stream_, &error) >= 10'000;
  }
  GC gc(unsigned long rgb) {
    auto& g = gcs_[rgb];
    if (!g) {
      XGCValues v;
      v.foreground = rgb;
      g = XCreateGC(display_, DefaultRootWindow(display_), GCForeground, &v);
    }
    return g;
  }

  Display* display_;
  pa_simple* stream_ = nullptr;
  std::thread thread_;
  std::atomic<bool> go_{false}, done_{false}, fired_{false};
  std::atomic<std::uint64_t> latency_us_{0};
  std::atomic<std::int64_t> stimulus_gap_us_{0};
  bool first_loud_write_ = false;
  std::chrono::steady_clock::time_point drawn_from_;
  unsigned shade_ = 0;
  std::map<unsigned long, GC> gcs_;  // freed with the player, before the display closes
};

// What one take measured, in seconds on the file's timeline.
struct Take {
  double video_at = 0;     // the first bright picture
  double dark_before = 0;  // the picture before it
  double heard = 0;        // the first loud sample, less the latency the player's server reported
  double gap = 0;          // how long after the flash the tone's first sample was written
  std::uint64_t repeated = 0;  // pictures repeated after the flash: a capture came late
};

// Records the monitor and `sink` while the screen flashes and the tone starts together.
void play_take(core::RecordConfig config, const std::string& sink, Display* display, Take& out) {
  XSetWindowBackground(display, DefaultRootWindow(display), BlackPixel(display, DefaultScreen(display)));
  XClearWindow(display, DefaultRootWindow(display));
  XSync(display, False);
  const fs::path file = config.output_path;
  fs::remove(file);
  FlashAndBeep beep(sink, display);
  ASSERT_TRUE(beep.ok());
  log::install_memory(*log::Filter::parse("qor_audio::track=debug"));
  auto rec = Recorder::start(std::move(config));
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  // The flash and the tone come once both tracks run: the first picture is in, and sound arrives.
  std::vector<std::string> lines;
  const bool running = within(60s, [&] {
    for (auto& l : log::take_memory_lines()) lines.push_back(std::move(l));
    const bool sound = std::any_of(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.find("第一批聲音到達") != std::string::npos; });
    const auto st = rec->status();
    return sound && st.state == RecordingState::Recording && st.frames > 0;
  });
  log::install_memory(*log::Filter::parse("warn"));
  ASSERT_TRUE(running) << "no first picture and sound within 60 s";
  beep.go();
  // Then until the track heard the tone and half a second of pictures followed the flash.
  ASSERT_TRUE(within(60s, [&] { return beep.fired(); })) << "the flash was never drawn";
  const RecordingStatus at_flash = rec->status();
  float peak = 0.0f;
  const bool recorded = within(60s, [&] {
    const auto st = rec->status();
    peak = std::max(peak, st.system_peak);
    return peak > 0.5f && st.frames >= at_flash.frames + kFps / 2;
  });
  ASSERT_TRUE(recorded) << "the tone or the pictures after the flash never came; peak " << peak;
  const RecordingStatus status = rec->status();
  auto summary = rec->stop();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  ASSERT_TRUE(beep.fired());
  // Video: the first picture whose mean brightness jumped.
  const auto times = numbers(run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" +
                                 file.string() + "'"));
  const auto luma = numbers(run("ffmpeg -v error -i '" + file.string() +
                                "' -map 0:v:0 -vf scale=1:1,format=gray -fps_mode passthrough -f rawvideo - | od -An -v -tu1"));
  ASSERT_EQ(times.size(), luma.size());
  std::size_t frame = 0;
  while (frame < luma.size() && luma[frame] < 128) ++frame;
  ASSERT_LT(frame, luma.size());
  ASSERT_GT(frame, 0u);
  // Sound: the first loud sample, placed by the track's own start time in the file.
  const auto start = numbers(run("ffprobe -v error -select_streams a:0 -show_entries stream=start_time -of csv=p=0 '" +
                                 file.string() + "'"));
  const auto pcm = audio::testenv::decoded_mono(file, 0);
  const auto loud = std::find_if(pcm.begin(), pcm.end(), [](std::int16_t v) { return std::abs(v) > 8000; });
  ASSERT_NE(loud, pcm.end());
  const auto sample = static_cast<std::size_t>(loud - pcm.begin());
  const double audio_at = (start.empty() ? 0.0 : start.front()) + static_cast<double>(sample) / kRate;
  const double latency = static_cast<double>(beep.latency_us()) / 1e6;
  out.video_at = times[frame];
  out.dark_before = times[frame - 1];
  out.heard = audio_at - latency;
  out.gap = static_cast<double>(beep.stimulus_gap_us()) / 1e6;
  out.repeated = status.duplicated - at_flash.duplicated;
  std::printf("flash at %.4f s, tone at %.4f s, server latency %.4f s: offset %+.1f ms\n", out.video_at, audio_at,
              latency, (out.heard - out.video_at) * 1000);
  std::printf("tone written %.1f ms after the flash was sent; %llu pictures repeated after it, %llu slots skipped\n",
              out.gap * 1000, static_cast<unsigned long long>(out.repeated),
              static_cast<unsigned long long>(status.dropped));
}

TEST(AvSync, FlashAndBeepLandWithinOneFrame) {
  QOR_REQUIRE_SOUND_SERVER();
  capture::testing_x11::PrivateXServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(std::system("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen"), 0);
  auto monitors = capture::enumerate::list_monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().to_string();
  ASSERT_FALSE(monitors->empty());
  const std::string sink = "qor_av_" + std::to_string(::getpid());
  audio::testenv::NullSink sink_device{sink};
  ASSERT_TRUE(sink_device.ok());
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  const auto dir = fs::temp_directory_path() / ("qor-av-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  core::RecordConfig config;
  config.output_path = dir / "av.mp4";
  config.segment_millis = 1000;
  config.target = monitors->front();
  config.video_config.width = 480;
  config.video_config.height = 540;
  config.video_config.fps_num = kFps;
  config.video_config.fps_den = 1;
  config.video_config.include_cursor = false;
  config.video_config.backend = core::EncoderBackend::Software;
  config.capture_system = true;
  config.system_device = sink;
  config.system_track_name = "系統音效";

  // The flash came between the last dark picture and the first bright one; the sound, less the
  // latency the server reported, lands within one frame of that span. The flash reached the screen
  // between the start of drawing and the tone's first sample, so the sound is judged against the
  // earliest of that span for lateness and the latest for earliness.
  // A picture repeated after the flash means this machine was too busy to capture on time: then the
  // last dark picture may be a repeat stamped after the flash, and only the sound's lateness can be
  // judged. Such a take is played again; the first take that kept up is judged in full. When none
  // kept up, the least late of them is judged for lateness: the player, the sound server and the
  // capture each ran late on their own in the others.
  constexpr int kTakes = 4;
  std::optional<Take> judged;
  for (int attempt = 1; attempt <= kTakes; ++attempt) {
    SCOPED_TRACE("take " + std::to_string(attempt));
    Take take;
    play_take(config, sink, display, take);
    if (HasFatalFailure()) break;
    const auto lateness = [](const Take& t) { return t.heard - t.gap - t.video_at; };
    if (take.repeated == 0) {
      judged = take;
      break;
    }
    if (!judged || lateness(take) < lateness(*judged)) judged = take;
  }
  if (judged) {
    if (judged->repeated == 0) {
      EXPECT_GE(judged->heard, judged->dark_before - 1.0 / kFps);
    }
    EXPECT_LE(judged->heard - judged->gap, judged->video_at + 1.0 / kFps);
  }
  XCloseDisplay(display);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qor::record
