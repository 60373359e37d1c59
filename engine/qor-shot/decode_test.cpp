/*
 * Checks frame_at and seconds_text, the first against real files that ffmpeg encodes once for the
 * whole suite. The main clip holds the engine's test pattern, and the tests draw the same pattern
 * frame again and compare it sample by sample with the decoded picture, so a wrong frame, channel
 * order or colour matrix shows up as a measurable difference. The other clips serve the error
 * texts and the damaged input. The fixture's tests share one directory, and the files a test adds
 * there stay until the suite ends.
 */
#include "qor-shot/decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "qor-audio/media_fixture_test.hpp"
#include "qor-capture/surface.hpp"
#include "qor-capture/testpattern.hpp"
#include "qor-core/log.hpp"

namespace qor::shot::decode {
namespace {

using media_fixture::run_ffmpeg;
using media_fixture::TempDir;

// Must agree with the "1280x720" given to ffmpeg as text. The height also matters: untagged
// pictures count as BT.709 from 720 lines up, which is the matrix the clip is made with.
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr int kFps = 30;

// One second of the engine's test pattern, converted the way recordings are (BT.709, limited range,
// 4:2:0, no colour tags in the stream), plus a three-second small clip and an audio-only file.
class DecodeFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto texture = capture::surface::allocate_bgra(kWidth, kHeight);
    const bool made = run_ffmpeg(
        {"-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1280x720", "-r", std::to_string(kFps), "-i", "-", "-vf",
         "scale=out_color_matrix=bt709:out_range=tv", "-c:v", "libx264", "-qp", "4", "-pix_fmt", "yuv420p",
         (*dir_ / "pattern.mp4").string()},
        [&](int fd) {
          // 30 pictures at 30 per second make exactly one second. Each row sends just its kWidth *
          // 4 pixel bytes, since raw video has no padding between rows.
          for (std::uint64_t n = 0; n < kFps; ++n) {
            capture::testpattern::draw(texture, n);
            for (std::uint32_t y = 0; y < kHeight; ++y) {
              if (!media_fixture::write_all(fd, texture.row(y), kWidth * 4)) return;
            }
          }
        });
    ASSERT_TRUE(made);
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3", "-c:v", "libx264",
                            (*dir_ / "three.mp4").string()}));
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", (*dir_ / "voice.m4a").string()}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path file(std::string_view name) { return *dir_ / name; }

  // Shared by the fixture's tests, so the encodes run once and not before each test.
  static TempDir* dir_;
};
TempDir* DecodeFixture::dir_ = nullptr;

// Covers the blue, green and red samples; alpha is checked separately.
struct Difference {
  double mean = 0;
  int worst = 0;
  double share_beyond = 0;  // share of samples off by more than the limit
};

// Compares a decoded picture with frame `n` of the pattern, leaving out its noise corner, which no lossy
// codec keeps.
Difference compare_with_pattern(const core::Image& image, std::uint64_t n, int limit) {
  auto expected = capture::surface::allocate_bgra(kWidth, kHeight);
  capture::testpattern::draw(expected, n);
  Difference d;
  std::uint64_t count = 0;
  std::uint64_t beyond = 0;
  double sum = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // Leaves out x from 958 and y from 538, two pixels before three quarters of each side: 4:2:0
      // chroma is shared between neighbouring pixels and carries the noise over the corner's edge.
      if (y >= kHeight * 3 / 4 - 2 && x >= kWidth * 3 / 4 - 2) continue;
      for (std::uint32_t c = 0; c < 3; ++c) {
        const int got = image.pixels[(std::size_t{y} * kWidth + x) * 4 + c];
        const int want = expected.row(y)[x * 4 + c];
        const int diff = std::abs(got - want);
        sum += diff;
        d.worst = std::max(d.worst, diff);
        // Strictly more than the limit: with 8, a difference of 8 is accepted and 9 counts.
        beyond += diff > limit;
        ++count;
      }
    }
  }
  d.mean = sum / static_cast<double>(count);
  d.share_beyond = static_cast<double>(beyond) / static_cast<double>(count);
  return d;
}

TEST_F(DecodeFixture, FrameAtHalfASecondMatchesThePattern) {
  auto image = frame_at(file("pattern.mp4"), 0.5);
  ASSERT_TRUE(image) << image.error().to_string();
  ASSERT_EQ(image->width, kWidth);
  ASSERT_EQ(image->height, kHeight);
  ASSERT_EQ(image->pixels.size(), std::size_t{kWidth} * kHeight * 4);
  for (std::size_t i = 3; i < image->pixels.size(); i += 4) ASSERT_EQ(image->pixels[i], 255);
  // Frame 15 is the first at or after 0.5 s; its neighbours differ in the moving bar and the red level.
  const Difference d = compare_with_pattern(*image, 15, 8);
  EXPECT_LT(d.mean, 1.0);
  EXPECT_LT(d.share_beyond, 0.005) << "worst " << d.worst;
  // The neighbouring frames must fit at least five times worse; without this the limits above
  // could also pass for a picture one frame off.
  EXPECT_GT(compare_with_pattern(*image, 14, 8).share_beyond, 5 * d.share_beyond);
  EXPECT_GT(compare_with_pattern(*image, 16, 8).share_beyond, 5 * d.share_beyond);
}

// Past the last picture's time, that picture is what the video shows until its end.
TEST_F(DecodeFixture, TimeChoosesTheFirstFrameAtOrAfterItOrTheLastWhileItLasts) {
  struct Case {
    double at;
    std::uint64_t frame;
  };
  // Picture n starts at n/30 s. 0.01 lies after picture 0, so picture 1 answers; 0.99 and
  // 0.9999988 lie after picture 29 (0.9667 s) but before the end at 1 s, so picture 29 still
  // answers.
  const Case cases[] = {
      {0.0, 0}, {-1.0, 0}, {std::nan(""), 0}, {0.01, 1}, {1.0 / 30, 1}, {0.9, 27}, {29.0 / 30, 29}, {0.99, 29},
      {0.9999988, 29},
  };
  for (const auto& c : cases) {
    auto image = frame_at(file("pattern.mp4"), c.at);
    ASSERT_TRUE(image) << c.at << ": " << image.error().to_string();
    EXPECT_LT(compare_with_pattern(*image, c.frame, 8).share_beyond, 0.005) << c.at;
  }
}

TEST_F(DecodeFixture, FailuresSayWhatWentWrong) {
  struct Case {
    std::filesystem::path path;
    double at;
    std::string text;
  };
  // The end itself is already outside: 1.0 fails on the one-second clip. 1e300 is clamped for the
  // search, but the message is built from the value asked for and so shows all 301 digits.
  const Case cases[] = {
      {file("three.mp4"), 30.0, "影片在 30 秒之前就結束了"},
      {file("three.mp4"), 3.05, "影片在 3.05 秒之前就結束了"},
      {file("pattern.mp4"), 1.0, "影片在 1 秒之前就結束了"},
      {file("three.mp4"), 1e300, "影片在 1" + std::string(300, '0') + " 秒之前就結束了"},
      {file("voice.m4a"), 0.0, "Stream not found"},
      {file("missing.mp4"), 0.0, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto image = frame_at(c.path, c.at);
    ASSERT_FALSE(image) << c.path << " " << c.at;
    EXPECT_THAT(image.error().to_string(), ::testing::HasSubstr(c.text));
  }
  // Ten pictures a second for three seconds put the last one at 2.9 s, so this time still has a
  // picture.
  auto last = frame_at(file("three.mp4"), 2.9);
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(core::Size(last->width, last->height), core::Size(160, 120));
}

TEST_F(DecodeFixture, DamagedAndForeignFilesFailWithoutHarm) {
  log::install_memory(log::Filter::parse_or("", "off"));
  ASSERT_TRUE(run_ffmpeg({"-i", file("three.mp4").string(), "-c", "copy", "-movflags",
                          "+frag_keyframe+empty_moov+default_base_moof", file("three_frag.mp4").string()}));
  for (const auto& f : media_fixture::make_mangled_corpus(*dir_, file("three.mp4"), file("three_frag.mp4"))) {
    auto image = frame_at(f.path, 0.0);
    // Files not marked must_fail may decode or fail; a picture that does come back must have
    // exactly the bytes its size calls for.
    if (f.must_fail) {
      ASSERT_FALSE(image) << f.name;
      EXPECT_FALSE(image.error().to_string().empty());
    } else if (image) {
      EXPECT_EQ(image->pixels.size(), std::size_t{image->width} * image->height * 4) << f.name;
    }
  }
  // Nothing writes to this pipe, so an ordinary blocking open would hang the test instead of
  // failing.
  const auto fifo = file("pipe.mp4");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(frame_at(fifo, 0.0));
}

TEST(SecondsText, ShortestPlainDecimal) {
  // 1e-7 has the digit "1" and exponent -7, giving "0." with six zeros before the 1; 1e21 gets 21
  // zeros appended.
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1"}, {2.5, "2.5"}, {0.1, "0.1"}, {-1.0, "-1"}, {30.0, "30"}, {1e-7, "0.0000001"}, {0.0, "0"},
      {123.456, "123.456"}, {1e21, "1000000000000000000000"}, {-0.00125, "-0.00125"}, {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(seconds_text(value), text) << value;
}

}  // namespace
}  // namespace qor::shot::decode
