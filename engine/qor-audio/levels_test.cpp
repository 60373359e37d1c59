/*
 * Checks the level measures from the arithmetic up to real files and devices. TrackAccumulator is
 * fed samples whose results can be worked out by hand, analyze_file reads files that ffmpeg
 * generates, and endpoint_volume is compared with what pactl has just set. RecordingFixture
 * encodes two recordings once for its whole suite, and its tests add their own files to the same
 * folder. The volume tests change devices that others share, so they hold a lock and put the
 * settings back.
 */
#include "qor-audio/levels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <numeric>

#include "qor-audio/device_test_env.hpp"
#include "qor-audio/media_fixture_test.hpp"
#include "qor-core/log.hpp"

namespace qor::audio::levels {
namespace {

using media_fixture::run_ffmpeg;
using media_fixture::TempDir;

// Each inner vector becomes one call of add, which lets a test choose where buffers end. Rate and
// channels are set before finish because the duration is computed from them; with the default of
// two channels, 96,000 samples make a second.
AudioTrackLevels measure(const std::vector<std::vector<std::int16_t>>& chunks, std::uint32_t channels = 2) {
  TrackAccumulator acc;
  for (const auto& c : chunks) acc.add(c);
  AudioTrackLevels track;
  track.sample_rate = 48'000;
  track.channels = channels;
  acc.finish(track);
  return track;
}

TEST(TrackAccumulator, FullScaleNegativeIsPeakOne) {
  const auto t = measure({{0, 100, -32768, 32767}});
  // The peak comes from -32768, which scales to exactly 1; 32767 alone would stay just below. One
  // zero among four samples gives the 0.25.
  EXPECT_EQ(t.peak, 1.0f);
  EXPECT_EQ(t.samples, 4u);
  EXPECT_FLOAT_EQ(t.zero_fraction, 0.25f);
}

TEST(TrackAccumulator, EnvelopeKeepsOnlyCompleteBlocksAcrossChunks) {
  struct Case {
    std::vector<std::size_t> chunk_sizes;
    std::size_t blocks;
  };
  // Sizes lie on both sides of the 960 boundary. In the last case 1000 + 1000 + 880 = 2880 is
  // exactly three blocks, though no buffer ends on a block boundary before the last.
  const Case cases[] = {
      {{959}, 0},
      {{960}, 1},
      {{500, 460}, 1},  // a block spans two buffers
      {{960 * 3 + 959}, 3},
      {{1000, 1000, 880}, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::int16_t>> chunks;
    // 16384 / 32768 = 0.5, and a constant signal has that same value as its RMS, so a block that
    // lost or repeated part of its sum would show.
    for (std::size_t n : c.chunk_sizes) chunks.emplace_back(n, std::int16_t{16384});
    const auto t = measure(chunks);
    EXPECT_EQ(t.envelope.size(), c.blocks) << c.chunk_sizes.size();
    for (float e : t.envelope) EXPECT_FLOAT_EQ(e, 0.5f);
  }
}

TEST(TrackAccumulator, EnvelopeIsRmsOfEachBlock) {
  std::vector<std::int16_t> samples(1920, 0);
  // 480 of 960 samples are near 1, so the first block's mean square is 0.5. Over all 1920 samples
  // it is 480 / 1920 = 0.25, an RMS of about 0.5.
  for (std::size_t i = 0; i < 960; i += 2) samples[i] = 32767;  // half the first block at full scale
  const auto t = measure({samples});
  ASSERT_EQ(t.envelope.size(), 2u);
  EXPECT_NEAR(t.envelope[0], std::sqrt(0.5), 1e-4);
  EXPECT_EQ(t.envelope[1], 0.0f);
  EXPECT_NEAR(t.rms, std::sqrt(0.25), 1e-4);
  EXPECT_NEAR(t.duration_seconds, 1920.0 / 96'000.0, 1e-12);
}

TEST(TrackAccumulator, TrackWithoutSamplesHoldsNoSoundRatherThanSilence) {
  // With no chunks add is never called, and finish has to cope with a sample count of zero.
  const auto t = measure({});
  EXPECT_EQ(t.samples, 0u);
  EXPECT_EQ(t.duration_seconds, 0.0);
  EXPECT_EQ(t.peak, 0.0f);
  EXPECT_EQ(t.rms, 0.0f);
  EXPECT_EQ(t.zero_fraction, 0.0f);  // no samples, so none of them is a digital zero
  EXPECT_TRUE(t.envelope.empty());
}

// A recording of a modulated tone at half scale, digital silence and the same tone at an eighth.
class RecordingFixture : public ::testing::Test {
 protected:
  // Runs once for the suite, since encoding is slow compared with the measuring; the tests only
  // read these two files.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // The modulation factor swings between 0.2 and 1.0, so the tone peaks at 0.5, and the copy
    // scaled by 0.25 peaks at 0.125. The silent source has no end of its own; "-t 2" stops it.
    const std::string tone = "0.5*sin(2*PI*440*t)*(0.6+0.4*sin(2*PI*3*t))";
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=2",
                            "-f", "lavfi", "-i", "aevalsrc=" + tone + ":s=48000:c=stereo:d=2",
                            "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo",
                            "-f", "lavfi", "-i", "aevalsrc=0.25*" + tone + ":s=48000:c=stereo:d=2",
                            "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-t", "2",
                            "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
                            (*dir_ / "tracks.mp4").string()}));
    // Streams are copied, not encoded again: the fragmented file holds the same coded data in
    // another box layout.
    ASSERT_TRUE(run_ffmpeg({"-i", (*dir_ / "tracks.mp4").string(), "-map", "0", "-c", "copy", "-movflags",
                            "+frag_keyframe+empty_moov+default_base_moof", (*dir_ / "fragments.mp4").string()}));
  }
  static void TearDownTestSuite() {
    // Deleting the TempDir also removes the folder and everything the tests wrote there.
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path file(std::string_view name) { return *dir_ / name; }

  static TempDir* dir_;
};
TempDir* RecordingFixture::dir_ = nullptr;

TEST_F(RecordingFixture, MeasuresEveryTrackOfARecording) {
  auto report = analyze_file(file("tracks.mp4"));
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(report->video.size(), 1u);
  // 30 pictures a second for 2 s make 60. A decoder that wasn't drained at the end could deliver
  // fewer.
  EXPECT_EQ(report->video[0], (VideoStreamInfo{0, "H.264", 320, 240, 60}));

  ASSERT_EQ(report->audio.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& t = report->audio[i];
    EXPECT_EQ(t.track, i);
    // The video is stream 0, so audio track 0 is stream 1.
    EXPECT_EQ(t.stream, i + 1);
    EXPECT_EQ(t.sample_rate, 48'000u);
    EXPECT_EQ(t.channels, 2u);
    // AAC codes blocks of 1024 samples per channel, so the length needn't be exactly 2 s; 0.05 s
    // is 2400 samples, a little over two blocks.
    EXPECT_NEAR(t.duration_seconds, 2.0, 0.05);
    // Integer division: the incomplete last block has no envelope value.
    EXPECT_EQ(t.envelope.size(), t.samples / kEnvelopeBlock);
  }
  // Lossy coding shifts peaks a little, so they are compared as a ratio; 0.5 dB is about 6 %
  // either way.
  const auto db = [](float v) { return 20.0 * std::log10(v); };
  EXPECT_NEAR(db(report->audio[0].peak), db(0.5f), 0.5);
  EXPECT_NEAR(db(report->audio[2].peak), db(0.125f), 0.5);
  EXPECT_LT(report->audio[0].zero_fraction, 0.01f);

  // The codec keeps digital silence exact.
  const auto& silent = report->audio[1];
  // Tells real silence from a track without samples, which would also have peak and RMS 0.
  EXPECT_GT(silent.samples, 0u);
  EXPECT_EQ(silent.peak, 0.0f);
  EXPECT_EQ(silent.rms, 0.0f);
  EXPECT_EQ(silent.zero_fraction, 1.0f);
}

TEST_F(RecordingFixture, FilesWithoutOneKindOfStream) {
  // Mono at 44.1 kHz differs from the other recordings in both values, so a fixed rate or channel
  // count in the analysis would be noticed.
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=1", "-ac", "1",
                          "-c:a", "aac", file("voice.m4a").string()}));
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "libx264",
                          file("mute.mp4").string()}));
  // Subtitles are neither audio nor video, so the resulting file takes the early return of
  // analyze_file and gives an untouched report.
  media_fixture::write_bytes(file("words.srt"), "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
  ASSERT_TRUE(run_ffmpeg({"-i", file("words.srt").string(), "-c:s", "mov_text", file("text.mp4").string()}));

  auto voice = analyze_file(file("voice.m4a"));
  ASSERT_TRUE(voice) << voice.error().to_string();
  EXPECT_TRUE(voice->video.empty());
  ASSERT_EQ(voice->audio.size(), 1u);
  EXPECT_EQ(voice->audio[0].sample_rate, 44'100u);
  EXPECT_EQ(voice->audio[0].channels, 1u);
  EXPECT_NEAR(voice->audio[0].duration_seconds, 1.0, 0.05);

  auto mute = analyze_file(file("mute.mp4"));
  ASSERT_TRUE(mute) << mute.error().to_string();
  EXPECT_TRUE(mute->audio.empty());
  ASSERT_EQ(mute->video.size(), 1u);
  EXPECT_EQ(mute->video[0].frames, 10u);

  auto text = analyze_file(file("text.mp4"));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, LevelsReport{});
}

TEST_F(RecordingFixture, DamagedAndForeignFilesFailWithACause) {
  log::install_memory(log::Filter::parse_or("", "off"));
  for (const auto& f : media_fixture::make_mangled_corpus(*dir_, file("tracks.mp4"), file("fragments.mp4"))) {
    auto report = analyze_file(f.path);
    // Files not marked must_fail may be read or refused; for them the test only asks that
    // analyze_file returns.
    if (f.must_fail) {
      ASSERT_FALSE(report) << f.name;
      EXPECT_EQ(report.error().kind(), core::ErrorKind::Platform) << f.name;
      EXPECT_FALSE(report.error().detail().empty()) << f.name;
    }
  }
}

TEST_F(RecordingFixture, FileCutInsideALaterFragmentReportsTheCompleteOnes) {
  // Fragments of a quarter second, each starting at a keyframe.
  const auto source = file("quarters.mp4");
  // A keyframe at least every 5 pictures at 20 a second starts a fragment every 0.25 s, about
  // eight in 2 s.
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=20:duration=2", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=48000:duration=2", "-g", "5", "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-movflags",
                          "+frag_keyframe+empty_moov+default_base_moof", source.string()}));
  const std::string bytes = media_fixture::read_bytes(source);
  std::vector<std::size_t> fragments;  // where each moof box starts
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    // A box starts with its size as four big-endian bytes, followed by a four-letter type. The
    // casts to unsigned char keep bytes of 0x80 and above from turning negative and spoiling the
    // sum.
    const auto size = static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) << 24 |
                                               static_cast<unsigned char>(bytes[at + 1]) << 16 |
                                               static_cast<unsigned char>(bytes[at + 2]) << 8 |
                                               static_cast<unsigned char>(bytes[at + 3]));
    if (bytes.compare(at + 4, 4, "moof") == 0) fragments.push_back(at);
    // A size smaller than the 8-byte header can't be stepped over; 0 would keep the loop in place
    // forever.
    if (size < 8) break;
    at += size;
  }
  ASSERT_GE(fragments.size(), 6u);
  // Starts at 2 so that complete fragments precede each cut, and needs fragment k + 1 to know
  // where fragment k ends.
  for (std::size_t k = 2; k + 1 < fragments.size(); k += 2) {
    // The same file ending cleanly before fragment k says what the complete fragments hold.
    const auto clean = file("clean.mp4");
    media_fixture::write_bytes(clean, std::string_view(bytes).substr(0, fragments[k]));
    auto expected = analyze_file(clean);
    ASSERT_TRUE(expected) << expected.error().to_string();
    EXPECT_FALSE(expected->damaged_end);
    ASSERT_EQ(expected->audio.size(), 1u);
    ASSERT_GT(expected->audio[0].samples, 0u);
    // Just inside the moof box, halfway through the fragment and one byte short of its end. For
    // fragments at 1000 and 1500 the cuts are 1020, 1250 and 1499.
    const std::size_t cuts[] = {fragments[k] + 20, (fragments[k] + fragments[k + 1]) / 2, fragments[k + 1] - 1};
    for (const std::size_t cut : cuts) {
      SCOPED_TRACE("fragment " + std::to_string(k) + ", cut at " + std::to_string(cut));
      const auto damaged = file("cut.mp4");
      media_fixture::write_bytes(damaged, std::string_view(bytes).substr(0, cut));
      auto report = analyze_file(damaged);
      ASSERT_TRUE(report) << report.error().to_string();
      EXPECT_TRUE(report->damaged_end);
      ASSERT_EQ(report->audio.size(), 1u);
      // Exact equality is intended: both files hold the same complete fragments, so one packet too
      // many or too few from the cut one would change the counts.
      EXPECT_EQ(report->audio[0].samples, expected->audio[0].samples);
      EXPECT_EQ(report->audio[0].peak, expected->audio[0].peak);
      ASSERT_EQ(report->video.size(), 1u);
      EXPECT_EQ(report->video[0].frames, expected->video[0].frames);
    }
  }
  // The uncut file must not be flagged, or damaged_end would say nothing in the cases above.
  auto whole = analyze_file(source);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->damaged_end);
}

TEST(AnalyzeFile, OnlyRegularFilesAreOpened) {
  TempDir dir;
  // The other two paths are a directory and a name that doesn't exist; all three have to come back
  // as platform errors.
  const auto fifo = dir / "pipe.mp4";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO nobody writes to would block a reader forever.
  for (const auto& path : {fifo, dir.path(), dir / "missing.mp4"}) {
    auto report = analyze_file(path);
    ASSERT_FALSE(report) << path;
    EXPECT_EQ(report.error().kind(), core::ErrorKind::Platform);
  }
  // The system's own reason has to survive into the message, not just the error kind.
  EXPECT_THAT(analyze_file(dir / "missing.mp4").error().to_string(), ::testing::HasSubstr("No such file"));
}

TEST(EndpointVolume, ReadsVolumeAndMuteOfSinksAndSources) {
  QOR_REQUIRE_SOUND_SERVER();
  // Held to the end of the test, because volume and mute belong to the server's devices, not to
  // this process.
  testenv::SharedDevicesLock shared_devices;
  struct Case {
    std::string id;
    device::AudioRole role;
    std::string pactl_kind;
    std::string percent;
    bool muted;
    float scalar;
  };
  // The same sink is read muted at 40 % and then unmuted at 150 %, so a stale answer or a volume
  // capped at 1.0 would fail.
  const Case cases[] = {
      {"quorin_headphones", device::AudioRole::System, "sink", "40%", true, 0.40f},
      {"quorin_headphones", device::AudioRole::System, "sink", "150%", false, 1.50f},  // boosted beyond 100 %
      {"quorin_mic", device::AudioRole::Mic, "source", "75%", false, 0.75f},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(testenv::run({"pactl", "set-" + c.pactl_kind + "-volume", c.id, c.percent}).first, 0);
    ASSERT_EQ(testenv::run({"pactl", "set-" + c.pactl_kind + "-mute", c.id, c.muted ? "1" : "0"}).first, 0);
    auto volume = endpoint_volume(c.id, c.role);
    ASSERT_TRUE(volume) << volume.error().to_string();
    // The server stores volumes as integers, so 40 % needn't come back as exactly 0.40.
    EXPECT_NEAR(volume->scalar, c.scalar, 0.005f) << c.id << " " << c.percent;
    EXPECT_EQ(volume->muted, c.muted) << c.id;
    // Back to full volume and unmuted, the state the next user of the devices starts from.
    testenv::run({"pactl", "set-" + c.pactl_kind + "-volume", c.id, "100%"});
    testenv::run({"pactl", "set-" + c.pactl_kind + "-mute", c.id, "0"});
  }
}

TEST(EndpointVolume, UnknownIdFallsBackToTheDefault) {
  QOR_REQUIRE_SOUND_SERVER();
  testenv::SharedDevicesLock shared_devices;
  // 60 % marks the default sink: reading it back under an unknown name shows which device
  // answered.
  ASSERT_EQ(testenv::run({"pactl", "set-sink-volume", "@DEFAULT_SINK@", "60%"}).first, 0);
  auto volume = endpoint_volume("no_such_sink", device::AudioRole::System);
  // Restored before the result is asserted, so a failed query doesn't leave the default sink at 60
  // %.
  testenv::run({"pactl", "set-sink-volume", "@DEFAULT_SINK@", "100%"});
  ASSERT_TRUE(volume) << volume.error().to_string();
  EXPECT_NEAR(volume->scalar, 0.60f, 0.005f);
}

}  // namespace
}  // namespace qor::audio::levels
