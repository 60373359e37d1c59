/*
 * Checks the levels report at three depths: the similarity and decibel helpers on computed values,
 * the complete text on hand-made reports, and the command on real files. The hand-made reports fix
 * the layout to the character, including blank lines and column widths. The command tests make
 * their media with ffmpeg or write the bytes themselves, then compare what was captured from
 * standard output.
 */
#include "qor-cli/levels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "qor-audio/media_fixture_test.hpp"
#include "qor-cli/commands.hpp"
#include "qor-cli/stdout_capture_test.hpp"
#include "qor-core/log.hpp"

namespace qor::cli {
namespace {

using audio::levels::AudioTrackLevels;
using audio::levels::LevelsReport;
using audio::levels::VideoStreamInfo;

// An envelope-like curve between offset and offset + 2 * scale. It depends on the index alone, so
// two waves of different length agree in shape over the shorter one, which the similarity cases
// rely on.
std::vector<float> wave(std::size_t n, float scale, float offset = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = offset + scale * (1.0f + std::sin(0.7f * static_cast<float>(i)));
  return v;
}

TEST(EnvelopeSimilarity, FollowsTheShapeNotTheLevel) {
  const auto base = wave(100, 0.2f);
  std::vector<float> inverted(base.size());
  // The base wave lies between 0 and 0.4, so its mirror image lies between 0.1 and 0.5 and stays
  // positive like a real envelope, while each rise becomes a fall.
  for (std::size_t i = 0; i < base.size(); ++i) inverted[i] = 0.5f - base[i];
  struct Case {
    std::string name;
    std::vector<float> other;
    float r;
  };
  const Case cases[] = {
      {"same", base, 1.0f},
      {"scaled copy", wave(100, 0.05f), 1.0f},
      {"longer scaled copy", wave(300, 0.05f), 1.0f},  // only the shorter length counts
      {"inverted", inverted, -1.0f},
      {"constant", std::vector<float>(100, 0.3f), 0.0f},
      {"silent", std::vector<float>(100, 0.0f), 0.0f},
      {"seven values", wave(7, 0.2f), 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(envelope_similarity(base, c.other), c.r, 1e-5) << c.name;
    // The result must not depend on the order of the arguments, also when the shorter envelope
    // comes second.
    EXPECT_NEAR(envelope_similarity(c.other, base), c.r, 1e-5) << c.name;
  }
  // Eight values are the smallest length that is compared at all; the case with seven above gives
  // 0.
  EXPECT_NEAR(envelope_similarity(wave(8, 0.2f), wave(8, 0.9f)), 1.0f, 1e-5);
}

// A track with fixed format values, so that the cases differ only in what they pass. The stream
// number is one above the track number, as if stream 0 held the video. The duration of 1.04 has to
// appear as 1.0, and the sample count above 0 lets a peak of 0 count as silence.
AudioTrackLevels track(std::uint64_t number, float peak, float rms, float zeros, std::vector<float> envelope = {}) {
  AudioTrackLevels t;
  t.track = number;
  t.stream = static_cast<std::uint32_t>(number + 1);
  t.sample_rate = 48'000;
  t.channels = 2;
  t.samples = 96'000;
  t.duration_seconds = 1.04;
  t.peak = peak;
  t.rms = rms;
  t.zero_fraction = zeros;
  t.envelope = std::move(envelope);
  return t;
}

TEST(LevelsText, ReportLayouts) {
  const VideoStreamInfo video{0, "H.264", 1920, 1080, 600};
  struct Case {
    std::string name;
    LevelsReport report;
    std::string text;
  };
  // The desktop case covers most of the layout: peaks of 0.5 and 1.0 show as -6.0 and 0.0 dB, an
  // RMS of 0.0001 as -80.0, and a zero fraction of 0.004 rounds to 0%. Its first and third
  // envelopes differ only in scale and so score 1.00, while the constant one of the silent track
  // scores 0.00 against both.
  const Case cases[] = {
      {"neither", {}, "a.mp4\n\n這個檔案裡沒有音軌。\n"},
      {"video only, undecodable",
       {{VideoStreamInfo{0, "（未知）", 0, 0, 0}}, {}},
       "a.mp4\n\n視訊（串流 0）：（未知） 0x0、解出 0 格\n  一格都解不出來 —— 這個檔案播放器也打不開。\n"
       "這個檔案裡沒有音軌。\n"},
      {"one silent audio track",
       {{}, {track(0, 0, 0, 1)}},
       "a.mp4\n\n音軌 1（串流 1）：48000 Hz、2 聲道、1.0 秒  ← 播放器預設播這條\n"
       "  峰值    -inf dB   均方根    -inf dB   數位零 100%\n"
       "\n音軌 1 整條都是數位零 —— 錄的時候那一軌是靜音的。\n"},
      {"desktop recording",
       {{video}, {track(0, 0.5f, 0.25f, 0.004f, wave(50, 0.1f)), track(1, 0, 0, 1, std::vector<float>(50, 0.0f)),
                  track(2, 1.0f, 0.0001f, 0, wave(50, 0.3f))}},
       "a.mp4\n\n視訊（串流 0）：H.264 1920x1080、解出 600 格\n\n"
       "音軌 1（串流 1）：48000 Hz、2 聲道、1.0 秒  ← 播放器預設播這條\n"
       "  峰值    -6.0 dB   均方根   -12.0 dB   數位零 0%\n"
       "音軌 2（串流 2）：48000 Hz、2 聲道、1.0 秒\n"
       "  峰值    -inf dB   均方根    -inf dB   數位零 100%\n"
       "音軌 3（串流 3）：48000 Hz、2 聲道、1.0 秒\n"
       "  峰值     0.0 dB   均方根   -80.0 dB   數位零 0%\n"
       "\n軌與軌的相似度（1.00 = 同一個聲音）\n"
       "  音軌 1 ↔ 音軌 2：0.00\n  音軌 1 ↔ 音軌 3：1.00\n  音軌 2 ↔ 音軌 3：0.00\n"
       "\n音軌 2 整條都是數位零 —— 錄的時候那一軌是靜音的。\n"},
      {"two silent tracks: only the first is named",
       {{}, {track(0, 0, 0, 1), track(1, 0, 0, 1)}},
       "a.mp4\n\n音軌 1（串流 1）：48000 Hz、2 聲道、1.0 秒  ← 播放器預設播這條\n"
       "  峰值    -inf dB   均方根    -inf dB   數位零 100%\n"
       "音軌 2（串流 2）：48000 Hz、2 聲道、1.0 秒\n"
       "  峰值    -inf dB   均方根    -inf dB   數位零 100%\n"
       "\n軌與軌的相似度（1.00 = 同一個聲音）\n  音軌 1 ↔ 音軌 2：0.00\n"
       "\n音軌 1 整條都是數位零 —— 錄的時候那一軌是靜音的。\n"},
      {"cut short by a crash",
       {{}, {track(0, 0.5f, 0.25f, 0)}, true},
       "a.mp4\n\n音軌 1（串流 1）：48000 Hz、2 聲道、1.0 秒  ← 播放器預設播這條\n"
       "  峰值    -6.0 dB   均方根   -12.0 dB   數位零 0%\n"
       "\n檔案的結尾是壞的（錄製沒有正常收尾）—— 上面只算了完整的分段。\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(levels_text("a.mp4", c.report), c.text) << c.name;
}

TEST(LevelsText, LevelColumnsAreSevenWide) {
  // 20 * log10(0.000001) is -120, six characters, so the field still pads it with one space and
  // the columns stay aligned.
  EXPECT_EQ(decibel_text(1e-6f), "-120.0");
  EXPECT_THAT(levels_text("a", {{}, {track(0, 1e-6f, 0.5f, 0)}}),
              ::testing::HasSubstr("峰值  -120.0 dB   均方根    -6.0 dB"));
}

class LevelsCommand : public ::testing::Test {
 protected:
  // FFmpeg's own warnings about damaged files would otherwise land in the captured standard output.
  void SetUp() override { log::install_memory(log::Filter::parse_or("", "off")); }
  // GoogleTest builds a new fixture object for each test, so the tests do not share a directory.
  media_fixture::TempDir dir_;
};

TEST_F(LevelsCommand, PrintsTheTracksOfARecording) {
  const auto file = dir_ / "tone.mp4";
  // The tone's volume swings between 0.2 and 1.0 times 0.5, so its peak is about 0.5, or -6.0 dB.
  // The second input is pure silence, whose constant envelope gives the similarity of 0.00
  // expected at the end.
  ASSERT_TRUE(media_fixture::run_ffmpeg(
      {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)*(0.6+0.4*sin(2*PI*3*t)):s=48000:c=stereo:d=1", "-f",
       "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-map", "0", "-map", "1", "-t", "1", "-c:a", "aac",
       file.string()}));
  auto [outcome, out] = test_support::capture_stdout([&] { return levels_command(LevelsArgs{file}); });
  ASSERT_TRUE(outcome) << render_report(outcome.error());
  // Without video the audio streams start at 0, unlike in the hand-made reports.
  EXPECT_THAT(out, ::testing::StartsWith(file.string() + "\n\n音軌 1（串流 0）：48000 Hz、2 聲道、1.0 秒  ← 播放器預設播這條\n"));
  // Half scale, within what the codec overshoots.
  EXPECT_THAT(out, ::testing::ContainsRegex("峰值 +-(5\\.[5-9]|6\\.[0-5]) dB"));
  EXPECT_THAT(out, ::testing::HasSubstr("音軌 2（串流 1）：48000 Hz、1 聲道、1.0 秒\n"
                                        "  峰值    -inf dB   均方根    -inf dB   數位零 100%\n"));
  EXPECT_THAT(out, ::testing::EndsWith("音軌 1 ↔ 音軌 2：0.00\n\n音軌 2 整條都是數位零 —— 錄的時候那一軌是靜音的。\n"));
}

TEST_F(LevelsCommand, UnreadableFilePrintsNothingAndReportsTheCause) {
  const auto file = dir_ / "empty.mp4";
  // The file exists but has no content, so the failure comes from reading it as media and not from
  // a missing path.
  media_fixture::write_bytes(file, "");
  auto [outcome, out] = test_support::capture_stdout([&] { return levels_command(LevelsArgs{file}); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(out, "");
  EXPECT_EQ(render_report(outcome.error()),
            "Error: 解碼失敗\n\nCaused by:\n"
            "    0: 系統 API 失敗: Invalid data found when processing input (0xBEBBB1B7)\n"
            "    1: Invalid data found when processing input (0xBEBBB1B7)\n");
}

// What a crash leaves when it comes before the first fragment: streams are declared, none holds a
// sample, and a track that holds nothing is not a silent one.
TEST_F(LevelsCommand, RecordingWithoutSamplesIsNotCalledHalfSilent) {
  const auto whole = dir_ / "whole.mp4";
  ASSERT_TRUE(media_fixture::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi",
                                         "-i", "sine=duration=1", "-c:v", "libx264", "-c:a", "aac", "-movflags",
                                         "+frag_keyframe+empty_moov+default_base_moof", whole.string()}));
  // The file is cut by walking its top-level boxes. Each begins with a 4-byte big-endian size that
  // counts the header too, followed by a 4-byte type. Size bytes 0, 0, 0, 28 thus move the
  // position on by 28, to the start of the next box.
  const std::string bytes = media_fixture::read_bytes(whole);
  std::size_t end = 0;
  // The length check makes sure a whole box header is there before its bytes are read.
  for (int box = 0; box < 2 && end + 8 <= bytes.size(); ++box) {  // ftyp, moov
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + end);
    end += (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  }
  // Proves that the two boxes skipped were the ones before the first fragment; with another box
  // order the cut would test something else.
  ASSERT_EQ(bytes.compare(end + 4, 4, "moof"), 0);
  const auto cut = dir_ / "cut.mp4";
  media_fixture::write_bytes(cut, std::string_view(bytes).substr(0, end));

  auto [outcome, out] = test_support::capture_stdout([&] { return levels_command(LevelsArgs{cut}); });
  ASSERT_TRUE(outcome) << render_report(outcome.error());
  // The peak is 0 here as well, yet no line calls the track silent, because its sample count is 0.
  // The cut falls between two boxes, and no note about a damaged end is expected either.
  EXPECT_EQ(out, cut.string() +
                     "\n\n視訊（串流 0）：H.264 64x48、解出 0 格\n  一格都解不出來 —— 這個檔案播放器也打不開。\n\n"
                     "音軌 1（串流 1）：44100 Hz、1 聲道、0.0 秒  ← 播放器預設播這條\n"
                     "  峰值    -inf dB   均方根    -inf dB   數位零 0%\n");
}

}  // namespace
}  // namespace qor::cli
