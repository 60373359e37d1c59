// Picture and sound that happen together land together in the file: a flash on the screen and a
// tone on the speakers, made at one instant while a monitor and the system sound are recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor-audio/device_test_env.hpp"
#include "qor-capture/enumerate.hpp"
#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-core/log.hpp"
#include "qor-record/recorder.hpp"
// Last: it brings in Xlib, whose macros (Status, None, ...) would clash with the engine's names.
#include "qor-record/av_sync_test_rig.hpp"

namespace qor::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using av_test::FlashAndBeep;
using av_test::kFps;
using av_test::Take;
using av_test::within;

// Records the monitor and the default sink while the screen flashes and the tone starts together.
// With `player_first` the player's stream plays silence from before the start; without it the sink
// has no client until the recording runs, as a sink that was idle when the user pressed record.
void play_take(core::RecordConfig config, Display* display, bool player_first, std::vector<Take>& out) {
  av_test::darken(display);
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
  std::optional<std::int64_t> start_instant;
  for (const auto& l : lines) {
    if (!start_instant) start_instant = av_test::logged_start(l);
  }
  ASSERT_TRUE(start_instant.has_value()) << "the recorder logged no start instant";
  Take take;
  av_test::measure_take(file, 0, *beep, *start_instant, status.duplicated - at_flash.duplicated, take);
  out.push_back(take);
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
  av_test::judge_takes([&](std::vector<Take>& t) { play_take(config, display, true, t); }, 2);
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
  av_test::judge_takes(
      [&](std::vector<Take>& t) {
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
