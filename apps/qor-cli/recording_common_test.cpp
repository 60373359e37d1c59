#include "qor-cli/recording_common.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "qor-cli/finish.hpp"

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

}  // namespace
}  // namespace qor::cli
