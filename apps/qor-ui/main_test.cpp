// The desktop program as a user starts it: its window, its log, a recording through a hotkey, a clean
// close, and a clean failure without a display.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor-audio/device_test_env.hpp"
#include "qor-audio/device.hpp"
#include "qor-ui/model/i18n.hpp"
#include "qor-ui/model/settings.hpp"
// Last: it brings Xlib, whose macros clash with names above.
#include "qor-ui/testing/program_test.hpp"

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
  const auto s = pattern_recording(dir_ / "videos");
  const auto recording = record_a_second(s);
  ASSERT_TRUE(recording.failure.empty()) << recording.failure;
  const Window w = recording.window;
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
  ASSERT_TRUE(wait_recorded(files[0], 1.0, dir_)) << read_all(log_file());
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

// An output folder the program cannot look into for a moment (here another user's folder, and the
// program runs without root's right to pass every permission check) may come back: the setting is kept
// and saved at exit as it was, and the log says why it could not be checked.
TEST_F(ProgramTest, AnOutputFolderOutOfReachForAMomentIsKept) {
  const fs::path share = dir_ / "share";
  fs::create_directories(share);
  ASSERT_EQ(::chown(share.c_str(), 65534, 65534), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(share.c_str(), 0700), 0);
  auto s = qor::ui::settings::Settings::defaults();
  s.output_dir = share / "Quorin";
  fs::create_directories(settings_file().parent_path());
  ASSERT_TRUE(s.save_to(settings_file()));
  start({"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << read_all(child_.err);
  request_close(w);
  EXPECT_EQ(wait_exit(child_, 15s), 0) << read_all(child_.err);
  const auto saved = qor::ui::settings::load_from(settings_file());
  EXPECT_EQ(saved.output_dir, share / "Quorin") << read_all(log_file());
  const auto log = read_all(log_file());
  EXPECT_NE(log.find("目前無法確認輸出資料夾，保留設定"), std::string::npos) << log;
  EXPECT_NE(log.find("os error 13"), std::string::npos) << log;
}

// A settings file the program cannot make sense of is moved beside its place before anything is saved,
// and the window says so in the language of the defaults it starts on, naming where the old file is.
TEST_F(ProgramTest, AMalformedSettingsFileIsToldInTheWindowAndKeptBesideIt) {
  struct Case {
    const char* locale;
    qor::ui::i18n::Lang lang;
  };
  const std::string malformed = R"({"output_dir": "/srv/share/videos", "fps": 30,)";
  env_["QUORIN_LOG"] = "info,Quorin::app=debug";
  for (const auto& c : {Case{"en_US.UTF-8", qor::ui::i18n::Lang::En}, Case{"zh_TW.UTF-8", qor::ui::i18n::Lang::ZhHant}}) {
    SCOPED_TRACE(c.locale);
    env_["LANG"] = c.locale;
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << malformed;
    fs::path kept = settings_file();
    kept += ".bad";
    start();
    const Window w = find_window("Quorin");
    ASSERT_NE(w, 0u) << read_all(child_.err);
    const auto told = wait_log_line("提示");
    ASSERT_TRUE(told) << read_all(log_file());
    const auto expected = fmt::format(fmt::runtime(qor::ui::i18n::tr(c.lang, qor::ui::i18n::Text::SettingsReset)),
                                      kept.string());
    EXPECT_NE(last_line(*told).find(expected), std::string::npos) << last_line(*told);
    request_close(w);
    ASSERT_EQ(wait_exit(child_, 15s), 0) << read_all(child_.err);
    EXPECT_EQ(read_all(kept), malformed);
    // The exit's save writes a new file of the defaults and leaves the kept one as it was.
    EXPECT_EQ(qor::ui::settings::load_from(settings_file()).fps, 60u);
    fs::remove(kept);
    fs::remove(log_file());
  }
}

// A settings file the program may not read is left as it is: the program runs on the defaults and saves
// none of them over it, also at its exit.
TEST_F(ProgramTest, ASettingsFileThatCannotBeReadIsNeverSavedOver) {
  auto s = pattern_recording(dir_ / "videos");
  s.fps = 30;
  fs::create_directories(settings_file().parent_path());
  ASSERT_TRUE(s.save_to(settings_file()));
  const std::string text = read_all(settings_file());
  ASSERT_EQ(::chmod(settings_file().c_str(), 0), 0);
  // Without root's right to pass every permission check, as any user runs it.
  start({"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << read_all(child_.err);
  request_close(w);
  EXPECT_EQ(wait_exit(child_, 15s), 0) << read_all(child_.err);
  ASSERT_EQ(::chmod(settings_file().c_str(), 0600), 0);
  EXPECT_EQ(read_all(settings_file()), text);
  EXPECT_FALSE(fs::exists(fs::path(settings_file()) += ".bad"));
  const auto log = read_all(log_file());
  EXPECT_NE(log.find("讀取設定失敗，使用預設值"), std::string::npos) << log;
  EXPECT_NE(log.find("os error 13"), std::string::npos) << log;
}

TEST_F(ProgramTest, WithoutADisplayItFailsWithAnErrorLine) {
  env_["DISPLAY"] = std::nullopt;
  start();
  EXPECT_EQ(wait_exit(child_, 15s), 1);
  EXPECT_TRUE(read_all(child_.err).starts_with("Error: ")) << read_all(child_.err);
}

// ---- The program never waits for what it cannot control ------------------------------------------------

// Where the main window draws the Browse button of the save-folder card with the test pattern chosen,
// and a pixel of the toast strip below it (points = pixels on the test server).
constexpr int kBrowseX = 316, kBrowseY = 503;
constexpr int kToastX = 200, kToastY = 528;
constexpr unsigned long kPanelColour = 0x15171C;

bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

class OpenDialog : public ProgramTest {
 protected:
  Desktop desktop() const override { return Desktop::Openbox; }

  // A zenity first on PATH that never answers and keeps a child of its own on its output, as a wrapper
  // script would; it writes both process ids once it runs.
  void install_stuck_zenity() {
    fs::create_directories(dir_ / "bin");
    const fs::path script = dir_ / "bin" / "zenity";
    std::ofstream(script) << "#!/bin/sh\n/bin/sleep 1000 &\necho \"$$ $!\" > '" << (dir_ / "pids.tmp").string()
                          << "'\n/bin/mv '" << (dir_ / "pids.tmp").string() << "' '" << (dir_ / "pids").string()
                          << "'\nwait\n";
    fs::permissions(script, fs::perms::owner_all);
    env_["PATH"] = (dir_ / "bin").string() + ":" + std::getenv("PATH");
  }

  // A zenity first on PATH that cannot start, as zenity does when the locale it is given does not exist.
  void install_failing_zenity() {
    fs::create_directories(dir_ / "bin");
    const fs::path script = dir_ / "bin" / "zenity";
    std::ofstream(script) << "#!/bin/sh\nexit 255\n";
    fs::permissions(script, fs::perms::owner_all);
    env_["PATH"] = (dir_ / "bin").string() + ":" + std::getenv("PATH");
  }

  std::vector<pid_t> helper_pids() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(dir_ / "pids");
      pid_t a = 0, b = 0;
      if (in >> a >> b) return {a, b};
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  // How long until no recording in `dir` has its journal any more; none past `timeout`.
  static std::optional<std::chrono::milliseconds> journals_gone(const fs::path& dir, std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      bool any = false;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) any = any || e.path().extension() == ".quorin-journal";
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (!any) return elapsed;
      if (elapsed >= timeout) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
};

TEST_F(OpenDialog, HotkeysAndTheEndingSignalStillFinishRecordings) {
  install_stuck_zenity();
  const auto s = pattern_recording(dir_ / "videos");
  const Window w = start_with(s);
  ASSERT_NE(w, 0u) << read_all(child_.err);
  ASSERT_TRUE(wait_until_grabbed(XK_K, ControlMask | Mod1Mask | ShiftMask));
  key("ctrl+alt+shift+k");
  ASSERT_EQ(wait_for_files(s.output_dir, ".mp4", 60s).size(), 1u) << read_all(log_file());

  // Browse opens the dialog, which never answers.
  ASSERT_TRUE(pixel_matches(w, 2, 300, kPanelColour));  // drawn, so the button is where it is drawn
  click(w, kBrowseX, kBrowseY);
  const auto pids = helper_pids();
  ASSERT_EQ(pids.size(), 2u) << read_all(log_file());

  // The stop hotkey finishes the recording at once.
  key("ctrl+alt+shift+k");
  const auto stopped = journals_gone(s.output_dir, 20s);
  ASSERT_TRUE(stopped) << "the recording was not finished while the dialog was open";
  EXPECT_LE(stopped->count(), 1000);

  // A new recording, then the session ends: the recording is finished and the helper ended.
  key("ctrl+alt+shift+k");
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (wait_for_files(s.output_dir, ".mp4", 1ms).size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(wait_for_files(s.output_dir, ".mp4", 1ms).size(), 2u) << read_all(log_file());
  ASSERT_EQ(kill(child_.pid, SIGTERM), 0);
  ASSERT_EQ(wait_exit(child_, 20s), 0) << read_all(child_.err);
  EXPECT_TRUE(journals_gone(s.output_dir, 1ms));
  for (pid_t pid : pids) EXPECT_TRUE(process_ended(pid)) << pid;
  const auto log = read_all(log_file());
  EXPECT_NE(log.find("關閉程式前先收尾進行中的錄製"), std::string::npos) << log;
  for (const auto& file : wait_for_files(s.output_dir, ".mp4", 1ms)) {
    const auto probe = spawn({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                              "default=noprint_wrappers=1:nokey=1", file.string()},
                             {}, dir_);
    ASSERT_EQ(wait_exit(probe, 20s), 0) << read_all(probe.err);
    EXPECT_GT(std::stod(read_all(probe.out)), 0.0) << file;
  }
}

// A dialog helper that fails is no cancel: the user is told in a toast, and the log names the helper.
TEST_F(OpenDialog, AHelperThatFailsIsShownInAToastAndLogged) {
  install_failing_zenity();
  const auto s = pattern_recording(dir_ / "videos");
  const Window w = start_with(s);
  ASSERT_NE(w, 0u) << read_all(child_.err);
  ASSERT_TRUE(pixel_matches(w, 2, 300, kPanelColour));
  ASSERT_TRUE(pixel_matches(w, kToastX, kToastY, kPanelColour)) << "a toast before the click";
  click(w, kBrowseX, kBrowseY);
  EXPECT_TRUE(wait_pixel(w, kToastX, kToastY, kPanelColour, true, 60s)) << "no toast shown";
  const auto failed = wait_log_line("檔案對話框程式失敗", {}, 30s);
  ASSERT_TRUE(failed) << read_all(log_file());
  EXPECT_NE(last_line(*failed).find("WARN Quorin::settings: 檔案對話框程式失敗 program=zenity exit_code=255"),
            std::string::npos)
      << *failed;
  request_close(w);
  EXPECT_EQ(wait_exit(child_, 20s), 0);
}

// A sound server that stops answering while the program is idle: its device scans wait, the window does not.
TEST_F(ProgramTest, AStoppedSoundServerDoesNotStopTheWindow) {
  qor::audio::testenv::PrivateServer pulse;
  ASSERT_TRUE(pulse.ready());
  env_["PULSE_SERVER"] = pulse.server();
  const auto s = pattern_recording(dir_ / "videos");
  const Window w = start_with(s);
  ASSERT_NE(w, 0u) << read_all(child_.err);
  // The combo box of the capture source card, which sound-only mode takes away.
  constexpr int kComboX = 250, kComboY = 441;
  // The window shows the panel's colour before its first frame: the combo's own paint marks the frame.
  ASSERT_TRUE(wait_pixel(w, kComboX, kComboY, kPanelColour, true, 60s));
  const unsigned long combo = pixel_at(w, kComboX, kComboY);
  ASSERT_NE(combo, kPanelColour);

  ASSERT_EQ(kill(pulse.pid(), SIGSTOP), 0);
  // Frames come with pointer motion; the scan every 2 s starts with one of them and waits on the server
  // (seconds, until its connection times out). The click below is made while one waits.
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; !has_thread("qor-scan") && std::chrono::steady_clock::now() < end; ++i) {
    const auto c = spawn({"xdotool", "mousemove", "--window", std::to_string(w), std::to_string(100 + i % 2 * 40), "200"},
                         {}, dir_);
    wait_exit(c, 10s);
    std::this_thread::sleep_for(100ms);
  }
  if (!has_thread("qor-scan")) kill(pulse.pid(), SIGCONT);
  ASSERT_TRUE(has_thread("qor-scan")) << "no listing ever waited on the stopped server";

  click(w, 115, 67);  // "Audio only"
  const auto drawn = wait_pixel(w, kComboX, kComboY, combo, true, 20s);
  kill(pulse.pid(), SIGCONT);
  ASSERT_TRUE(drawn) << "the click was never drawn";
  // A window that waited on the scan would draw the click only when the scan gives up on the server,
  // seconds after it began; half that span tells the two apart on a busy machine or a sanitizer build.
  EXPECT_LT(*drawn, qor::audio::device::kServerTimeout / 2);
  request_close(w);
  EXPECT_EQ(wait_exit(child_, 20s), 0);
}

// A toast goes after its time with nothing else happening (no input, no recording).
TEST_F(ProgramTest, AToastGoesAfterItsTimeWithoutInput) {
  auto s = pattern_recording(dir_ / "videos");
  s.backend = qor::core::EncoderBackend::Hardware;  // none here: the start-up says so in a toast
  const Window w = start_with(s);
  ASSERT_NE(w, 0u) << read_all(child_.err);
  ASSERT_TRUE(wait_pixel(w, kToastX, kToastY, kPanelColour, true, 60s)) << "no toast shown";
  const auto gone = wait_pixel(w, kToastX, kToastY, kPanelColour, false, 30s);
  ASSERT_TRUE(gone) << "the toast stayed";
  EXPECT_LE(gone->count(), 7000);
  request_close(w);
  EXPECT_EQ(wait_exit(child_, 20s), 0);
}

// Closing right after a screenshot hotkey: the picture is saved, nothing half-written is left.
TEST_F(ProgramTest, ClosingRightAfterAScreenshotKeepsThePicture) {
  auto s = pattern_recording(dir_ / "pictures");
  s.source = qor::ui::settings::SourceChoice{qor::ui::settings::SourceChoice::PrimaryScreen{}};
  env_["QUORIN_LOG"] = "info,Quorin::hotkeys=debug";
  const Window w = start_with(s);
  ASSERT_NE(w, 0u) << read_all(child_.err);
  ASSERT_TRUE(wait_until_grabbed(XK_J, ControlMask | Mod1Mask | ShiftMask));
  key("ctrl+alt+shift+j");
  // The close comes as soon as the program has the press: its hotkey thread says so.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (read_all(log_file()).find("快捷鍵觸發") == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(read_all(log_file()).find("快捷鍵觸發"), std::string::npos) << read_all(log_file());
  ASSERT_EQ(kill(child_.pid, SIGTERM), 0);
  ASSERT_EQ(wait_exit(child_, 30s), 0) << read_all(child_.err);
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s.output_dir, ec)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names) << read_all(log_file());
  EXPECT_TRUE(names[0].starts_with("Quorin_") && names[0].ends_with(".png")) << names[0];
}

// A second start while the program runs, with DISPLAY spelt another way for the same server: the running
// one comes to the front and keeps its settings.
class SecondStart : public ProgramTest {
 protected:
  Desktop desktop() const override { return Desktop::Openbox; }
};

TEST_F(SecondStart, RaisesTheRunningCopyAndChangesNothing) {
  auto s = pattern_recording(dir_ / "videos");
  s.mode = qor::ui::settings::RecordMode::Audio;
  const Window w = start_with(s);
  const Child first = child_;
  ASSERT_NE(w, 0u) << read_all(child_.err);

  // Another program's window comes over it and takes the focus.
  Display* d = dpy_.get();
  const Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 800, 700, 0, 0, 0xFFFFFF);
  XStoreName(d, other, "other program");
  XMapRaised(d, other);
  XSync(d, False);
  auto active = [&] {
    const auto list = root_windows("_NET_ACTIVE_WINDOW");
    return list.empty() ? Window{0} : list.front();
  };
  auto on_top = [&] {
    const auto list = root_windows("_NET_CLIENT_LIST_STACKING");
    return list.empty() ? Window{0} : list.back();
  };
  auto wait_for = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return active() == other && on_top() == other; }));
  const std::string settings_before = read_all(settings_file());

  auto other_spelling = env_;
  other_spelling["DISPLAY"] = "unix" + x_->display();
  const Child second = spawn({QOR_UI_PROGRAM}, other_spelling, dir_);
  EXPECT_EQ(wait_exit(second, 20s), 0) << read_all(second.err);
  EXPECT_TRUE(wait_for([&] { return active() == w && on_top() == w; }))
      << "active " << active() << " top " << on_top() << " ours " << w;
  EXPECT_NE(read_all(log_file()).find("已有一份 Quorin 在執行，改為把它的視窗帶到前面"), std::string::npos);
  EXPECT_EQ(read_all(settings_file()), settings_before);
  int status = 0;
  EXPECT_EQ(waitpid(first.pid, &status, WNOHANG), 0) << "the running copy ended";

  // A copy that crashed holds nothing: the next start runs.
  qor::core::testing::kill_and_reap(first.pid);
  child_ = {};
  start();
  const Window again = find_window("Quorin");
  ASSERT_NE(again, 0u) << read_all(child_.err);
  request_close(again);
  EXPECT_EQ(wait_exit(child_, 20s), 0);
}

// A copy that holds the server's lock but shows no window (it hangs, or runs elsewhere and reaches this
// server over the network): a second start cannot hand over, says so and fails.
TEST_F(SecondStart, WithNoWindowToRaiseSaysSoAndFails) {
  const auto held = qor::ui::single_instance::InstanceLock::acquire();
  ASSERT_TRUE(held);
  start();
  const auto code = wait_exit(child_, 60s);
  ASSERT_TRUE(code) << "it did not end";
  EXPECT_NE(*code, 0);
  EXPECT_NE(read_all(child_.err).find("already running"), std::string::npos) << read_all(child_.err);
  EXPECT_NE(read_all(log_file()).find("已有一份 Quorin 在執行，但找不到它的視窗"), std::string::npos);
  EXPECT_FALSE(fs::exists(settings_file())) << "the second start wrote settings";
}

}  // namespace
