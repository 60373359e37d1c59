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
    Display* d = dpy_.get();
    source_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 500, 300, 320, 240, 0, 0, 0x3366cc);
    XStoreName(d, source_, kTitle);
    XClassHint hint{const_cast<char*>("source"), const_cast<char*>("XLogo")};
    XSetClassHint(d, source_, &hint);
    if (minimized) {
      set_wm_state(3);
    } else {
      XMapWindow(d, source_);
      set_wm_state(1);
    }
    XSync(d, False);
  }
  void minimize_source_window() {
    XUnmapWindow(dpy_.get(), source_);
    set_wm_state(3);
    XSync(dpy_.get(), False);
  }
  // WM_STATE as a window manager sets it: 1 normal, 3 iconic.
  void set_wm_state(long state) {
    Display* d = dpy_.get();
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    const long value[2] = {state, 0};
    XChangeProperty(d, source_, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value), 2);
  }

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
