#include "qor-cli/recording_common.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "qor-cli/finish.hpp"
#include "qor-cli/stdout_capture_test.hpp"
#include "qor-core/log.hpp"
#include "qor-core/scoped_env_test.hpp"

namespace qor::cli {
namespace {

using namespace std::chrono_literals;

TEST(RecordingCommon, ClockTextDoesNotWrapHours) {
  EXPECT_EQ(clock_text(0s), "00:00:00");
  EXPECT_EQ(clock_text(3725s + 900ms), "01:02:05");
  EXPECT_EQ(clock_text(360000s), "100:00:00");
  EXPECT_EQ(clock_text(-5s), "00:00:00");
}

TEST(RecordingCommon, SampleList) {
  EXPECT_EQ(sample_list({}), "[]");
  EXPECT_EQ(sample_list({600, 469, 469, 469}), "[600, 469, 469, 469]");
}

// Only system sound that began late gets its line after the summary.
TEST(RecordingCommon, LateSoundLineOnlyWhenSystemSoundBeganLate) {
  record::RecordingStatus on_time;
  EXPECT_FALSE(late_sound_line(on_time).has_value());
  record::RecordingStatus late;
  late.system_sound_late = 1930ms;
  EXPECT_EQ(late_sound_line(late),
            "系統音效晚了 1.93 秒才開始：音訊伺服器在那之前沒有送來任何聲音，檔案開頭這段是靜音\n");
}

TEST(RecordingCommon, DeadlineSaturatesInsteadOfOverflowing) {
  const auto before = std::chrono::steady_clock::now();
  EXPECT_GE(deadline_after(5), before + 5s);
  EXPECT_EQ(deadline_after(std::numeric_limits<std::uint64_t>::max()), std::chrono::steady_clock::time_point::max());
}

TEST(RecordingCommon, DefaultNameNeverOverwrites) {
  const auto dir = std::filesystem::temp_directory_path() / ("qor-cli-names-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const auto first = default_recording_path("mp4");
  EXPECT_EQ(first.extension(), ".mp4");
  EXPECT_EQ(first.string().rfind("Quorin_", 0), 0u);
  std::ofstream(first) << "x";
  const auto second = default_recording_path("mp4");
  EXPECT_NE(second, first);
  // Unless the second ticked over meanwhile, the taken name gets "_2".
  if (second.stem().string().size() > first.stem().string().size()) {
    EXPECT_EQ(second.stem(), first.stem().string() + "_2");
  }
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}

TEST(RecordingCommon, PathTextReplacesBadBytes) {
  EXPECT_EQ(path_text(std::filesystem::path("a\xff.mp4")), "a\xEF\xBF\xBD.mp4");
}

// A log line during a recording ends the progress line instead of being glued onto it, and the progress
// line is drawn again below it; the program's own lines start on a line of their own too.
TEST(RecordingCommon, LogLinesEndTheProgressLineAndRedrawIt) {
  const core::testing::ScopedEnv no_color("NO_COLOR", "1");
  log::install_stdout(*log::Filter::parse("warn"));
  auto [ignored, out] = test_support::capture_stdout([] {
    print("\r00:00:01  30 格");
    log::warn("qor_test", "一行記錄", {log::field("n", 1)});
    print("\r00:00:02  60 格");
    print("編碼器：x264（軟體）\n");
    print("\r00:00:03  90 格");
    print("\n完成\n");
    log::warn("qor_test", "收尾之後");
    return 0;
  });
  log::install_memory(log::Filter::parse_or("", "off"));
  const auto first_end = out.find('\n');
  ASSERT_NE(first_end, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, first_end + 1), "\r00:00:01  30 格\n");
  const auto log_end = out.find('\n', first_end + 1);
  ASSERT_NE(log_end, std::string::npos) << out;
  EXPECT_TRUE(out.substr(first_end + 1, log_end - first_end - 1).ends_with(" WARN qor_test: 一行記錄 n=1")) << out;
  const auto rest = out.substr(log_end + 1);
  const std::string expected = "\r00:00:01  30 格\r00:00:02  60 格\n編碼器：x264（軟體）\n\r00:00:03  90 格\n完成\n";
  ASSERT_TRUE(rest.starts_with(expected)) << rest;
  // With no progress line standing, a log line is printed as it is.
  EXPECT_TRUE(rest.substr(expected.size()).ends_with(" WARN qor_test: 收尾之後\n")) << rest;
  EXPECT_EQ(rest.substr(expected.size()).find('\r'), std::string::npos) << rest;
}

}  // namespace
}  // namespace qor::cli
