#include "qor-ui/app/recording_session.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace qor::ui::recording_session {
namespace {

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
      {ok, empty, "Recording failed：No capture source available", theme::AMBER},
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

// Without a running recording the session has nothing to stop or tell, and a configuration the engine
// refuses leaves it idle with the engine's error.
TEST(Session, IdleUntilARecordingRuns) {
  RecordingSession session;
  EXPECT_TRUE(session.is_idle());
  EXPECT_FALSE(session.is_running());
  EXPECT_FALSE(session.refresh_status());
  EXPECT_FALSE(session.stop());
  session.set_muted(AudioSide::Mic, true);
  session.set_gain(AudioSide::System, 2.0f);

  core::RecordConfig config;
  config.video_config.fps_num = 0;
  const auto started = session.start(config);
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().to_string().empty());
  EXPECT_FALSE(session.has_recorder());
  EXPECT_TRUE(session.is_idle());
  EXPECT_FALSE(session.status());
}

}  // namespace
}  // namespace qor::ui::recording_session
