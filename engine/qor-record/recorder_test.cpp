/*
 * Checks the edges of a recording without capturing a real screen or sound device: configurations
 * that are refused, the label shown for a source, the live gain and level of a track, and the
 * first failure kept in the status. The start tests call the recorder itself and judge it by its
 * error text, the folders it leaves and the lines it logs. The level test drives a real audio
 * track over a scripted capture and passes its peaks through a TrackControl, as a reader of the
 * status would see them.
 */
#include "qor-record/recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "qor-audio/track.hpp"
#include "qor-core/log.hpp"

namespace qor::record {
namespace {

namespace fs = std::filesystem;

// Returns a path that does not exist yet: leftovers are removed and nothing is created, so a
// folder found later was made by the recorder. The process id keeps test runs at the same time
// apart.
fs::path fresh_dir(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("qor-recorder-test-") + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  return dir;
}

TEST(RecorderStart, ConfigurationFaultsComeBeforeAndAfterTheFolder) {
  // A configuration that fails validation creates nothing.
  auto bad_dir = fresh_dir("bad");
  core::RecordConfig bad;
  bad.output_path = bad_dir / "sub" / "a.mp4";
  bad.segment_millis = 0;
  auto r = Recorder::start(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "設定無效: 分段長度不能為零");
  EXPECT_FALSE(fs::exists(bad_dir));

  // No target and no sound: refused after the folder exists, with no thread started.
  auto dir = fresh_dir("nothing");
  core::RecordConfig none;
  none.output_path = dir / "sub" / "a.m4a";
  auto r2 = Recorder::start(none);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().to_string(), "設定無效: 只錄聲音時至少要開啟一條音軌");
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  fs::remove_all(dir);
}

TEST(RecorderStart, LogsWhenKeyframesAreSparserThanFragments) {
  log::install_memory(*log::Filter::parse("info"));
  // A keyframe every 2.0 s is 2000 ms: sparser than 1000 ms fragments, which logs the line, but
  // not than 2000 ms ones, where equality must stay silent.
  for (std::uint32_t segment : {1000u, 2000u}) {
    core::RecordConfig c;
    const auto dir = fresh_dir("gop");
    c.output_path = dir / "a.m4a";
    c.video_config.keyframe_interval_s = 2.0f;
    c.segment_millis = segment;
    (void)Recorder::start(c);  // refused later (nothing to record), after the check
    // Taken once per round, since the second round expects the line to be absent and must not meet
    // the first round's.
    const auto lines = log::take_memory_lines();
    bool found = false;
    for (const auto& l : lines) found |= l.find("gop_ms=2000 segment_millis=1000") != std::string::npos;
    EXPECT_EQ(found, segment == 1000u);
    fs::remove_all(dir);
  }
  // The log is shared by the whole process, so the info level must not stay on for the tests that
  // follow.
  log::install_memory(*log::Filter::parse("warn"));
}

TEST(SourceLabel, ByTarget) {
  core::MonitorInfo primary{"LEFT", 1, {0, 0, 1920, 1080}, {1, 0}, true};
  core::MonitorInfo other{"RIGHT", 2, {1920, 0, 1280, 720}, {1, 0}, false};
  core::WindowInfo window{"Notes", "Gedit", "gedit", 42, 800, 600, false};
  // Without a target the label passed in is returned as it is.
  EXPECT_EQ(source_label(std::nullopt, "只錄音"), "只錄音");
  EXPECT_EQ(source_label(core::CaptureTarget{primary}, ""), "主螢幕 LEFT (1920x1080)");
  EXPECT_EQ(source_label(core::CaptureTarget{other}, ""), "RIGHT (1280x720)");
  EXPECT_EQ(source_label(core::CaptureTarget{window}, ""), "Notes \u2014 gedit");
  EXPECT_EQ(source_label(core::CaptureTarget{core::TestPatternTarget{1280, 720}}, ""), "測試圖樣 (1280x720)");
}

TEST(TrackControl, GainIsAlwaysFiniteAndInRange) {
  TrackControl c;
  // NaN needs its own case because std::clamp would hand it back unchanged; infinity is ordered,
  // so it clamps to 2.
  const std::pair<float, float> cases[] = {{NAN, 1.0f}, {3.5f, 2.0f}, {-1.0f, 0.0f}, {0.5f, 0.5f}, {INFINITY, 2.0f}};
  for (auto [in, out] : cases) {
    c.set_gain(in);
    EXPECT_EQ(c.gain(), out) << in;
  }
}

// A capture that delivers its sound in bursts, as some servers do: one loud packet, then nothing
// for several reads.
class BurstyCapture final : public ::qor::audio::pulse_capture::CaptureStream {
 public:
  core::Result<std::optional<::qor::audio::pulse_capture::CaptureChunk>> read(std::vector<float>& out) override {
    if (++reads_ % 5 != 0) return std::nullopt;
    // 960 samples over 2 channels are the 480 frames reported below, 10 ms at 48000 Hz.
    out.insert(out.end(), 960, 0.5f);
    return ::qor::audio::pulse_capture::CaptureChunk{std::nullopt, 480, false};
  }
  void stop() override {}
  std::uint32_t sample_rate() const override { return 48000; }
  std::uint16_t channels() const override { return 2; }
  std::uint32_t channel_mask() const override { return 0x3; }
  std::chrono::microseconds poll_interval() const override { return std::chrono::microseconds(1000); }

 private:
  int reads_ = 0;
};

TEST(TrackControl, StatusPeakIsTheHighestSinceTheLastRead) {
  ::qor::audio::track::TrackPlatform platform;
  platform.open_capture = [](const std::optional<std::string>&, bool)
      -> core::Result<std::unique_ptr<::qor::audio::pulse_capture::CaptureStream>> {
    return std::make_unique<BurstyCapture>();
  };
  ::qor::audio::track::TrackConfig config;
  config.bitrate_kbps = 128;
  config.start_time = static_cast<std::uint64_t>(core::clock::now_100ns());
  auto track = ::qor::audio::track::AudioTrack::open(config, platform);
  ASSERT_TRUE(track.has_value()) << track.error().to_string();
  TrackControl control;
  std::vector<::qor::audio::aac::AacFrame> frames;
  // The level is read after every fifth pump: each span holds one loud packet, and the pumps after
  // it, which bring nothing, must not hide it.
  for (int span = 0; span < 6; ++span) {
    for (int i = 0; i < 5; ++i) {
      auto peak = track->pump(false, 1.0f, frames);
      ASSERT_TRUE(peak.has_value());
      control.raise_peak(*peak);
    }
    // Taking the peak also resets it to 0, so the 0.5 of one span cannot stand in for a missing
    // packet in the next.
    EXPECT_FLOAT_EQ(control.take_peak(), 0.5f) << span;
  }
  EXPECT_EQ(control.take_peak(), 0.0f);  // nothing came since the last read
  control.raise_peak(NAN);
  EXPECT_EQ(control.take_peak(), 0.0f);
}

// Both reports raise the stop, but the second finds an error already stored and leaves text and
// state alone.
TEST(ReportFailure, FirstReportWins) {
  RecorderShared shared;
  report_failure(shared, "視訊擷取", core::EngineError::closed());
  report_failure(shared, "寫入檔案", core::EngineError::other("disk full"));
  EXPECT_EQ(shared.status.state, RecordingState::Failed);
  EXPECT_EQ(shared.status.error, "視訊擷取：擷取來源已關閉");
  EXPECT_TRUE(shared.stop_requested());
}

}  // namespace
}  // namespace qor::record
