#include "qor-cli/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qor-audio/media_fixture_test.hpp"
#include "qor-cli/commands.hpp"
#include "qor-cli/stdout_capture_test.hpp"
#include "qor-core/log.hpp"
#include "qor-shot/decode.hpp"
#include "qor-shot/image_codec.hpp"

namespace qor::cli {
namespace {

TEST(DefaultFramePath, ReplacesTheExtensionWithTheTimeAsTyped) {
  const struct {
    std::string file;
    double at;
    std::string path;
  } cases[] = {
      {"clip.mp4", 1.0, "clip.1s.png"},
      {"rec/clip.mp4", 2.5, "rec/clip.2.5s.png"},
      {"clip.mp4", 0.1, "clip.0.1s.png"},
      {"clip.mp4", -1.0, "clip.-1s.png"},
      {"clip", 30.0, "clip.30s.png"},
      {"my.clip.mp4", 1.0, "my.clip.1s.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_frame_path(c.file, c.at), std::filesystem::path(c.path)) << c.file;
}

class FrameCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new media_fixture::TempDir;
    ASSERT_TRUE(media_fixture::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30:duration=3", "-c:v",
                                           "libx264", "-preset", "ultrafast", (*dir_ / "clip.mp4").string()}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path file(std::string_view name) { return *dir_ / name; }
  static media_fixture::TempDir* dir_;
};
media_fixture::TempDir* FrameCommand::dir_ = nullptr;

TEST_F(FrameCommand, SavesThePictureNextToTheRecording) {
  auto [outcome, out] = test_support::capture_stdout([] { return frame_command(FrameArgs{file("clip.mp4"), 0.5, {}}); });
  ASSERT_TRUE(outcome) << render_report(outcome.error());
  const auto png = file("clip.0.5s.png");
  EXPECT_EQ(out, "已存 " + png.string() + "（1280x720）\n");
  auto saved = shot::image_codec::decode_image(png);
  ASSERT_TRUE(saved) << saved.error().to_string();
  auto decoded = shot::decode::frame_at(file("clip.mp4"), 0.5);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(saved->width, 1280u);
  EXPECT_EQ(saved->height, 720u);
  EXPECT_TRUE(saved->pixels == decoded->pixels);
}

TEST_F(FrameCommand, ExplicitOutputIsUsedAsGiven) {
  const auto png = file("chosen.png");
  auto [outcome, out] = test_support::capture_stdout([&] { return frame_command(FrameArgs{file("clip.mp4"), 0, png}); });
  ASSERT_TRUE(outcome) << render_report(outcome.error());
  EXPECT_EQ(out, "已存 " + png.string() + "（1280x720）\n");
  EXPECT_TRUE(std::filesystem::exists(png));
}

TEST_F(FrameCommand, FailuresNameTheirStep) {
  log::install_memory(log::Filter::parse_or("", "off"));
  ASSERT_TRUE(media_fixture::run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", file("voice.m4a").string()}));
  const struct {
    std::string name;
    FrameArgs args;
    std::string report_start;
  } cases[] = {
      {"beyond the end", {file("clip.mp4"), 30.0, {}}, "Error: 解碼失敗\n\nCaused by:\n    影片在 30 秒之前就結束了\n"},
      {"audio only", {file("voice.m4a"), 1.0, {}}, "Error: 解碼失敗\n\nCaused by:\n    0: 系統 API 失敗: Stream not found"},
      {"missing folder", {file("clip.mp4"), 1.0, file("no/such/folder/f.png")}, "Error: 存檔失敗\n\nCaused by:\n"},
  };
  for (const auto& c : cases) {
    auto [outcome, out] = test_support::capture_stdout([&] { return frame_command(c.args); });
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(out, "") << c.name;
    EXPECT_THAT(render_report(outcome.error()), ::testing::StartsWith(c.report_start)) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(file("no")));
  EXPECT_FALSE(std::filesystem::exists(file("clip.30s.png")));
}

}  // namespace
}  // namespace qor::cli
