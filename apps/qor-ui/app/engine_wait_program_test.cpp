// The desktop program keeps drawing while the engine works for it: a recording that starts while the sound
// server does not answer, one that stops while it does not answer, and the region selector's frozen
// picture. The program writes when each frame began and how long it took; between the request and the
// engine's answer the frames must keep coming.

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor-audio/device_test_env.hpp"
#include "qor-ui/model/settings.hpp"
#include "qor-ui/testing/frame_trace.hpp"
// Last: it brings Xlib, whose macros clash with names above.
#include "qor-ui/testing/program_test.hpp"

namespace {

using namespace qor::ui::program_test;
using namespace qor::ui::frame_trace;

// A window that waits for the engine runs one frame for the whole wait and one more to take the answer;
// one that does not keeps drawing every 33 ms meanwhile. Frames must keep coming, and no frame, nor the
// gap from one frame's start to the next, may take over 250 ms of the program's own time: the wall time
// less what the UI thread spent waiting for a CPU (the kernel's run-queue figure, which the program logs
// with each frame). Wall-clock gaps are printed as well but not held to it: in a full parallel test run
// this machine's other work alone can keep a ready thread off every CPU for longer than that. The own
// time still holds the X server's answers, which that run's other tests share: 121 ms was seen there
// during a start, where a quiet machine takes 35-50 ms.
//
// The selector is held to 300 ms while its picture is taken on a worker and uploaded a band per frame.
// Its window was made ahead, hidden, so the frame that then shows it only maps it; but that frame draws
// the whole monitor once on the UI thread and waits for the X server to map the window and take the
// picture, and a CPU-starved X server answers late: 72-115 ms on a machine at a load of 6-9, 107-295 ms
// beside `stress-ng --cpu 8`, 356 ms in a full parallel test run (the frame that made the window took
// 205-614 ms alone). That frame's figure is printed, not held.
constexpr std::size_t kFewestFrames = 3;
constexpr std::int64_t kLongestOwnIntervalUs = 250'000;
constexpr std::int64_t kLongestOwnIntervalWhileTheSelectorOpensUs = 300'000;

class EngineAtWork : public ProgramTest {
 protected:
  void hold_key(const std::string& combo) {
    const auto c = spawn({"xdotool", "keydown", combo, "sleep", "0.3", "keyup", combo}, {}, dir_);
    ASSERT_EQ(wait_exit(c, 10s), 0);
  }
};

TEST_F(EngineAtWork, FramesGoOnWhileARecordingStartsAndStopsAndTheSelectorOpens) {
  qor::audio::testenv::PrivateServer pulse;
  ASSERT_TRUE(pulse.ready());
  env_["PULSE_SERVER"] = pulse.server();
  env_["QUORIN_LOG"] = "info,Quorin::window=trace,Quorin::app=debug,Quorin::region=debug";
  // The software renderer draws on the UI thread itself, so that its waits for a CPU are the UI thread's
  // and counted as such, not hidden in a wait for its own drawing threads.
  env_["LP_NUM_THREADS"] = "0";
  auto s = qor::ui::settings::Settings::defaults();
  s.lang = qor::ui::i18n::Lang::En;
  s.output_dir = dir_ / "videos";
  s.source = qor::ui::settings::SourceChoice{qor::ui::settings::SourceChoice::PrimaryScreen{}};
  s.resolution = qor::ui::settings::Resolution::P360;
  s.capture_system = true;
  s.capture_mic = false;
  s.hotkeys.clear();
  s.hotkeys["toggle_recording"] = qor::ui::settings::Hotkey{true, true, true, false, 'K'};
  s.hotkeys["select_region"] = qor::ui::settings::Hotkey{true, true, true, false, 'L'};
  const Window w = start_with(s);
  ASSERT_NE(w, 0u) << read_all(child_.err);
  ASSERT_TRUE(wait_until_grabbed(XK_K, ControlMask | Mod1Mask | ShiftMask));
  ASSERT_TRUE(wait_until_grabbed(XK_L, ControlMask | Mod1Mask | ShiftMask));
  // Hotkeys act once the first listing has answered, which asks the sound server too; the first picture
  // (fonts baked) is not what is measured.
  ASSERT_TRUE(wait_logged("第一次列出擷取來源")) << read_all(log_file());
  ASSERT_TRUE(wait_logged("主視窗第一個畫面")) << read_all(log_file());

  // The start waits for the sound device, which does not answer for 2 s.
  ASSERT_EQ(kill(pulse.pid(), SIGSTOP), 0);
  key("ctrl+alt+shift+k");
  std::this_thread::sleep_for(2s);
  kill(pulse.pid(), SIGCONT);
  ASSERT_TRUE(wait_logged("引擎已回覆錄製的啟動")) << read_all(log_file());
  ASSERT_EQ(wait_for_files(s.output_dir, ".mp4", 60s).size(), 1u) << read_all(log_file());

  // The stop joins the sound track, whose server again does not answer for 2 s.
  ASSERT_EQ(kill(pulse.pid(), SIGSTOP), 0);
  key("ctrl+alt+shift+k");
  std::this_thread::sleep_for(2s);
  kill(pulse.pid(), SIGCONT);
  ASSERT_TRUE(wait_logged("引擎已收尾錄製")) << read_all(log_file());

  key("ctrl+alt+shift+l");
  ASSERT_TRUE(wait_logged("選取介面的凍結畫面已就緒")) << read_all(log_file());
  hold_key("Escape");
  request_close(w);
  ASSERT_EQ(wait_exit(child_, 30s), 0) << read_all(child_.err);

  const auto lines = lines_of(log_file());
  struct Wait {
    const char* what;
    const char* asked;
    const char* answered;
    std::int64_t at_least_us;  // how long the engine surely took: the frames kept coming meanwhile
    bool with_answer;          // the frame that takes the answer counts too
    std::int64_t longest_own_us;
  };
  // The start waits up to 1 s for its sound device; how long a stop or a capture takes depends on the
  // machine. The selector is measured while its picture is taken and uploaded.
  const Wait waits[] = {
      {"start", "錄製啟動中", "引擎已回覆錄製的啟動", 900'000, true, kLongestOwnIntervalUs},
      {"stop", "錄製收尾中", "引擎已收尾錄製", 0, true, kLongestOwnIntervalUs},
      {"selector", "開啟選取介面", "選取介面的凍結畫面已就緒", 0, false, kLongestOwnIntervalWhileTheSelectorOpensUs},
  };
  for (const auto& wait : waits) {
    const auto span = span_of(lines, wait.asked, wait.answered, wait.with_answer);
    ASSERT_TRUE(span) << wait.what << "\n" << read_all(log_file());
    std::printf("%s: %zu frames over %.1f ms, longest interval %.1f ms, of the program's own time %.1f ms\n",
                wait.what, span->frames, span->length_us / 1000.0, span->longest_interval_us / 1000.0,
                span->longest_own_interval_us / 1000.0);
    EXPECT_GE(span->length_us, wait.at_least_us) << wait.what;
    EXPECT_GE(span->frames, kFewestFrames) << wait.what << ":\n" << span->lines;
    EXPECT_LE(span->longest_own_interval_us, wait.longest_own_us) << wait.what << ":\n" << span->lines;
  }
  if (const auto shown = span_of(lines, "開啟選取介面", "選取介面的凍結畫面已就緒", true)) {
    std::printf("selector with the frame that shows it: longest own interval %.1f ms\n",
                shown->longest_own_interval_us / 1000.0);
  }
}

}  // namespace
