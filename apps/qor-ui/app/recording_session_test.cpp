#include "qor-ui/app/recording_session.hpp"

#include "qor-record/first_picture.hpp"

#include <cerrno>
#include <fstream>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor-core/output_target.hpp"
#include "qor-ui/model/recording_config.hpp"

namespace qor::ui::recording_session {
namespace {

using namespace std::chrono_literals;

TEST(Meter, FallsAtItsRateButNeverBelowThePeak) {
  EXPECT_FLOAT_EQ(meter_step(0.0f, 1.0f, 0.016f), 1.0f);
  EXPECT_FLOAT_EQ(meter_step(0.0f, 0.001f, 0.016f), 0.0f);  // -60 dB
  EXPECT_NEAR(meter_step(0.0f, 0.1f, 0.016f), 40.0f / 60.0f, 1e-5);
  EXPECT_FLOAT_EQ(meter_step(0.5f, 0.0f, 1.0f), 0.34f);  // dt capped at 0.1 s
  EXPECT_FLOAT_EQ(meter_step(0.5f, std::nanf(""), 0.1f), 0.34f);
  // From full scale to zero in 0.625 s of frames.
  float v = 1.0f;
  for (int i = 0; i < 39; ++i) v = meter_step(v, 0.0f, 0.016f);
  EXPECT_GT(v, 0.0f);
  v = meter_step(v, 0.0f, 0.016f);
  EXPECT_NEAR(v, 0.0f, 1e-5);
}

TEST(Toasts, TextsOfResults) {
  EXPECT_EQ(saved_text(i18n::Lang::En, "/videos/Quorin_1.png", 1536), "Saved Quorin_1.png · 1.5 KB");
  EXPECT_EQ(failure_text(i18n::Lang::En, Text::ScreenshotFailed, "no frame"), "Screenshot failed：no frame");
  EXPECT_EQ(failure_text(i18n::Lang::ZhHant, Text::RecordingFailed, "x"), "錄製失敗：x");
}

// A start refused for want of a picture (a minimized window) is told in the program's language; any
// other refusal keeps the engine's own words.
TEST(Toasts, StartFailureInTheProgramsLanguage) {
  const auto no_picture = record::first_picture::no_picture();
  const auto en = start_failure_text(i18n::Lang::En, no_picture);
  EXPECT_TRUE(en.starts_with("Recording failed：No picture came from the source")) << en;
  EXPECT_NE(en.find("not minimized"), std::string::npos) << en;
  EXPECT_EQ(start_failure_text(i18n::Lang::ZhHant, no_picture), "錄製失敗：" + no_picture.detail());
  const auto other = core::EngineError::other("device busy");
  EXPECT_EQ(start_failure_text(i18n::Lang::En, other), "Recording failed：" + other.to_string());
  // A start the user stopped is no failure.
  const auto stopped = record::first_picture::stopped_before_start();
  EXPECT_EQ(start_failure_text(i18n::Lang::En, stopped), "The recording was stopped before it began; no file was made");
  EXPECT_EQ(start_failure_text(i18n::Lang::ZhHant, stopped), "錄製在開始前就停止了，沒有產生檔案");
}

// A folder that could not be made or written in is named in either language, with the system's reason.
TEST(Toasts, AFolderThatFailedIsNamedInTheProgramsLanguage) {
  const auto dir = std::filesystem::temp_directory_path() / ("quorin-folder-text-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "plain") << "x"; }
  // Under a plain file no folder can be made: the one named is the first that is missing.
  const auto made = core::output_target::make_folder(dir / "plain" / "a" / "b");
  ASSERT_FALSE(made);
  const auto os = core::EngineError::io_errno(ENOTDIR).detail();
  const auto missing = core::output_target::shown(dir / "plain" / "a");
  EXPECT_EQ(start_failure_text(i18n::Lang::En, made.error()),
            "Recording failed：Could not create the folder " + missing + ": " + os);
  EXPECT_EQ(start_failure_text(i18n::Lang::ZhHant, made.error()), "錄製失敗：無法建立資料夾 " + missing + "：" + os);
  const auto refused = core::output_target::cannot_create(dir / "a.png", EACCES);
  const auto folder = core::output_target::shown(dir);
  EXPECT_EQ(error_text(i18n::Lang::En, refused),
            "Could not create a file in the folder " + folder + ": " + core::EngineError::io_errno(EACCES).detail());
  EXPECT_NE(error_text(i18n::Lang::ZhHant, refused).find("無法在資料夾 " + folder + " 裡建立檔案："), std::string::npos);
  std::filesystem::remove_all(dir);
}

// A failed recording or an empty file is never reported as saved.
TEST(Toasts, StopReportNeverCallsAFailureSaved) {
  record::RecordingStatus ok;
  ok.state = record::RecordingState::Recording;
  ok.output_path = "/v/Quorin_a.mp4";
  record::RecordingStatus failed = ok;
  failed.state = record::RecordingState::Failed;
  failed.error = "寫檔：disk full";
  record::RecordingStatus failed_silent = ok;
  failed_silent.state = record::RecordingState::Failed;
  record::RecordingStatus source_gone = ok;
  source_gone.source_ended = "window closed";
  // The stop went on without a source that did not answer it: saved, and told in amber.
  record::RecordingStatus silent_source = ok;
  silent_source.not_answering = {"screen (1920x1080)"};

  const mux::fmp4::FinishSummary written{{}, 2048, 2};
  const mux::fmp4::FinishSummary empty{{}, 0, 0};
  const core::Result<mux::fmp4::FinishSummary> stop_error = std::unexpected(core::EngineError::other("join"));
  struct Case {
    const record::RecordingStatus& last;
    core::Result<mux::fmp4::FinishSummary> stopped;
    std::string text;
    theme::Color color;
  };
  const Case cases[] = {
      {ok, written, "Saved Quorin_a.mp4 · 2.0 KB", theme::GREEN},
      {silent_source, written,
       "Saved Quorin_a.mp4 · 2.0 KB · Did not answer the stop: screen (1920x1080); the file ends where it stopped "
       "answering",
       theme::AMBER},
      // Stopped before its first picture reached the file: the source is not to blame.
      {ok, empty, "The recording was stopped before it began; no file was made", theme::AMBER},
      {source_gone, empty, "Recording failed：window closed", theme::AMBER},
      {failed, written, "寫檔：disk full", theme::RED},
      {failed_silent, written, "Recording failed", theme::RED},
      {ok, stop_error, "Recording failed：" + core::EngineError::other("join").to_string(), theme::RED},
  };
  for (const auto& c : cases) {
    const auto r = stop_report(i18n::Lang::En, c.last, c.stopped);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.color, c.color) << c.text;
  }
}

// System sound that began late is told beside the saved file, in the window's language; a failure keeps
// its own word.
TEST(Toasts, StopReportTellsSystemSoundThatBeganLate) {
  record::RecordingStatus late;
  late.state = record::RecordingState::Finished;
  late.output_path = "/v/Quorin_a.mp4";
  late.system_sound_late = std::chrono::milliseconds(1930);
  record::RecordingStatus failed = late;
  failed.state = record::RecordingState::Failed;
  failed.error = "寫檔：disk full";
  const mux::fmp4::FinishSummary written{{}, 2048, 2};
  struct Case {
    i18n::Lang lang;
    const record::RecordingStatus& last;
    std::string text;
    theme::Color color;
  };
  const Case cases[] = {
      {i18n::Lang::En, late,
       "Saved Quorin_a.mp4 · 2.0 KB · System sound began 1.93 s late: the sound server sent nothing before, so the "
       "start is silent",
       theme::AMBER},
      {i18n::Lang::ZhHant, late,
       "已儲存 Quorin_a.mp4 · 2.0 KB · 系統音效晚了 1.93 秒才開始：音訊伺服器在那之前沒有送來聲音，開頭這段是靜音",
       theme::AMBER},
      {i18n::Lang::En, failed, "寫檔：disk full", theme::RED},
  };
  for (const auto& c : cases) {
    const auto r = stop_report(c.lang, c.last, written);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.color, c.color) << c.text;
  }
}

// Without a running recording the session has nothing to stop or tell, and a configuration the engine
// refuses leaves it idle with the engine's error.
TEST(Session, IdleUntilARecordingRuns) {
  RecordingSession session;
  EXPECT_TRUE(session.is_idle());
  EXPECT_FALSE(session.is_running());
  EXPECT_EQ(session.phase(), SessionPhase::Idle);
  EXPECT_FALSE(session.refresh_status());
  EXPECT_FALSE(session.stop(nullptr));
  EXPECT_FALSE(session.take_started());
  EXPECT_FALSE(session.take_stopped());
  session.set_muted(AudioSide::Mic, true);
  session.set_gain(AudioSide::System, 2.0f);

  core::RecordConfig config;
  config.video_config.fps_num = 0;
  ASSERT_TRUE(session.start(config, nullptr));
  const auto settled = session.settle();
  ASSERT_TRUE(settled.started);
  ASSERT_FALSE(*settled.started);
  EXPECT_FALSE(settled.started->error().to_string().empty());
  EXPECT_FALSE(settled.stopped);
  EXPECT_FALSE(session.has_recorder());
  EXPECT_TRUE(session.is_idle());
  EXPECT_FALSE(session.status());
}

// A recording of the test pattern (no display, no sound) into `dir`.
core::RecordConfig pattern_config(const std::filesystem::path& dir) {
  auto s = settings::Settings::defaults();
  s.capture_system = false;
  s.capture_mic = false;
  s.segment_millis = 500;
  auto config = recording_config::base_record_config(s);
  config.output_path = dir / "Quorin_test.mp4";
  config.video_config.width = 256;
  config.video_config.height = 144;
  config.target = core::TestPatternTarget{256, 144};
  return config;
}

class SessionRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorin-session-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Takes what the workers answered, as the frames do, until the session waits for nothing.
  struct Answers {
    std::vector<core::Result<void>> started;
    std::vector<RecordingSession::Stopped> stopped;
  };
  Answers follow(RecordingSession& session) {
    Answers out;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (session.waiting_on_engine() && std::chrono::steady_clock::now() < end) {
      if (auto started = session.take_started()) out.started.push_back(std::move(*started));
      if (auto stopped = session.take_stopped()) out.stopped.push_back(std::move(*stopped));
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }

  std::filesystem::path dir_;
};

// The engine's start and stop run on workers: the session says what it waits for, and each worker's end
// is announced (the frames that take the answers follow it).
TEST_F(SessionRecording, StartsAndStopsOnWorkersAndSaysWhatItWaitsFor) {
  RecordingSession session;
  std::atomic<int> announced{0};
  const auto announce = [&announced] { ++announced; };
  ASSERT_TRUE(session.start(pattern_config(dir_), announce));
  EXPECT_EQ(session.phase(), SessionPhase::Starting);
  EXPECT_FALSE(session.is_idle());
  EXPECT_TRUE(session.is_running());
  EXPECT_FALSE(session.start(pattern_config(dir_), announce)) << "a second start while one is under way";
  auto answers = follow(session);
  ASSERT_EQ(answers.started.size(), 1u);
  ASSERT_TRUE(answers.started[0]) << answers.started[0].error().to_string();
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(session.phase(), SessionPhase::Running);
  ASSERT_TRUE(session.status());

  const auto end = std::chrono::steady_clock::now() + 60s;
  while (session.live_status()->bytes_written == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(session.stop(announce));
  EXPECT_EQ(session.phase(), SessionPhase::Finishing);
  EXPECT_TRUE(session.stop_asked());
  EXPECT_FALSE(session.has_recorder());
  EXPECT_FALSE(session.is_idle());
  EXPECT_FALSE(session.is_running());
  answers = follow(session);
  ASSERT_EQ(answers.stopped.size(), 1u);
  ASSERT_TRUE(answers.stopped[0].result) << answers.stopped[0].result.error().to_string();
  EXPECT_GT(answers.stopped[0].result->bytes, 0u);
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(session.phase(), SessionPhase::Idle);
  EXPECT_TRUE(session.is_idle());
  EXPECT_EQ(session.status()->state, record::RecordingState::Finished);
  EXPECT_EQ(session.status()->bytes_written, answers.stopped[0].result->bytes);
  EXPECT_EQ(std::filesystem::file_size(session.status()->output_path), session.status()->bytes_written);
  // The pictures that fill the recording to its end are in the file, and in the count shown.
  ASSERT_FALSE(answers.stopped[0].result->samples.empty());
  EXPECT_EQ(session.status()->frames, answers.stopped[0].result->samples.front());
}

// A stop asked for while the engine starts calls the start off, or, when the start had just completed,
// finishes the recording it gave: either way both workers answer, nothing is left running, and a start
// called off is said as stopped before it began. Closing does the same.
TEST_F(SessionRecording, AStopDuringTheStartCallsItOffOrFinishesWhatStarted) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing);
    RecordingSession session;
    const auto config = pattern_config(dir_ / (closing ? "closing" : "frames"));
    ASSERT_TRUE(session.start(config, nullptr));
    ASSERT_TRUE(session.stop(nullptr));
    EXPECT_EQ(session.phase(), SessionPhase::Starting);
    EXPECT_TRUE(session.stop_asked());
    Answers answers;
    if (closing) {
      auto settled = session.settle();
      ASSERT_TRUE(settled.started);
      answers.started.push_back(std::move(*settled.started));
      if (settled.stopped) answers.stopped.push_back(std::move(*settled.stopped));
    } else {
      answers = follow(session);
    }
    ASSERT_EQ(answers.started.size(), 1u);
    if (answers.started[0]) {
      ASSERT_EQ(answers.stopped.size(), 1u);
      EXPECT_TRUE(answers.stopped[0].result);
      ASSERT_TRUE(session.status());
      EXPECT_EQ(session.status()->state, record::RecordingState::Finished);
    } else {
      EXPECT_TRUE(record::first_picture::is_stopped_before_start(answers.started[0].error()))
          << answers.started[0].error().to_string();
      EXPECT_TRUE(answers.stopped.empty());
      EXPECT_FALSE(std::filesystem::exists(config.output_path));
    }
    EXPECT_EQ(session.phase(), SessionPhase::Idle);
    EXPECT_FALSE(session.has_recorder());
  }
}

// A stop, or closing the program, while the start still waits (the desktop's dialog open) ends the
// start within a fifth of a second, as stopped before it began, with no file; the dialog is told to go.
TEST_F(SessionRecording, AStopWhileTheStartWaitsEndsItAtOnce) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing);
    RecordingSession session;
    const auto config = pattern_config(dir_ / (closing ? "closing" : "stopped"));
    std::atomic<bool> dialog_told{false};
    const auto dialog_open = [&dialog_told](core::RecordConfig&, std::stop_token off) -> core::Result<void> {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, off, 30s, [] { return false; });
      dialog_told = off.stop_requested();
      return core::fail(core::EngineError::other("the dialog was closed"));
    };
    ASSERT_TRUE(session.start(config, nullptr, dialog_open));
    std::this_thread::sleep_for(100ms);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.stop(nullptr));
    Answers answers;
    if (closing) {
      auto settled = session.settle();
      if (settled.started) answers.started.push_back(std::move(*settled.started));
      EXPECT_FALSE(settled.stopped);
    } else {
      answers = follow(session);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms);
    EXPECT_TRUE(dialog_told);
    ASSERT_EQ(answers.started.size(), 1u);
    ASSERT_FALSE(answers.started[0]);
    EXPECT_TRUE(record::first_picture::is_stopped_before_start(answers.started[0].error()))
        << answers.started[0].error().to_string();
    EXPECT_TRUE(answers.stopped.empty());
    EXPECT_EQ(session.phase(), SessionPhase::Idle);
    EXPECT_FALSE(std::filesystem::exists(config.output_path));
  }
}

}  // namespace
}  // namespace qor::ui::recording_session
