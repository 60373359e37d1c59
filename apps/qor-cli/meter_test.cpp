/*
 * Checks the meter from its pure formatting up to the whole command. The first tests feed known
 * samples to the bar, the level text and the totals, and compare exact strings. The loop is then
 * driven by a scripted capture, which makes the data predictable while the clock stays real. The
 * last tests run the command against sound servers and set or override server state, so they put
 * back what they change before checking the outcome.
 */
#include "qor-cli/meter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <deque>
#include <limits>

#include "qor-audio/device_test_env.hpp"
#include "qor-cli/commands.hpp"
#include "qor-cli/stdout_capture_test.hpp"

namespace qor::cli {
namespace {

using ::testing::HasSubstr;

TEST(MeterBar, SpansMinusSixtyToZeroDecibels) {
  // Each pair is a linear peak and its filled cells. 0.1 is -20 dB, so 40 / 60 * 24 = 16; 2.0 lies
  // above full scale and 0.0001 is -80 dB, so both are clamped to an end of the bar.
  const std::pair<float, int> cases[] = {
      {1.0f, 24}, {2.0f, 24}, {0.1f, 16}, {0.001f, 0}, {0.0001f, 0}, {0.0f, 0}, {-0.5f, 0}, {0.5f, 22},
  };
  for (const auto& [peak, filled] : cases) {
    EXPECT_EQ(meter_bar(peak), fmt::format("[{}{}]", std::string(filled, '#'), std::string(24 - filled, '-'))) << peak;
  }
}

TEST(MeterLevel, TextsAndColumns) {
  EXPECT_EQ(meter_level(0.0f), "-inf dB");
  EXPECT_EQ(meter_level(-1.0f), "-inf dB");
  EXPECT_EQ(meter_level(1.0f), "0.0 dB");
  EXPECT_EQ(meter_level(0.5f), "-6.0 dB");

  MeterTotals loud;
  const std::vector<float> full{1.0f, -1.0f};
  // One stereo frame holds two samples: the squares sum to 2, and 2 / (1 frame * 2 channels) = 1,
  // so the mean equals the peak at 0 dB.
  loud.add(full, 1);
  // "0.0 dB" gets one space in its 7 columns.
  EXPECT_EQ(loud.take_line(2), "  [########################]  峰值  0.0 dB  均值  0.0 dB\n");
  // The window starts anew: an empty window shows nothing.
  EXPECT_EQ(loud.take_line(2), "  [------------------------]  峰值 -inf dB  均值 -inf dB\n");

  MeterTotals quiet;
  // The inverse of the dB formula, giving the linear value whose level is -12.3 dB. With
  // alternating signs every square is equal, so peak and mean agree. The bar gets 47.7 / 60 * 24 =
  // 19.08, hence 19 cells.
  const float level = std::pow(10.0f, -12.3f / 20.0f);
  const std::vector<float> samples{level, -level, level, -level};
  quiet.add(samples, 2);
  // An eight-character level is printed whole.
  EXPECT_EQ(quiet.take_line(2), "  [###################-----]  峰值 -12.3 dB  均值 -12.3 dB\n");
}

TEST(MeterTotals, NotANumberIsSkipped) {
  MeterTotals t;
  const std::vector<float> samples{std::numeric_limits<float>::quiet_NaN(), 0.5f};
  t.add(samples, 1);
  EXPECT_EQ(t.window_peak, 0.5f);
  // The skipped sample adds no energy but its frame still counts: 0.25 / 2 samples = 0.125, whose
  // root 0.354 is -9.0 dB. Averaging over the valid sample alone would give -6.0 dB.
  EXPECT_EQ(t.take_line(2), "  [######################--]  峰值 -6.0 dB  均值 -9.0 dB\n");
}

std::string summary_of(const std::vector<std::vector<float>>& reads) {
  MeterTotals t;
  // The reads are interleaved stereo, so the frame count is half the number of samples.
  for (const auto& r : reads) t.add(r, r.size() / 2);
  return t.summary();
}

// The cases cover each verdict and both sides of the 0.003 limit, which itself counts as sound.
// The silent share counts whole reads only: 2 zero frames followed by a 3-frame read with one loud
// sample give 2 / 5 = 40%, although most of the second read is zero too.
TEST(MeterTotals, Verdicts) {
  const std::string no_packets = "裝置一個封包都沒送 —— 它可能被停用了，或者被 PulseAudio 暫停了。\n";
  const std::string zeros = "整段都是數位零。裝置有在送資料，但送的是靜音 —— \n"
                            "             看一下桌面的音效設定（或 pavucontrol）裡這支裝置的輸入音量，以及它有沒有被靜音。\n";
  const std::string weak = "有訊號但非常小（約 -50 dB 以下）。輸入音量可能被調得很低。\n";
  const std::string sound = "這支裝置有聲音進來。\n";
  const struct {
    std::string name;
    std::vector<std::vector<float>> reads;
    std::string text;
  } cases[] = {
      {"nothing", {}, "\n最大峰值：-inf dB\n" + no_packets},
      {"all zeros", {{0, 0, 0, 0}, {0, 0}}, "\n最大峰值：-inf dB\n" + zeros},
      {"weak", {{0.0029f, 0}}, "\n最大峰值：-50.8 dB\n" + weak},
      {"just enough", {{0.003f, 0}}, "\n最大峰值：-50.5 dB\n" + sound},
      {"some silent reads", {{0, 0, 0, 0}, {0.5f, 0, 0, 0, 0, 0}}, "\n最大峰值：-6.0 dB\n" + sound + "其中 40% 的取樣是數位零。\n"},
      {"rounded down", {{0, 0}, {0, 0}, {0.5f, 0}}, "\n最大峰值：-6.0 dB\n" + sound + "其中 66% 的取樣是數位零。\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_of(c.reads), c.text) << c.name;
}

// A capture that hands out prepared reads, then nothing.
class ScriptedCapture final : public audio::pulse_capture::CaptureStream {
 public:
  // Consumed from the front, one entry per read; an entry may also be an error, to script a
  // failing device.
  std::deque<core::Result<std::vector<float>>> reads;
  // Lets a test see that the loop stopped the capture on its way out.
  bool stopped = false;

  core::Result<std::optional<audio::pulse_capture::CaptureChunk>> read(std::vector<float>& out) override {
    // An empty script is a success without a chunk, not an error, so the loop keeps running until
    // its deadline.
    if (reads.empty()) return std::nullopt;
    auto next = std::move(reads.front());
    reads.pop_front();
    if (!next) return core::fail(next.error());
    // Samples are appended, so the caller has to clear its buffer between reads or old samples
    // would be counted again.
    out.insert(out.end(), next->begin(), next->end());
    return audio::pulse_capture::CaptureChunk{std::nullopt, next->size() / 2, false};
  }
  void stop() override { stopped = true; }
  std::uint32_t sample_rate() const override { return 48'000; }
  std::uint16_t channels() const override { return 2; }
  std::uint32_t channel_mask() const override { return 3; }
  // Short against the 250 ms line interval, so several scripted reads fall into the first window.
  std::chrono::microseconds poll_interval() const override { return std::chrono::milliseconds(5); }
};

std::string run(ScriptedCapture& capture, std::uint64_t seconds) {
  std::string out;
  // Joins all pieces in the order written, so tests can compare the output as one text.
  run_meter(capture, seconds, [&](std::string_view text) { out += text; });
  return out;
}

TEST(RunMeter, ZeroSecondsReadsNothing) {
  ScriptedCapture capture;
  capture.reads.push_back(std::vector<float>{0.5f, 0.5f});
  EXPECT_EQ(run(capture, 0), "\n最大峰值：-inf dB\n裝置一個封包都沒送 —— 它可能被停用了，或者被 PulseAudio 暫停了。\n");
  // The prepared read is still queued, which shows that the deadline is checked before the first
  // read; the capture is stopped all the same.
  EXPECT_EQ(capture.reads.size(), 1u);
  EXPECT_TRUE(capture.stopped);
}

TEST(RunMeter, LinesEveryQuarterSecondThenTheVerdict) {
  ScriptedCapture capture;
  capture.reads.push_back(std::vector<float>{0, 0, 0, 0});
  capture.reads.push_back(std::vector<float>{0.1f, -0.1f});
  const std::string out = run(capture, 1);
  // Both reads land in the first window. Its 6 samples have squares summing to 0.02, and the root
  // of 0.02 / 6 is 0.0577, or -24.8 dB; the peak of 0.1 is -20 dB and fills 16 cells.
  const std::string first = "  [################--------]  峰值 -20.0 dB  均值 -24.8 dB\n";
  const std::string empty = "  [------------------------]  峰值 -inf dB  均值 -inf dB\n";
  // 1 s holds three whole quarters after the first line time, give or take the last pass.
  EXPECT_THAT(out, ::testing::StartsWith(first + empty + empty));
  // The first read is 2 silent frames of 3 in total, so 200 / 3 is cut to 66.
  EXPECT_THAT(out, ::testing::EndsWith("\n最大峰值：-20.0 dB\n這支裝置有聲音進來。\n其中 66% 的取樣是數位零。\n"));
  EXPECT_TRUE(capture.stopped);
}

TEST(RunMeter, ReadFailureEndsMeasuringWithTheSummary) {
  ScriptedCapture capture;
  capture.reads.push_back(std::vector<float>{0.5f, 0.5f});
  capture.reads.push_back(core::fail(core::EngineError::closed()));
  const auto start = std::chrono::steady_clock::now();
  // The failure comes before the first line is due, so no level line is printed, yet the peak of
  // the earlier read still reaches the summary.
  EXPECT_EQ(run(capture, 60), "讀取失敗：擷取來源已關閉\n\n最大峰值：-6.0 dB\n這支裝置有聲音進來。\n");
  // Well under the 60 seconds asked for, so the error must have ended the loop and not the
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The command against the test environment's sound server: the default sink in loopback.
TEST(MeterCommand, LoopbackHearsAToneAndShowsTheVolume) {
  QOR_REQUIRE_SOUND_SERVER();
  audio::testenv::SharedDevicesLock shared_devices;
  // Six seconds of stereo for a three-second measurement, leaving room for the time it takes to
  // start.
  std::vector<float> tone(48'000 * 2 * 6);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    // i / 2 is the frame index, so both channels get the same sample and the tone keeps its 440
    // Hz.
    tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i / 2) / 48'000.0f);
  }
  audio::testenv::Player player("quorin_speakers", "float32le", 48'000, 2, tone.data(), tone.size() * sizeof(float));
  ASSERT_TRUE(player.ok());
  auto [outcome, out] = test_support::capture_stdout([] { return meter_command(MeterArgs{3, true}); });
  ASSERT_TRUE(outcome) << render_report(outcome.error());
  EXPECT_THAT(out, ::testing::StartsWith("裝置："));
  EXPECT_THAT(out, HasSubstr("\n系統音量：100%\n格式：48000 Hz、2 聲道、"));
  EXPECT_THAT(out, HasSubstr("量 3 秒，對著麥克風說話看數字會不會動：\n\n  ["));
  EXPECT_THAT(out, ::testing::ContainsRegex("峰值  ?-[56]\\.[0-9] dB"));
  EXPECT_THAT(out, HasSubstr("\n這支裝置有聲音進來。\n"));
  std::size_t lines = 0;
  // Each level line starts with two spaces and a bracket, so counting that text counts the lines.
  for (std::size_t at = out.find("  ["); at != std::string::npos; at = out.find("  [", at + 1)) ++lines;
  // Three seconds hold 12 intervals of 250 ms, but the twelfth line falls due right at the
  // deadline and may be missed.
  EXPECT_GE(lines, 11u);
  EXPECT_LE(lines, 12u);
}

TEST(MeterCommand, MutedSinkShowsItsVolumeAndMark) {
  QOR_REQUIRE_SOUND_SERVER();
  audio::testenv::SharedDevicesLock shared_devices;
  ASSERT_EQ(audio::testenv::run({"pactl", "set-sink-volume", "@DEFAULT_SINK@", "40%"}).first, 0);
  ASSERT_EQ(audio::testenv::run({"pactl", "set-sink-mute", "@DEFAULT_SINK@", "1"}).first, 0);
  // Zero seconds are enough here, because the volume line is printed before measuring starts.
  auto [outcome, out] = test_support::capture_stdout([] { return meter_command(MeterArgs{0, true}); });
  // Restored before the assertion on the outcome, since a failed ASSERT returns at once and would
  // leave the sink muted for later tests.
  audio::testenv::run({"pactl", "set-sink-volume", "@DEFAULT_SINK@", "100%"});
  audio::testenv::run({"pactl", "set-sink-mute", "@DEFAULT_SINK@", "0"});
  ASSERT_TRUE(outcome) << render_report(outcome.error());
  EXPECT_THAT(out, HasSubstr("\n系統音量：40%（已靜音）\n"));
  EXPECT_THAT(out, ::testing::EndsWith("量 0 秒，對著麥克風說話看數字會不會動：\n\n\n最大峰值：-inf dB\n"
                                       "裝置一個封包都沒送 —— 它可能被停用了，或者被 PulseAudio 暫停了。\n"));
}

TEST(MeterCommand, SinkMonitorIsNoDefaultMicrophone) {
  // Without a microphone the server's default source is a sink's monitor; measuring it would
  // measure the speakers.
  audio::testenv::PrivateServer server;
  ASSERT_TRUE(server.ready());
  audio::testenv::ServerOverride use(server.server());
  auto [outcome, out] = test_support::capture_stdout([] { return meter_command(MeterArgs{1, false}); });
  ASSERT_FALSE(outcome) << out;
  // The device lookup fails before the first line is printed, so standard output stays empty.
  EXPECT_EQ(out, "");
  EXPECT_THAT(render_report(outcome.error()), ::testing::StartsWith("Error: 找不到預設裝置\n"));
}

TEST(MeterCommand, NoSoundServerMeansNoDefaultDevice) {
  const char* old = std::getenv("PULSE_SERVER");
  // Copied before setenv, which may invalidate the pointer from getenv. The pointer itself is
  // still tested later, to tell a variable that was unset from one that was empty.
  const std::string saved = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/quorin-test-socket", 1);
  auto [outcome, out] = test_support::capture_stdout([] { return meter_command(MeterArgs{1, false}); });
  if (old) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  ASSERT_FALSE(outcome);
  EXPECT_EQ(out, "");
  // The command's own context comes first and the system error follows as its numbered cause.
  EXPECT_THAT(render_report(outcome.error()), ::testing::StartsWith("Error: 找不到預設裝置\n\nCaused by:\n    0: 系統 API 失敗: Connection refused"));
}

}  // namespace
}  // namespace qor::cli
