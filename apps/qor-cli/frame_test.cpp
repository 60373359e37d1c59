/*
 * Checks the frame command from the default output name to the bytes on disk. The command tests
 * share one short clip made with ffmpeg, call the handler directly with captured standard output,
 * and then read the saved picture back or check that none was left.
 */
#include "qor-cli/frame.hpp"

#include <fstream>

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

// Whole seconds lose their decimals (30.0 gives "30s") while fractions stay (2.5 gives "2.5s"). A
// name without an extension simply gains one, and a negative time still makes a name, because this
// function does not judge the time.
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

// Holds the folder and clip for the whole suite, so the encoding runs once and not before each
// test. Tests add their own files to the same folder, so their output names must not clash.
class FrameCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new media_fixture::TempDir;
    // The clip has 3 seconds of 1280x720 at 30 pictures a second; the sizes expected below and the
    // time beyond the end depend on these numbers.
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
  // The empty last field means no output was given, so the default name is used: "clip.mp4" at 0.5
  // gives "clip.0.5s.png".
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
  // PNG is lossless, so the file must hold exactly the pixels of a direct decode at the same time.
  // Comparing inside EXPECT_TRUE keeps a failure from printing the pixel buffers.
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
  // A file with sound but no video stream, for the case where there is no picture to decode.
  ASSERT_TRUE(media_fixture::run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", file("voice.m4a").string()}));
  // The rows fail at different steps: 30 seconds lies past the end of the 3-second clip, the sound
  // file has no picture stream, and the last row decodes well but cannot save into a folder that
  // does not exist. The first report has a single cause without a number, while the second comes
  // from a platform error and so starts its causes with "0:".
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
  // A failed run leaves nothing behind: the missing folder is not created, and no picture appears
  // under the default name of the first row.
  EXPECT_FALSE(std::filesystem::exists(file("no")));
  EXPECT_FALSE(std::filesystem::exists(file("clip.30s.png")));
}

// The output's name names the format, as for screenshots: JPEG data under ".jpg", PNG under ".png" or no
// extension; any other name is refused before the recording is read (here one that does not exist).
TEST_F(FrameCommand, TheFileNameChoosesTheFormat) {
  // Leading bytes that tell the two formats apart, three for JPEG and eight for PNG. Neither
  // literal contains a zero byte, so the strings keep their full length.
  const std::string jpeg = "\xFF\xD8\xFF", png = "\x89PNG\r\n\x1a\n";
  const struct {
    const char* name;
    const std::string* magic;  // null: refused
  } cases[] = {{"f.jpg", &jpeg}, {"f.JPEG", &jpeg}, {"f.png", &png}, {"f", &png}, {"f.bmp", nullptr}, {"f.webp", nullptr}};
  // "f.JPEG" shows that the case of the extension does not matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out_path = file(c.name);
    // The recording named here does not exist, so a message about the extension, and not about
    // decoding, proves that the name is checked first.
    if (!c.magic) {
      auto [outcome, out] = test_support::capture_stdout(
          [&] { return frame_command(FrameArgs{file("no-such-recording.mp4"), 1.0, out_path}); });
      ASSERT_FALSE(outcome);
      EXPECT_EQ(out, "");
      EXPECT_THAT(render_report(outcome.error()),
                  ::testing::HasSubstr("不支援的圖檔副檔名「" + out_path.extension().string() + "」"));
      EXPECT_FALSE(std::filesystem::exists(out_path));
      continue;
    }
    auto [outcome, out] = test_support::capture_stdout([&] { return frame_command(FrameArgs{file("clip.mp4"), 1.0, out_path}); });
    ASSERT_TRUE(outcome) << render_report(outcome.error());
    EXPECT_EQ(out, "已存 " + out_path.string() + "（1280x720）\n");
    std::ifstream in(out_path, std::ios::binary);
    // Sized to the expected bytes, so exactly that many are compared; a shorter file leaves zeros
    // at the end and fails the comparison.
    std::string head(c.magic->size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, *c.magic);
    // Only the size is compared, since JPEG does not keep pixels exactly.
    const auto decoded = shot::image_codec::decode_image(out_path);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->width, 1280u);
    EXPECT_EQ(decoded->height, 720u);
  }
}

}  // namespace
}  // namespace qor::cli
