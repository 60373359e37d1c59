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
// one that does not keeps drawing meanwhile. What is held: the engine's waiting operations (the start and
// stop of a recording, a capture, a listing of sound devices) are never called on the drawing thread (they
// say so themselves in the log), and frames keep coming while the engine works. How long the frames take
// depends on the machine's other work: the figures are printed, and bench/ui-engine-wait gathers them.
constexpr std::size_t kFewestFrames = 3;
constexpr std::string_view kWaitOnDrawingThread = "繪製執行緒呼叫了可能等待的操作";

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
  auto s = screen_recording(dir_ / "videos", qor::ui::settings::Hotkey{true, true, true, false, 'K'});
  s.hotkeys["select_region"] = qor::ui::settings::Hotkey{true, true, true, false, 'L'};
  const Window w = start_with(s);
  ASSERT_NE(w, 0u) << read_all(child_.err);
  ASSERT_TRUE(wait_until_grabbed(XK_K, ControlMask | Mod1Mask | ShiftMask));
  ASSERT_TRUE(wait_until_grabbed(XK_L, ControlMask | Mod1Mask | ShiftMask));
  // Hotkeys act once the first listing has answered, which asks the sound server too; the first picture
  // (fonts baked) is not what is measured.
  ASSERT_TRUE(wait_logged("第一次列出擷取來源")) << read_all(log_file());
  ASSERT_TRUE(wait_logged("主視窗第一個畫面")) << read_all(log_file());

  // The start waits for the sound device, which does not answer for 1.5 s after the program asked: the
  // start waits out its whole bound, however late a busy machine delivered the key.
  ASSERT_EQ(kill(pulse.pid(), SIGSTOP), 0);
  key("ctrl+alt+shift+k");
  const bool start_asked = wait_logged("錄製啟動中");
  if (start_asked) std::this_thread::sleep_for(1500ms);
  kill(pulse.pid(), SIGCONT);
  ASSERT_TRUE(start_asked) << read_all(log_file());
  ASSERT_TRUE(wait_logged("引擎已回覆錄製的啟動")) << read_all(log_file());
  ASSERT_EQ(wait_for_files(s.output_dir, ".mp4", 60s).size(), 1u) << read_all(log_file());

  // The stop joins the sound track, whose server again does not answer for 2 s after the program asked.
  ASSERT_EQ(kill(pulse.pid(), SIGSTOP), 0);
  key("ctrl+alt+shift+k");
  const bool stop_asked = wait_logged("錄製收尾中");
  if (stop_asked) std::this_thread::sleep_for(2s);
  kill(pulse.pid(), SIGCONT);
  ASSERT_TRUE(stop_asked) << read_all(log_file());
  ASSERT_TRUE(wait_logged("引擎已收尾錄製")) << read_all(log_file());

  key("ctrl+alt+shift+l");
  ASSERT_TRUE(wait_logged("選取介面的凍結畫面已就緒")) << read_all(log_file());
  hold_key("Escape");
  request_close(w);
  ASSERT_EQ(wait_exit(child_, 30s), 0) << read_all(child_.err);

  const auto lines = lines_of(log_file());
  EXPECT_EQ(read_all(log_file()).find(kWaitOnDrawingThread), std::string::npos) << read_all(log_file());
  struct Wait {
    const char* what;
    const char* asked;
    const char* answered;
    std::int64_t at_least_us;  // how long the engine surely took: the frames kept coming meanwhile
    bool with_answer;          // the frame that takes the answer counts too
  };
  // The start waits up to 1 s for its sound device; how long a stop or a capture takes depends on the
  // machine. The selector is measured while its picture is taken and uploaded.
  const Wait waits[] = {
      {"start", "錄製啟動中", "引擎已回覆錄製的啟動", 900'000, true},
      {"stop", "錄製收尾中", "引擎已收尾錄製", 0, true},
      {"selector", "開啟選取介面", "選取介面的凍結畫面已就緒", 0, false},
  };
  for (const auto& wait : waits) {
    const auto span = span_of(lines, wait.asked, wait.answered, wait.with_answer);
    ASSERT_TRUE(span) << wait.what << "\n" << read_all(log_file());
    std::printf("%s: %zu frames over %.1f ms, longest interval %.1f ms, of the program's own time %.1f ms\n",
                wait.what, span->frames, span->length_us / 1000.0, span->longest_interval_us / 1000.0,
                span->longest_own_interval_us / 1000.0);
    EXPECT_GE(span->length_us, wait.at_least_us) << wait.what;
    EXPECT_GE(span->frames, kFewestFrames) << wait.what << ":\n" << span->lines;
  }
  if (const auto shown = span_of(lines, "開啟選取介面", "選取介面的凍結畫面已就緒", true)) {
    std::printf("selector with the frame that shows it: longest own interval %.1f ms\n",
                shown->longest_own_interval_us / 1000.0);
  }
}

}  // namespace
