#pragma once
// An outside stimulus for checking that picture and sound which happen together land together in a
// recording: a white flash on the X root window and a full-scale 1 kHz tone on the default sink, made
// at one instant by this process, and the reading of where both landed in the recorded file. Used by
// the engine's own check and by the console program's.

#include <gtest/gtest.h>

#include <pulse/simple.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qor-audio/device_test_env.hpp"
#include "qor-core/clock.hpp"

// After the engine's headers: Xlib's macros (Status, None, ...) would clash with their names.
#include <X11/Xlib.h>

namespace qor::record::av_test {

inline constexpr int kRate = 48000;
inline constexpr int kFps = 60;

inline std::string run(const std::string& cmd) { return audio::testenv::run({"sh", "-c", cmd}).second; }

// Polls `done` until it holds or `limit` passed; whether it held.
inline bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The numbers in a reader's output; its CSV may end a row with a comma for an empty section.
inline std::vector<double> numbers(std::string text) {
  std::replace(text.begin(), text.end(), ',', ' ');
  std::vector<double> out;
  std::istringstream in(text);
  for (double v; in >> v;) out.push_back(v);
  return out;
}

// The recording's start instant on the monotonic clock, as the recorder logs it at debug level.
inline std::optional<std::int64_t> logged_start(std::string_view log_text) {
  constexpr std::string_view kLine = "錄製起點 monotonic_100ns=";
  const auto at = log_text.find(kLine);
  if (at == std::string_view::npos) return std::nullopt;
  return std::atoll(std::string(log_text.substr(at + kLine.size(), 24)).c_str());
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
  FlashAndBeep(const FlashAndBeep&) = delete;
  FlashAndBeep& operator=(const FlashAndBeep&) = delete;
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
    // A 20 ms buffer runs dry when a busy machine leaves this thread waiting: where the test may (as
    // root), the player goes before the load. Elsewhere the call fails and dry takes are played again.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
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

// Blacks out the root window, so the flash is the first bright picture.
inline void darken(Display* display) {
  XSetWindowBackground(display, DefaultRootWindow(display), BlackPixel(display, DefaultScreen(display)));
  XClearWindow(display, DefaultRootWindow(display));
  XSync(display, False);
}

// What one take measured, in seconds.
struct Take {
  double video_at = 0;   // file time of the first bright picture
  double sound_at = 0;   // file time the sound puts the flash at: the tone's onset less its delay
  double placement = 0;  // the onset's file time less the instant it was heard, on the recording clock
  bool ran_dry = false;
  // How long the X server took to draw the flash, when that was more than half a frame: where the flash
  // lies, and when a grab sent meanwhile read the screen, is then unknown by as much (seconds; else 0).
  double held_up = 0;
  // The capture fell behind around the flash: the flash was grabbed late, and its picture can only be
  // late.
  bool picture_late = false;
};

// File time of the first bright picture of a recording's video track; fails the test when there is
// none, or when the very first picture is bright (the flash must come after the start).
inline void first_bright_picture(const std::filesystem::path& file, double& at) {
  const auto times = numbers(run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" +
                                 file.string() + "'"));
  const auto luma = numbers(run("ffmpeg -v error -i '" + file.string() +
                                "' -map 0:v:0 -vf scale=1:1,format=gray -fps_mode passthrough -f rawvideo - | od -An -v -tu1"));
  ASSERT_EQ(times.size(), luma.size());
  std::size_t frame = 0;
  while (frame < luma.size() && luma[frame] < 128) ++frame;
  ASSERT_LT(frame, luma.size()) << "no bright picture in the recording";
  ASSERT_GT(frame, 0u) << "the recording begins bright";
  at = times[frame];
}

// File time of the first loud sample of audio track `stream`, placed by the track's own start time.
inline void first_loud_sound(const std::filesystem::path& file, int stream, double& at) {
  const auto start = numbers(run("ffprobe -v error -select_streams a:" + std::to_string(stream) +
                                 " -show_entries stream=start_time -of csv=p=0 '" + file.string() + "'"));
  const auto pcm = audio::testenv::decoded_mono(file, stream);
  const auto loud = std::find_if(pcm.begin(), pcm.end(), [](std::int16_t v) { return std::abs(v) > 8000; });
  ASSERT_NE(loud, pcm.end()) << "no loud sound in audio track " << stream;
  const auto sample = static_cast<std::size_t>(loud - pcm.begin());
  at = (start.empty() ? 0.0 : start.front()) + static_cast<double>(sample) / kRate;
}

// Reads where the flash and the tone landed in audio track `stream` of `file`, against the recording's
// `start` instant. `repeated`: the pictures repeated after the flash, when the recorder told; without
// it a picture counts as grabbed late when its slot begins after the flash was on the screen (the
// slot that held the flash got an older picture).
inline void measure_take(const std::filesystem::path& file, int stream, const FlashAndBeep& beep, std::int64_t start,
                         std::optional<std::uint64_t> repeated, Take& out) {
  double video_at = 0;
  double audio_at = 0;
  first_bright_picture(file, video_at);
  if (::testing::Test::HasFatalFailure()) return;
  first_loud_sound(file, stream, audio_at);
  if (::testing::Test::HasFatalFailure()) return;
  // The flash was on the screen somewhere between the start and the end of its drawing: its middle.
  const double flash = static_cast<double>(beep.flash_from() + beep.flash_to()) / 2;
  // Where the picture's slot begins, against the flash on the recording clock: within a frame before
  // it when the capture kept up.
  const double picture_placement = video_at - (flash - static_cast<double>(start)) / 1e7;
  out.video_at = video_at;
  out.sound_at = audio_at - (static_cast<double>(beep.heard()) - flash) / 1e7;
  out.placement = audio_at - static_cast<double>(beep.heard() - start) / 1e7;
  out.ran_dry = beep.ran_dry();
  const double drawing = static_cast<double>(beep.flash_to() - beep.flash_from()) / 1e7;
  out.held_up = drawing > 0.5 / kFps ? drawing : 0.0;
  const double flash_shown = static_cast<double>(beep.flash_to() - start) / 1e7;
  out.picture_late = repeated ? *repeated > 0 : video_at > flash_shown;
  std::printf("take (audio track %d): flash in the slot from %.4f s, sound says %.4f s: offset %+.1f ms from the "
              "slot's middle; onset placed %+.1f ms from when it was heard; slot begins %+.1f ms from the flash; "
              "drawing took %.1f ms%s%s; %s\n",
              stream, out.video_at, out.sound_at, (out.sound_at - out.video_at - 0.5 / kFps) * 1000,
              out.placement * 1000, picture_placement * 1000,
              drawing * 1000, out.held_up > 0 ? " (held up: the picture judged that much wider)" : "",
              out.ran_dry ? "; player ran dry" : "",
              repeated ? (std::to_string(*repeated) + " pictures repeated after it").c_str()
                       : (out.picture_late ? "picture grabbed late" : "picture on time"));
}

// Judges one take in both directions: the sound puts the flash within one frame of the first bright
// picture, and the sound lands within one frame of when it was heard on the recording's own clock. A
// picture is shown for its whole slot, the one that holds the instant it was grabbed, so the flash
// lies somewhere in that slot: the sound is judged against the slot's middle. A picture grabbed late
// can only be late: then the sound is judged for lateness against the picture, and in both
// directions against the clock. A flash the X server was slow to draw lies anywhere in its drawing, and a
// grab sent meanwhile may have read the screen that much after its instant: the picture is judged that
// much wider, the sound against the clock as ever.
inline void judge(const Take& take) {
  if (!take.picture_late) EXPECT_NEAR(take.sound_at, take.video_at + 0.5 / kFps, 1.0 / kFps + take.held_up);
  else EXPECT_LE(take.sound_at, take.video_at + 1.5 / kFps + take.held_up);
  EXPECT_NEAR(take.placement, 0.0, 1.0 / kFps);
}

// Plays `takes` takes and judges each of them. `play` fills one take per audio track it measured; a
// take whose player ran dry says nothing and is played again: with every core busy a player has run
// dry in five takes in a row.
inline void judge_takes(const std::function<void(std::vector<Take>&)>& play, int takes) {
  int judged = 0;
  for (int attempt = 1; judged < takes && attempt <= takes + 8; ++attempt) {
    SCOPED_TRACE("take " + std::to_string(attempt));
    std::vector<Take> measured;
    play(measured);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_FALSE(measured.empty());
    if (measured.front().ran_dry) continue;
    ++judged;
    for (const auto& t : measured) judge(t);
  }
  EXPECT_EQ(judged, takes) << "the player ran dry in too many takes";
}

}  // namespace qor::record::av_test
