// The recording, listing and screenshot commands, run as the real program in the test environment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "qor-audio/device_test_env.hpp"
#include "qor-core/child_reap_test.hpp"
#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-cli/program_run_test.hpp"
#include "qor-mux/test_support.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using test_support::run_program;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::fresh_test_dir("qor-cli-cmd-"); }
  void TearDown() override { fs::remove_all(dir_); }
  // An independent decoder reads the whole file without a complaint.
  void expect_decodes_cleanly(const fs::path& file) {
    const auto [code, out] = audio::testenv::run(
        {"sh", "-c", "ffmpeg -nostdin -v error -i '" + file.string() + "' -map 0 -enc_time_base -1 -f null - 2>&1"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "") << file;
  }
  std::string probe(const fs::path& file, const std::string& entries) {
    return audio::testenv::run({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", file.string()})
        .second;
  }
  fs::path dir_;
};

TEST_F(Commands, RecordTestPatternWritesVideoAndThreeAudioTracks) {
  QOR_REQUIRE_SOUND_SERVER();
  const auto out = dir_ / "tp.mp4";
  const auto run = run_program({"record", "--test-pattern", "-d", "2", "--fps", "30", "--mic", "-o", out.string()});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  EXPECT_TRUE(run.out.starts_with("錄製中 → " + out.string() + "\n")) << run.out;
  EXPECT_NE(run.out.find("編碼器：libx264（軟體）\n"), std::string::npos) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\r00:00:0[0-2]  [0-9]+ 格  掉格 [0-9]+  補格 [0-9]+  落盤 "
                                                    "[0-9]+\\.[0-9] MB  分段 [0-9]+   ")))
      << run.out;
  // Video first, then the mixed track, system sound and the microphone.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\n完成：[0-9]+ 格（掉格 [0-9]+、補格 [0-9]+）、[0-9]+ 分段、"
                                                    "[0-9]+\\.[0-9] MB\n各軌 sample：\\[[0-9]+, [0-9]+, [0-9]+, [0-9]+\\]\n$")))
      << run.out;
  const auto streams = probe(out, "stream=codec_name,width,height");
  EXPECT_EQ(streams.find("h264,1280,720"), 0u) << streams;
  EXPECT_EQ(std::count(streams.begin(), streams.end(), '\n'), 4) << streams;
  EXPECT_EQ(run.err, "");
  expect_decodes_cleanly(out);

  // Players that mix every enabled track would play the three sound tracks at once: only the first
  // (the mixed one) plays by default, and all three are alternatives in one group.
  const auto file = mux::testing::read_file(out);
  const auto moov = mux::testing::boxes_in(file).at(1);
  ASSERT_EQ(moov.type, "moov");
  std::vector<std::pair<std::uint32_t, std::uint16_t>> headers;  // tkhd flags, alternate_group
  for (int i = 0; i < 4; ++i) {
    const auto tkhd = mux::testing::find_path(mux::testing::child(moov.body, "trak", i).value().body, "tkhd");
    ASSERT_TRUE(tkhd);
    headers.emplace_back(mux::testing::be32(tkhd->body, 0) & 0xFFFFFF, mux::testing::be16(tkhd->body, 34));
  }
  EXPECT_EQ(headers, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{3, 0}, {3, 1}, {2, 1}, {2, 1}}));
  EXPECT_EQ(probe(out, "stream=index:stream_disposition=default"), "0,1\n1,1\n2,0\n3,0\n");
  // Tools that list tracks still see every one.
  const auto levels = run_program({"levels", out.string()});
  ASSERT_EQ(levels.code, 0) << levels.err;
  for (const char* track : {"音軌 1（串流 1）", "音軌 2（串流 2）", "音軌 3（串流 3）"})
    EXPECT_NE(levels.out.find(track), std::string::npos) << track << "\n" << levels.out;
}

TEST_F(Commands, RecordWindowByTitle) {
  QOR_REQUIRE_X_TEST_ENV();
  // A window of our own with a known title.
  const pid_t viewer = audio::testenv::spawn({"xlogo", "-geometry", "320x240+40+40", "-title", "qor-cli-window-test"});
  ASSERT_GT(viewer, 0);
  bool listed = false;
  for (int i = 0; i < 50 && !listed; ++i) {
    listed = run_program({"list"}).out.find("qor-cli-window-test") != std::string::npos;
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listed);
  const auto out = dir_ / "window.mp4";
  const auto run = run_program({"record", "-w", "qor-cli-window-test", "-d", "2", "--fps", "30", "--no-audio",
                                "-o", out.string()});
  qor::core::testing::end_child(viewer);
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  const auto streams = probe(out, "stream=codec_type,width,height");
  EXPECT_EQ(streams.find("video,320,240"), 0u) << streams;
  expect_decodes_cleanly(out);
}

// A recording of N seconds is N seconds, however late the console notices its deadline: a picture for
// each of the N × fps slots, and every track N seconds long within one frame, in each reader: ffprobe,
// the header's length (what GStreamer and VLC show) and GStreamer's own timeline of each sound track.
// The sound's last AAC frame ends with the sound: its padding is no part of the length. A machine too
// busy to encode in time skips a backlog of over a second and counts it (the gap is covered by the
// picture before it), so every slot is in the file or counted as skipped, within one slot per skip.
TEST_F(Commands, RecordingLastsTheSecondsAskedFor) {
  QOR_REQUIRE_SOUND_SERVER();
  constexpr int kFps = 60;
  constexpr double kFrame = 1.0 / kFps;
  ::setenv("QUORIN_LOG", "warn,qor_record::video=info", 1);
  for (const int seconds : {1, 2, 3, 4}) {
    SCOPED_TRACE(seconds);
    const auto out = dir_ / ("length" + std::to_string(seconds) + ".mp4");
    const auto run = run_program({"record", "--test-pattern", "-d", std::to_string(seconds), "--fps",
                                  std::to_string(kFps), "-o", out.string()});
    ASSERT_EQ(run.code, 0) << run.err << run.out;
    // The video thread's own count, which includes what it skipped while finishing.
    std::smatch ended;
    ASSERT_TRUE(std::regex_search(run.out, ended, std::regex("視訊執行緒結束 frames=[0-9]+ dropped=([0-9]+)"))) << run.out;
    const double dropped = std::stod(ended[1]);
    int skips = 0;
    for (auto at = run.out.find("落後太多"); at != std::string::npos; at = run.out.find("落後太多", at + 1)) ++skips;
    std::istringstream streams(audio::testenv::run({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                                    "stream=codec_type,start_time,duration,nb_read_packets", "-of",
                                                    "csv=p=0", out.string()})
                                   .second);
    int sound_tracks = 0;
    bool video_seen = false;
    for (std::string line; std::getline(streams, line);) {
      std::replace(line.begin(), line.end(), ',', ' ');
      std::istringstream fields(line);
      std::string type;
      double start = 0, duration = 0, packets = 0;
      fields >> type >> start >> duration >> packets;
      if (type == "video") {
        video_seen = true;
        EXPECT_NEAR(packets + dropped, seconds * kFps, 1.0 + skips) << line << "\n" << run.out;
      } else {
        EXPECT_NEAR(mux::testing::gstreamer_sound_end(out, sound_tracks), seconds, kFrame) << "GStreamer, sound track " << sound_tracks;
        ++sound_tracks;
      }
      EXPECT_NEAR(start + duration, seconds, kFrame) << "ffprobe: " << line;
    }
    EXPECT_TRUE(video_seen);
    EXPECT_EQ(sound_tracks, 3);
    const auto header = mux::testing::header_seconds(mux::testing::read_file(out));
    ASSERT_TRUE(header);
    EXPECT_NEAR(*header, seconds, kFrame);
  }
  ::unsetenv("QUORIN_LOG");
}

TEST_F(Commands, ZeroFrameRateIsRefusedByTheEngine) {
  const auto run = run_program({"record", "--test-pattern", "--fps", "0", "-d", "1", "-o", (dir_ / "x.mp4").string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.err.starts_with("Error: 開始錄製失敗\n")) << run.err;
  EXPECT_NE(run.err.find("設定無效: 畫格率的分子與分母都不能為零"), std::string::npos) << run.err;
}

TEST_F(Commands, RecordMainScreenWithoutSystemSound) {
  QOR_REQUIRE_X_TEST_ENV();
  const auto out = dir_ / "screen.mp4";
  const auto run = run_program({"record", "-d", "1", "--fps", "30", "--no-audio", "-o", out.string()});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  // The test X server's primary monitor is LEFT, 960x1080; the microphone track is kept, muted.
  const auto streams = probe(out, "stream=codec_type,width,height");
  EXPECT_EQ(streams.find("video,960,1080"), 0u) << streams;
}

TEST_F(Commands, RecordingThatWroteNoFileFails) {
  // Stopped at once: nothing was announced, no file exists, and that is not a success.
  const auto out = dir_ / "none.mp4";
  const auto run = run_program({"record", "--test-pattern", "-d", "0", "--no-audio", "-o", out.string()});
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(Commands, AudioWithoutSoundServerFails) {
  const auto out = dir_ / "a.m4a";
  test_support::Run run;
  {
    // Put back afterwards: the tests after this one need the environment's sound server.
    const test_support::ScopedEnv no_server("PULSE_SERVER", "unix:/nonexistent/quorin-no-server");
    run = run_program({"audio", "-d", "1", "-o", out.string()});
  }
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_NE(run.err.find("Error: "), std::string::npos);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(Commands, AudioOfZeroSecondsNamesTheRealReason) {
  QOR_REQUIRE_SOUND_SERVER();
  // The devices exist; stopped at once, the tracks may not have opened yet, and then that is the
  // reason given. A track that did open in time makes a file.
  const auto out = dir_ / "a.m4a";
  const auto run = run_program({"audio", "-d", "0", "-o", out.string()});
  EXPECT_EQ(run.err.find("沒有可用的音訊裝置"), std::string::npos) << run.err;
  if (run.code != 0) {
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("錄音長度是 0 秒"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(Commands, AudioRecordsTheSystemTrack) {
  QOR_REQUIRE_SOUND_SERVER();
  const auto out = dir_ / "a.m4a";
  const auto run = run_program({"audio", "-d", "2", "--no-mic", "-o", out.string()});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  EXPECT_TRUE(run.out.starts_with("錄音中 → " + out.string() + "\n")) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\r00:00:0[0-2]  系統 [ -][0-9 .-]{4}  麥克風 -60\\.0   ")))
      << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\n完成：[0-9]+ 分段、[0-9]+\\.[0-9] MB、各軌 sample \\[[0-9]+\\]\n$")))
      << run.out;
  EXPECT_EQ(probe(out, "stream=codec_name,sample_rate"), "aac,48000\n");
  expect_decodes_cleanly(out);
}

TEST_F(Commands, ListShowsEverySection) {
  QOR_REQUIRE_X_TEST_ENV();
  QOR_REQUIRE_SOUND_SERVER();
  const auto run = run_program({"list"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("螢幕\n  主螢幕 LEFT (960x1080)  [主要]\n  RIGHT (960x1080)\n\n視窗（前 15 個）\n"))
      << run.out;
  EXPECT_NE(run.out.find("\n播放裝置（系統音效由此錄）\n  Speakers  [預設]\n    quorin_speakers\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n錄音裝置（麥克風）\n"), std::string::npos);
  EXPECT_NE(run.out.find("\n編碼器\n  H.264 硬體：（沒有）\n  HEVC  硬體：（沒有）\n  AV1   硬體：（沒有）\n  H.264 軟體：libx264\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\n顯示卡\n  CPU (0 MB)\n")) << run.out;
}

TEST_F(Commands, ShotCreatesFoldersAndWritesPng) {
  QOR_REQUIRE_X_TEST_ENV();
  const auto out = dir_ / "a" / "b" / "shot.png";
  const auto run = run_program({"shot", "-o", out.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(std::regex_match(run.out, std::regex("已存 " + out.string() + "（960x1080，[0-9]+ bytes）\n"))) << run.out;
  EXPECT_EQ(probe(out, "stream=codec_name,width,height"), "png,960,1080\n");
}

TEST_F(Commands, ShotOfMissingWindowNamesIt) {
  QOR_REQUIRE_X_TEST_ENV();
  const auto run = run_program({"shot", "-w", "no such window anywhere"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("no such window anywhere"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Caused by"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace qor::cli
