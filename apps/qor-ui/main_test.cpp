// The desktop program as a user starts it: its window, its log, a recording through a hotkey, a clean
// close, and a clean failure without a display.

#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor-ui/settings.hpp"
// Last: it brings Xlib, whose macros clash with names above.
#include "qor-ui/program_test.hpp"

namespace {

using namespace qor::ui::program_test;

TEST_F(ProgramTest, OpensItsWindowLogsAndClosesCleanly) {
  start();
  ASSERT_GT(child_.pid, 0);
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << read_all(child_.err);
  expect_window_size(w, 440, 600, 400, 420);

  // The dark panel is painted (its background is (21, 23, 28)).
  EXPECT_TRUE(pixel_matches(w, 2, 300, 0x15171C)) << std::hex << pixel_at(w, 2, 300);

  request_close(w);
  EXPECT_EQ(wait_exit(child_, 15s), 0) << read_all(child_.err);
  const auto log = read_all(log_file());
  EXPECT_NE(log.find("INFO Quorin: Quorin 啟動 version=0.3.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("\x1b["), std::string::npos);  // no colour codes in the file
  EXPECT_TRUE(fs::exists(settings_file()));  // saved at exit

  // A second run appends its own start line.
  start();
  const Window again = find_window("Quorin");
  ASSERT_NE(again, 0u);
  request_close(again);
  EXPECT_EQ(wait_exit(child_, 15s), 0);
  const auto log2 = read_all(log_file());
  EXPECT_TRUE(log2.starts_with(log));
  std::size_t starts = 0;
  for (auto p = log2.find("Quorin 啟動"); p != std::string::npos; p = log2.find("Quorin 啟動", p + 1)) ++starts;
  EXPECT_EQ(starts, 2u);
}

using HotkeyProgram = DesktopProgramTest;

TEST_P(HotkeyProgram, RecordsTheTestPatternAndClosingFinishesTheFile) {
  auto s = qor::ui::settings::Settings::defaults();
  s.lang = qor::ui::i18n::Lang::En;
  s.output_dir = dir_ / "videos";
  s.source = qor::ui::settings::SourceChoice{qor::ui::settings::SourceChoice::TestPattern{}};
  s.capture_system = false;
  s.capture_mic = false;
  s.segment_millis = 500;
  // A combination of its own: programs of other tests may hold the default ones.
  s.hotkeys.clear();
  s.hotkeys["toggle_recording"] = qor::ui::settings::Hotkey{true, true, true, false, 'K'};
  fs::create_directories(settings_file().parent_path());
  ASSERT_TRUE(s.save_to(settings_file()));

  start();
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << read_all(child_.err);
  ASSERT_TRUE(wait_until_grabbed(XK_K, ControlMask | Mod1Mask | ShiftMask));
  key("ctrl+alt+shift+k");
  // The file appears once the video reached the writer, which a busy machine may take seconds to do; from
  // then on the recording's clock runs with the wall clock.
  ASSERT_EQ(wait_for_files(s.output_dir, ".mp4", 60s).size(), 1u) << read_all(log_file());
  std::this_thread::sleep_for(1500ms);
  // Closing the window while recording finishes the file first.
  request_close(w);
  ASSERT_EQ(wait_exit(child_, 20s), 0) << read_all(child_.err);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(s.output_dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u) << read_all(log_file());
  EXPECT_EQ(files[0].extension(), ".mp4");
  EXPECT_NE(read_all(log_file()).find("關閉程式前先收尾進行中的錄製"), std::string::npos);

  const auto probe = spawn({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height:format=duration",
                            "-of", "default=noprint_wrappers=1", files[0].string()},
                           {}, dir_);
  ASSERT_EQ(wait_exit(probe, 20s), 0) << read_all(probe.err);
  const auto out = read_all(probe.out);
  EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
  EXPECT_NE(out.find("width=1280"), std::string::npos) << out;
  EXPECT_NE(out.find("height=720"), std::string::npos) << out;
  const auto d = out.find("duration=");
  ASSERT_NE(d, std::string::npos);
  EXPECT_GT(std::stod(out.substr(d + 9)), 1.0) << out;
}

TEST_P(HotkeyProgram, TakesAScreenshotAndFlipsTheMicrophone) {
  auto s = qor::ui::settings::Settings::defaults();
  s.lang = qor::ui::i18n::Lang::En;
  s.output_dir = dir_ / "pictures";
  s.source = qor::ui::settings::SourceChoice{qor::ui::settings::SourceChoice::PrimaryScreen{}};
  s.mic_muted = true;
  s.hotkeys.clear();
  s.hotkeys["screenshot"] = qor::ui::settings::Hotkey{true, true, true, false, 'J'};
  s.hotkeys["toggle_mic"] = qor::ui::settings::Hotkey{true, true, true, false, 'U'};
  fs::create_directories(settings_file().parent_path());
  ASSERT_TRUE(s.save_to(settings_file()));

  start();
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << read_all(child_.err);
  ASSERT_TRUE(wait_until_grabbed(XK_J, ControlMask | Mod1Mask | ShiftMask));
  ASSERT_TRUE(wait_until_grabbed(XK_U, ControlMask | Mod1Mask | ShiftMask));
  key("ctrl+alt+shift+j");
  key("ctrl+alt+shift+u");
  // The file appears under its name only once it is complete (a temporary name is used meanwhile). A busy
  // machine may take many seconds to open the capture and encode the picture.
  const auto files = wait_for_files(s.output_dir, ".png", 60s);
  ASSERT_EQ(files.size(), 1u) << read_all(log_file());
  EXPECT_GT(fs::file_size(files[0]), 0u);
  // The microphone switch is saved at once.
  bool muted = true;
  const auto flipped_by = std::chrono::steady_clock::now() + 60s;
  while (muted && std::chrono::steady_clock::now() < flipped_by) {
    muted = qor::ui::settings::load_from(settings_file()).mic_muted;
    if (muted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(muted);
  request_close(w);
  EXPECT_EQ(wait_exit(child_, 15s), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, HotkeyProgram, ::testing::Values(Desktop::Bare, Desktop::Openbox), desktop_name);

// A window manager that was killed leaves its properties on the root window; the program still starts.
class AfterAKilledWindowManager : public ProgramTest {
 protected:
  Desktop desktop() const override { return Desktop::Openbox; }
};

TEST_F(AfterAKilledWindowManager, TheProgramStartsAndCloses) {
  wm_->kill_now();
  ASSERT_NE(window_property(DefaultRootWindow(dpy_.get()), "_NET_SUPPORTING_WM_CHECK"), 0u);
  start();
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << read_all(child_.err);
  request_close(w);
  EXPECT_EQ(wait_exit(child_, 15s), 0) << read_all(child_.err);
}

// What ends a session (a logout's SIGTERM, a hang-up, Ctrl+C) ends the program the way closing its
// window does: the recording is finished and the settings are saved.
class EndingSignal : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(EndingSignal, FinishesTheRecordingAndSavesTheSettings) {
  auto s = qor::ui::settings::Settings::defaults();
  s.output_dir = dir_ / "videos";
  s.source = qor::ui::settings::SourceChoice{qor::ui::settings::SourceChoice::TestPattern{}};
  s.capture_system = false;
  s.capture_mic = false;
  s.hotkeys.clear();
  s.hotkeys["toggle_recording"] = qor::ui::settings::Hotkey{true, true, true, false, 'K'};
  fs::create_directories(settings_file().parent_path());
  ASSERT_TRUE(s.save_to(settings_file()));
  // A settings file the program would never write, so a save shows.
  const std::string written_by_hand = read_all(settings_file()) + "\n\n";
  std::ofstream(settings_file()) << written_by_hand;

  start();
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << read_all(child_.err);
  ASSERT_TRUE(wait_until_grabbed(XK_K, ControlMask | Mod1Mask | ShiftMask));
  key("ctrl+alt+shift+k");
  const auto files = wait_for_files(s.output_dir, ".mp4");
  ASSERT_EQ(files.size(), 1u) << read_all(log_file());
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(kill(child_.pid, GetParam()), 0);
  ASSERT_EQ(wait_exit(child_, 20s), 0) << read_all(child_.err);

  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(s.output_dir)) left.push_back(e.path());
  EXPECT_EQ(left, files) << "a journal or a temporary file is left beside the recording";
  EXPECT_NE(read_all(settings_file()), written_by_hand);
  EXPECT_NE(read_all(log_file()).find("關閉程式前先收尾進行中的錄製"), std::string::npos);

  // Every packet decodes without a complaint. The decoded pictures keep the file's own time base: slots a
  // busy machine skipped make ffmpeg guess a coarser frame rate, whose rounding it reports as errors.
  const auto decode = spawn({"ffmpeg", "-v", "error", "-i", files[0].string(), "-enc_time_base", "-1", "-f", "null", "-"},
                            {}, dir_);
  ASSERT_EQ(wait_exit(decode, 60s), 0);
  EXPECT_EQ(read_all(decode.err), "");
  const auto probe = spawn({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                            "default=noprint_wrappers=1:nokey=1", files[0].string()},
                           {}, dir_);
  ASSERT_EQ(wait_exit(probe, 20s), 0) << read_all(probe.err);
  EXPECT_GT(std::stod(read_all(probe.out)), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(ProgramTest, UnusableDataFolderLogsToStandardOutput) {
  std::ofstream(dir_ / "not-a-folder") << "x";
  env_["XDG_CONFIG_HOME"] = (dir_ / "not-a-folder").string();
  env_["NO_COLOR"] = "1";
  start();
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << read_all(child_.err);
  request_close(w);
  EXPECT_EQ(wait_exit(child_, 15s), 0);
  EXPECT_NE(read_all(child_.out).find("Quorin 啟動"), std::string::npos);
}

TEST_F(ProgramTest, WithoutADisplayItFailsWithAnErrorLine) {
  env_["DISPLAY"] = std::nullopt;
  start();
  EXPECT_EQ(wait_exit(child_, 15s), 1);
  EXPECT_TRUE(read_all(child_.err).starts_with("Error: ")) << read_all(child_.err);
}

}  // namespace
