// The desktop program and a window source that shows nothing: started while the window is minimized,
// the recording is refused before any sound is taken and the user is told why in the program's
// language; minimized during a recording, the window's last picture stands and the file keeps every
// second of sound. Runs the real program with a sound server of the test's own; the window is minimized
// as a window manager does it (unmapped, its WM_STATE iconic), so the test does not wait on one.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor-audio/device_test_env.hpp"
#include "qor-ui/model/settings.hpp"
// Last: it brings Xlib, whose macros clash with names above.
#include "qor-ui/testing/program_test.hpp"
#include "qor-ui/testing/client_window.hpp"

namespace {

using namespace qor::ui::program_test;
namespace settings = qor::ui::settings;

constexpr const char* kTitle = "qor-minimized-source";

class MinimizedWindow : public ProgramTest {
 protected:

  // The program, set to record the window `kTitle` with system sound (a tone plays) into its own folder.
  Window start_program() {
    if (!pulse_.ready()) return 0;
    env_["PULSE_SERVER"] = pulse_.server();
    env_["QUORIN_LOG"] = "info,Quorin::app=debug";
    auto s = settings::Settings::defaults();
    s.lang = qor::ui::i18n::Lang::En;
    s.output_dir = dir_ / "videos";
    s.source = settings::SourceChoice{settings::SourceChoice::Window{kTitle, "XLogo"}};
    s.capture_system = true;
    s.capture_mic = false;
    s.hotkeys.clear();
    s.hotkeys["toggle_recording"] = settings::Hotkey{true, true, true, false, 'K'};
    const Window w = start_with(s);
    if (w == 0 || !wait_until_grabbed(XK_K, ControlMask | Mod1Mask | ShiftMask)) return 0;
    if (!wait_logged("第一次列出擷取來源")) return 0;
    return w;
  }
  // A plain window of the test's own, shown (or made minimized) as an application's.
  void open_source_window(bool minimized = false) {
    source_ = qor::testing_windows::open_client_window(dpy_.get(), kTitle, 500, 300, minimized);
  }
  void minimize_source_window() { qor::testing_windows::minimize_client_window(dpy_.get(), source_); }

  Window source_ = 0;
  qor::audio::testenv::PrivateServer pulse_;
};

TEST_F(MinimizedWindow, StartedWhileMinimizedIsRefusedInTheProgramsLanguage) {
  open_source_window(true);
  const Window w = start_program();
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());
  key("ctrl+alt+shift+k");
  ASSERT_TRUE(wait_logged("引擎已回覆錄製的啟動")) << read_all(log_file());
  ASSERT_TRUE(wait_logged("Recording failed：No picture came from the source", 10s)) << read_all(log_file());
  EXPECT_TRUE(wait_logged("check that it is not minimized", 1s)) << read_all(log_file());
  // The record button said what the start waited for, while it waited.
  EXPECT_TRUE(wait_logged("等待來源的第一個畫面", 1s)) << read_all(log_file());
  EXPECT_TRUE(wait_for_files(dir_ / "videos", ".mp4", 1s).empty());
  request_close(w);
  ASSERT_EQ(wait_exit(child_, 30s), 0) << read_all(child_.err);
}

TEST_F(MinimizedWindow, MinimizedDuringARecordingKeepsEverySecondOfSound) {
  open_source_window();
  const Window w = start_program();
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());
  // A tone on the private server's speakers, on short periods as a sound card plays.
  std::vector<std::int16_t> tone(48000 * 2 * 30);
  for (std::size_t i = 0; i < tone.size() / 2; ++i) {
    tone[2 * i] = tone[2 * i + 1] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 48000.0));
  }
  // The player finds the private server through the environment it starts with.
  const std::string shared_server = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", pulse_.server().c_str(), 1);
  qor::audio::testenv::Player player("doomed", "s16le", 48000, 2, tone.data(), tone.size() * sizeof(std::int16_t));
  setenv("PULSE_SERVER", shared_server.c_str(), 1);
  ASSERT_TRUE(player.wait_started());

  key("ctrl+alt+shift+k");
  const auto files = wait_for_files(dir_ / "videos", ".mp4", 60s);
  ASSERT_EQ(files.size(), 1u) << read_all(log_file());
  std::this_thread::sleep_for(1s);
  minimize_source_window();
  std::this_thread::sleep_for(2s);
  key("ctrl+alt+shift+k");
  ASSERT_TRUE(wait_logged("引擎已收尾錄製")) << read_all(log_file());
  EXPECT_TRUE(wait_logged("Saved ", 10s)) << read_all(log_file());
  request_close(w);
  ASSERT_EQ(wait_exit(child_, 30s), 0) << read_all(child_.err);

  // Every track as long as the picture, and the tone in every half second of the sound.
  const auto [code, said] = qor::audio::testenv::run({"ffprobe", "-v", "error", "-show_entries",
                                                      "stream=codec_type,duration", "-of", "csv=p=0", files[0].string()});
  ASSERT_EQ(code, 0) << said;
  std::istringstream lines(said);
  std::vector<double> durations;
  for (std::string line; std::getline(lines, line);) durations.push_back(std::stod(line.substr(line.find(',') + 1)));
  ASSERT_GE(durations.size(), 2u) << said;
  EXPECT_GE(durations[0], 2.5) << said;
  for (const double d : durations) EXPECT_NEAR(d, durations[0], 0.05) << said;
  const auto sound = qor::audio::testenv::decoded_mono(files[0], 0);
  const std::size_t whole = static_cast<std::size_t>((durations[0] - 0.1) * 48000);
  ASSERT_GE(sound.size(), whole);
  for (std::size_t from = 12000; from + 24000 <= whole; from += 24000) {
    double sum = 0;
    for (std::size_t i = from; i < from + 24000; ++i) sum += static_cast<double>(sound[i]) * sound[i];
    EXPECT_GT(std::sqrt(sum / 24000), 1000.0) << "silent at " << from / 48000.0 << " s";
  }
}

}  // namespace
