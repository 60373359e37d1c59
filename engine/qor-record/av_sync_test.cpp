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
#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"
#include "qor-record/recorder.hpp"

#include <X11/Xlib.h>

namespace qor::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr int kFps = 60;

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

// Plays into the default sink with a desktop player's latency: silence until `go`, then the white
// screen and a full-scale tone in the same instant, as far as this side can tell. When the tone is
// heard comes from the server's latency before each of its first writes (each write's instant plus
// the sound queued ahead of it, less the tone already written), the median of them, so no single
// reading decides. A stream that runs dry around the flash plays later than any reading says: such a
// take is marked and not judged. After the flash the screen keeps changing between two bright
// shades, so every picture slot gets a fresh capture unless the capture falls behind.
class FlashAndBeep {
 public:
  explicit FlashAndBeep(Display* display) : display_(display) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    stream_ = pa_simple_new(nullptr, "qor-av-test", PA_STREAM_PLAYBACK, nullptr, "beep", &spec, nullptr, &attr, &error);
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
  bool measured() const { return measured_; }
  // Engine-clock instants (100-ns units): the flash was sent from `flash_from` and was on the screen by
  // `flash_to`; the tone's first sample was heard at `heard`.
  std::int64_t flash_from() const { return flash_from_; }
  std::int64_t flash_to() const { return flash_to_; }
  std::int64_t heard() const { return heard_; }
  bool ran_dry() const { return ran_dry_; }

 private:
  static constexpr int kChunk = kRate / 200;  // 5 ms
  static constexpr int kReadings = 8;
  static constexpr std::uint64_t kDry = 2'000;  // µs queued: less and the stream is about to run dry

  void play() {
    std::vector<std::int16_t> silence(kChunk * 2, 0), tone(kChunk * 2);
    std::uint64_t phase = 0;
    std::vector<std::int64_t> estimates;
    while (!done_) {
      if (go_ && !fired_ && buffered()) {
        flash_from_ = core::clock::now_100ns();
        XFillRectangle(display_, DefaultRootWindow(display_), gc(WhitePixel(display_, DefaultScreen(display_))), 0, 0,
                       1920, 1080);
        XSync(display_, False);
        flash_to_ = core::clock::now_100ns();
        fired_ = true;
      } else if (fired_) {
        XFillRectangle(display_, DefaultRootWindow(display_), gc(++shade_ % 2 ? 0xC8C8C8 : 0xFFFFFF), 0, 0, 1920, 1080);
        XFlush(display_);
      }
      const bool loud = fired_;
      int error = 0;
      if (loud && estimates.size() < kReadings) {
        const std::uint64_t queued = pa_simple_get_latency(stream_, &error);
        if (queued < kDry) ran_dry_ = true;
        const std::int64_t written = static_cast<std::int64_t>(estimates.size()) * kChunk * 10'000'000 / kRate;
        estimates.push_back(core::clock::now_100ns() + static_cast<std::int64_t>(queued) * 10 - written);
        if (estimates.size() == kReadings) {
          std::nth_element(estimates.begin(), estimates.begin() + kReadings / 2, estimates.end());
          heard_ = estimates[kReadings / 2];
          measured_ = true;
        }
      }
      if (loud) {
        for (int i = 0; i < kChunk; ++i, ++phase) {
          tone[2 * i] = tone[2 * i + 1] =
              static_cast<std::int16_t>(std::lround(30000 * std::sin(2 * M_PI * 1000.0 * phase / kRate)));
        }
      }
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
  std::atomic<bool> go_{false}, done_{false}, fired_{false}, measured_{false}, ran_dry_{false};
  std::atomic<std::int64_t> flash_from_{0}, flash_to_{0}, heard_{0};
  unsigned shade_ = 0;
  std::map<unsigned long, GC> gcs_;  // freed with the player, before the display closes
};

// What one take measured, in seconds.
struct Take {
  double video_at = 0;   // file time of the first bright picture
  double sound_at = 0;   // file time the sound puts the flash at: the tone's onset less its delay
  double placement = 0;  // the onset's file time less the instant it was heard, on the recording clock
  bool ran_dry = false;
  std::uint64_t repeated = 0;  // pictures repeated after the flash: the capture fell behind
};

// The recording's start instant, as the recorder logs it.
std::optional<std::int64_t> logged_start(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    const auto at = l.find("錄製起點 monotonic_100ns=");
    if (at != std::string::npos) return std::atoll(l.c_str() + at + std::string("錄製起點 monotonic_100ns=").size());
  }
  return std::nullopt;
}

// Records the monitor and the default sink while the screen flashes and the tone starts together.
// With `player_first` the player's stream plays silence from before the start; without it the sink
// has no client until the recording runs, as a sink that was idle when the user pressed record.
void play_take(core::RecordConfig config, Display* display, bool player_first, Take& out) {
  XSetWindowBackground(display, DefaultRootWindow(display), BlackPixel(display, DefaultScreen(display)));
  XClearWindow(display, DefaultRootWindow(display));
  XSync(display, False);
  const fs::path file = config.output_path;
  fs::remove(file);
  std::optional<FlashAndBeep> beep;
  if (player_first) {
    beep.emplace(display);
    ASSERT_TRUE(beep->ok());
  }
  log::install_memory(*log::Filter::parse("qor_audio::track=debug,qor_record=debug"));
  auto rec = Recorder::start(std::move(config));
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  std::vector<std::string> lines;
  const auto take_lines = [&] {
    for (auto& l : log::take_memory_lines()) lines.push_back(std::move(l));
  };
  if (!player_first) {
    // The sink's first client after the monitor: started once the recording runs.
    ASSERT_TRUE(within(60s, [&] { return rec->status().frames > 0; }));
    beep.emplace(display);
    ASSERT_TRUE(beep->ok());
  }
  // The flash and the tone come once both tracks run: the first picture is in, and sound arrives.
  const bool running = within(60s, [&] {
    take_lines();
    const bool sound = std::any_of(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.find("第一批聲音到達") != std::string::npos; });
    const auto st = rec->status();
    return sound && st.state == RecordingState::Recording && st.frames > 0;
  });
  ASSERT_TRUE(running) << "no first picture and sound within 60 s";
  beep->go();
  ASSERT_TRUE(within(60s, [&] { return beep->fired() && beep->measured(); })) << "the flash was never drawn";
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
  take_lines();
  log::install_memory(*log::Filter::parse("warn"));
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  const auto start_instant = logged_start(lines);
  ASSERT_TRUE(start_instant.has_value()) << "the recorder logged no start instant";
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
  // The flash was on the screen somewhere between the start and the end of its drawing: its middle.
  const double flash = static_cast<double>(beep->flash_from() + beep->flash_to()) / 2;
  out.video_at = times[frame];
  out.sound_at = audio_at - (static_cast<double>(beep->heard()) - flash) / 1e7;
  out.placement = audio_at - static_cast<double>(beep->heard() - *start_instant) / 1e7;
  out.ran_dry = beep->ran_dry();
  out.repeated = status.duplicated - at_flash.duplicated;
  std::printf("take: flash in the slot from %.4f s, sound says %.4f s: offset %+.1f ms from the slot's middle; onset "
              "placed %+.1f ms from when it was heard; drawing took %.1f ms%s; %llu pictures repeated after it\n",
              out.video_at, out.sound_at, (out.sound_at - out.video_at - 0.5 / kFps) * 1000, out.placement * 1000,
              static_cast<double>(beep->flash_to() - beep->flash_from()) / 1e4, out.ran_dry ? "; player ran dry" : "",
              static_cast<unsigned long long>(out.repeated));
}

// The left half of the test screen as a monitor of its own; none when it cannot be set up.
std::vector<core::MonitorInfo> left_monitor() {
  if (std::system("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen") != 0) return {};
  auto monitors = capture::enumerate::list_monitors();
  return monitors ? *monitors : std::vector<core::MonitorInfo>{};
}

core::RecordConfig av_config(const core::MonitorInfo& monitor, const fs::path& dir) {
  core::RecordConfig config;
  config.output_path = dir / "av.mp4";
  config.segment_millis = 1000;
  config.target = monitor;
  config.video_config.width = 480;
  config.video_config.height = 540;
  config.video_config.fps_num = kFps;
  config.video_config.fps_den = 1;
  config.video_config.include_cursor = false;
  config.video_config.backend = core::EncoderBackend::Software;
  config.capture_system = true;
  config.system_track_name = "系統音效";
  return config;
}

// Every take is judged in both directions: the sound puts the flash within one frame of the first
// bright picture, and the sound lands within one frame of when it was heard on the recording's own
// clock. A picture is shown for its whole slot, the one that holds the instant it was grabbed, so
// the flash lies somewhere in that slot: the sound is judged against the slot's middle. A capture
// that fell behind (pictures repeated after the flash) grabbed the flash late, and its picture can
// only be late: then the sound is judged for lateness against the picture, and in both directions
// against the clock. A take whose player ran dry says nothing and is played again.
void judge_takes(const std::function<void(Take&)>& play, int takes) {
  int judged = 0;
  for (int attempt = 1; judged < takes && attempt <= takes + 4; ++attempt) {
    SCOPED_TRACE("take " + std::to_string(attempt));
    Take take;
    play(take);
    if (::testing::Test::HasFatalFailure()) return;
    if (take.ran_dry) continue;
    ++judged;
    if (take.repeated == 0) EXPECT_NEAR(take.sound_at, take.video_at + 0.5 / kFps, 1.0 / kFps);
    else EXPECT_LE(take.sound_at, take.video_at + 1.5 / kFps);
    EXPECT_NEAR(take.placement, 0.0, 1.0 / kFps);
  }
  EXPECT_EQ(judged, takes) << "the player ran dry in too many takes";
}

// A sink that kept a low-latency client from before the recording (the test environment's keep-awake
// stream) and a player that plays from before the start.
TEST(AvSync, FlashAndBeepLandWithinOneFrame) {
  QOR_REQUIRE_SOUND_SERVER();
  capture::testing_x11::PrivateXServer server;
  ASSERT_TRUE(server.ok());
  const auto monitors = left_monitor();
  ASSERT_FALSE(monitors.empty());
  const std::string sink = "qor_av_" + std::to_string(::getpid());
  audio::testenv::NullSink sink_device{sink};
  ASSERT_TRUE(sink_device.ok());
  const char* had_sink = std::getenv("PULSE_SINK");
  const std::string old_sink = had_sink ? had_sink : "";
  ::setenv("PULSE_SINK", sink.c_str(), 1);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const auto dir = fs::temp_directory_path() / ("qor-av-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto config = av_config(monitors.front(), dir);
  config.system_device = sink;
  judge_takes([&](Take& t) { play_take(config, display, true, t); }, 2);
  XCloseDisplay(display);
  if (had_sink) ::setenv("PULSE_SINK", old_sink.c_str(), 1);
  else ::unsetenv("PULSE_SINK");
  fs::remove_all(dir);
}

// A sound server of its own whose sink had no client at all before the recording: no keep-awake
// stream, no suspend and resume. The sink renders in long blocks until the player asks for less, and
// changes its latency while the recording starts; the sound still lands within one frame.
TEST(AvSync, SinkWithNoClientBeforeTheStart) {
  capture::testing_x11::PrivateXServer server;
  ASSERT_TRUE(server.ok());
  const auto monitors = left_monitor();
  ASSERT_FALSE(monitors.empty());
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const auto dir = fs::temp_directory_path() / ("qor-av-idle-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const char* had_server = std::getenv("PULSE_SERVER");
  const std::string old_server = had_server ? had_server : "";
  judge_takes(
      [&](Take& t) {
        audio::testenv::PrivateServer sound;
        ASSERT_TRUE(sound.ready());
        ::setenv("PULSE_SERVER", sound.server().c_str(), 1);
        // Idle, as a sink nobody played to for a while.
        std::this_thread::sleep_for(2s);
        play_take(av_config(monitors.front(), dir), display, false, t);
      },
      2);
  if (had_server) ::setenv("PULSE_SERVER", old_server.c_str(), 1);
  else ::unsetenv("PULSE_SERVER");
  XCloseDisplay(display);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qor::record
