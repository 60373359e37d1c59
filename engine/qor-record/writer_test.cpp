#include "qor-record/writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "qor-audio/aac.hpp"
#include "qor-audio/device_test_env.hpp"
#include "qor-audio/levels.hpp"
#include "qor-capture/surface.hpp"
#include "qor-core/clock.hpp"
#include "qor-encode/video.hpp"
#include "qor-mux/test_support.hpp"

namespace qor::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run_command(const std::string& cmd) { return audio::testenv::run({"sh", "-c", cmd}).second; }

using mux::testing::TempDir;

// Two seconds of 320x240 H.264 at 30 fps.
struct EncodedVideo {
  VideoReady ready;
  std::vector<encode::video::EncodedPacket> packets;
};

EncodedVideo encode_video() {
  core::VideoConfig cfg;
  cfg.width = 320;
  cfg.height = 240;
  cfg.fps_num = 30;
  cfg.backend = core::EncoderBackend::Software;
  capture::surface::RenderDevice device{"CPU", {1, 0}, ""};
  auto enc = encode::video::VideoEncoder::create(device, cfg);
  EXPECT_TRUE(enc.has_value());
  EncodedVideo out;
  auto canvas = capture::surface::allocate_nv12(320, 240);
  for (int i = 0; i < 60; ++i) {
    for (std::uint32_t y = 0; y < 240; ++y) std::memset(canvas.y_plane() + y * canvas.y_pitch, (i * 4 + y) & 0xFF, 320);
    EXPECT_TRUE(enc->submit(canvas, i * 333'333).has_value());
    EXPECT_TRUE(enc->poll(out.packets).has_value());
  }
  EXPECT_TRUE(enc->finish(out.packets).has_value());
  out.ready = VideoReady{false, 320, 240, enc->sequence_header(), enc->name()};
  return out;
}

struct EncodedAudio {
  std::vector<std::uint8_t> asc;
  std::vector<::qor::audio::aac::AacFrame> frames;
  std::uint32_t priming = 0;
};

EncodedAudio encode_audio(std::size_t seconds = 2) {
  auto enc = ::qor::audio::aac::AacEncoder::create(48000, 2, 160);
  EXPECT_TRUE(enc.has_value());
  std::vector<std::uint8_t> pcm(48000 * 4 * seconds, 0);  // silence
  EXPECT_TRUE(enc->encode(pcm, 0).has_value());
  EncodedAudio out{enc->asc(), {}, enc->priming()};
  EXPECT_TRUE(enc->finish(out.frames).has_value());
  return out;
}

struct Harness {
  SharedPtr shared = std::make_shared<RecorderShared>();
  WriterSender sender;
  std::future<core::Result<mux::fmp4::FinishSummary>> result;

  Harness(const fs::path& path, bool has_video, std::size_t expected_audio, std::chrono::milliseconds deadline = 5000ms,
          std::int64_t start_time = 0, std::uint64_t video_interval = 0) {
    auto [tx, rx] = make_channel<WriterMsg>(kWriterChannelCapacity);
    sender = std::move(tx);
    writer::WriterJob job;
    job.receiver = std::move(rx);
    job.output_path = path;
    job.segment_millis = 1000;
    job.has_video = has_video;
    job.expected_audio = expected_audio;
    job.shared = shared;
    job.announce_deadline = deadline;
    job.start_time = start_time;
    job.video_interval = video_interval;
    result = std::async(std::launch::async, [job = std::move(job)]() mutable { return writer::run(std::move(job)); });
  }
};

TEST(WriterThread, VideoAndTwoAudioTracksInSlotOrder) {
  const TempDir dir;
  const auto path = dir / "rec.mp4";
  const auto video = encode_video();
  const auto sound = encode_audio();
  Harness h(path, true, 2);
  // Slot 1 announces before slot 0: the file orders audio tracks by slot.
  h.sender.send(AudioReady{1, sound.asc, "Mic", 48000, 2});
  h.sender.send(AudioReady{0, sound.asc, "System", 48000, 2});
  h.sender.send(video.ready);
  for (const auto& p : video.packets) h.sender.send(VideoPacket{p});
  for (std::uint64_t slot = 0; slot < 2; ++slot)
    for (const auto& f : sound.frames) h.sender.send(AudioPacket{slot, f});
  h.sender.reset();
  auto summary = h.result.get();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(summary->samples.size(), 3u);
  EXPECT_EQ(summary->samples[0], 60u);  // no video sample lost
  EXPECT_GT(summary->bytes, 0u);
  EXPECT_EQ(h.shared->status.state, RecordingState::Finished);
  EXPECT_EQ(h.shared->status.bytes_written, summary->bytes);
  EXPECT_FALSE(fs::exists(path.string() + ".quorin-journal"));
  const auto probe = run_command("ffprobe -v error -show_entries stream=codec_name,nb_frames:stream_tags=handler_name -of csv=p=0 '" +
                                 path.string() + "' 2>&1");
  EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
  const auto system_pos = probe.find("System"), mic_pos = probe.find("Mic");
  ASSERT_NE(system_pos, std::string::npos) << probe;
  ASSERT_NE(mic_pos, std::string::npos) << probe;
  EXPECT_LT(system_pos, mic_pos);
}

TEST(WriterThread, VideoBeforeTheFirstKeyframeAsksForOne) {
  const TempDir dir;
  const auto path = dir / "rec.mp4";
  const auto video = encode_video();
  Harness h(path, true, 0);
  h.sender.send(video.ready);
  // The file starts with a picture that needs the keyframe the writer never saw.
  for (std::size_t i = 1; i < video.packets.size(); ++i) h.sender.send(VideoPacket{video.packets[i]});
  h.sender.reset();
  auto summary = h.result.get();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  // Nothing decodable was written, so no file is left either.
  EXPECT_TRUE(summary->samples.empty());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(h.shared->keyframe_wanted.load());
}

TEST(WriterThread, NoFileWithoutAnythingToWrite) {
  struct Case {
    const char* name;
    bool has_video;
    std::size_t expected_audio;
    bool stop;            // raise the stop flag instead of ending the senders
    bool audio_announces;
    bool video_announces;
  };
  const Case cases[] = {
      {"sound-only stopped before any announcement", false, 1, true, false, false},
      {"video never announced, senders gone", true, 1, false, true, false},
      // The file exists by then, but holds no sample: a header alone is no recording.
      {"every track announced, senders gone before any sample", true, 1, false, true, true},
  };
  const auto sound = encode_audio();
  const auto video = encode_video();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const auto path = dir / "rec.mp4";
    Harness h(path, c.has_video, c.expected_audio, 300ms);
    if (c.audio_announces) h.sender.send(AudioReady{0, sound.asc, "System", 48000, 2});
    if (c.video_announces) h.sender.send(video.ready);
    if (c.stop) h.shared->request_stop();
    else h.sender.reset();
    auto summary = h.result.get();
    ASSERT_TRUE(summary.has_value());
    EXPECT_TRUE(summary->samples.empty());
    EXPECT_EQ(summary->bytes, 0u);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(mux::journal::journal_path(path)));
  }
}

// A recording stopped while the encoder still holds its first pictures: they come out, with the parameter
// sets, only when the encoder is flushed after the stop, and they are the whole recording.
TEST(WriterThread, VideoFlushedAfterAnEarlyStopIsWritten) {
  const TempDir dir;
  const auto path = dir / "rec.mp4";
  const auto video = encode_video();
  Harness h(path, true, 0);
  h.shared->request_stop();
  std::this_thread::sleep_for(300ms);  // the writer sees the stop long before the encoder is done
  h.sender.send(video.ready);
  for (const auto& p : video.packets) h.sender.send(VideoPacket{p});
  h.sender.reset();
  auto summary = h.result.get();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  ASSERT_EQ(summary->samples.size(), 1u);
  EXPECT_EQ(summary->samples[0], video.packets.size());
  EXPECT_TRUE(fs::exists(path));
}

TEST(WriterThread, SilentTrackIsLeftOutAfterTheDeadline) {
  const TempDir dir;
  const auto path = dir / "rec.m4a";
  const auto sound = encode_audio();
  Harness h(path, false, 2, 200ms);
  h.sender.send(AudioReady{0, sound.asc, "System", 48000, 2});
  for (const auto& f : sound.frames) h.sender.send(AudioPacket{0, f});  // buffered until creation
  // The file exists once the writer stopped waiting for the second track; a busy machine may run the
  // writer late, so the test waits for that rather than for a set time.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(path));
  h.sender.send(AudioReady{1, sound.asc, "Mic", 48000, 2});  // too late
  h.sender.send(AudioPacket{1, sound.frames[0]});
  h.sender.reset();
  auto summary = h.result.get();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  ASSERT_EQ(summary->samples.size(), 1u);
  EXPECT_EQ(summary->samples[0], sound.frames.size());
}

// What an independent reader finds of the audio in the file as it is now, in seconds.
double audio_seconds_on_disk(const fs::path& path) {
  const auto copy = path.string() + ".copy.mp4";
  std::error_code ec;
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return 0;
  auto report = ::qor::audio::levels::analyze_file(copy);
  fs::remove(copy, ec);
  if (!report || report->audio.empty()) return 0;
  return report->audio.front().duration_seconds;
}

TEST(WriterThread, SoundGoesOnReachingTheDiskAfterTheVideoEnds) {
  // The recorded window closes after 2 s of video; the sound runs on to 8 s.
  const TempDir dir;
  const auto path = dir / "rec.mp4";
  const auto video = encode_video();
  const auto sound = encode_audio(8);
  Harness h(path, true, 1);
  h.sender.send(AudioReady{0, sound.asc, "System", 48000, 2});
  h.sender.send(video.ready);
  for (const auto& p : video.packets) h.sender.send(VideoPacket{p});
  for (const auto& f : sound.frames) h.sender.send(AudioPacket{0, f});
  // While the recording goes on, the disk holds the sound up to one fragment (1 s) of the end,
  // the first fragment on sound time coming two fragments after the last picture.
  double on_disk = 0;
  for (int i = 0; i < 200 && on_disk < 6.9; ++i) {
    std::this_thread::sleep_for(50ms);
    on_disk = audio_seconds_on_disk(path);
  }
  EXPECT_GE(on_disk, 6.9);
  EXPECT_TRUE(fs::exists(path.string() + ".quorin-journal"));
  h.sender.reset();
  auto summary = h.result.get();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(summary->samples[1], sound.frames.size());
  EXPECT_NEAR(audio_seconds_on_disk(path), 8.0, 0.1);
}

// The stop names the instant the recording ends, and comes later: the pictures the video thread paced
// in between are left out, also those that reached the writer before the stop did; and the sound track
// plays the samples it reported, not the encoder's padding of its last frame.
TEST(WriterThread, TheStopInstantEndsThePictureAndTheSoundPlaysItsOwnLength) {
  const TempDir dir;
  const auto path = dir / "rec.mp4";
  const auto video = encode_video();  // 2 s at 30 fps
  const auto sound = encode_audio(1);
  ASSERT_GT(sound.priming, 0u);
  const std::int64_t start = core::clock::now_100ns() - 100'000'000;  // it began 10 s ago
  Harness h(path, true, 1, 5000ms, start, 333'333);
  h.sender.send(AudioReady{0, sound.asc, "System", 48000, 2, sound.priming});
  h.sender.send(video.ready);
  for (std::size_t i = 0; i < 40; ++i) h.sender.send(VideoPacket{video.packets[i]});
  // It ended at 1 s; by the time that is known, 1.3 s of pictures went out.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  h.shared->request_stop(start + 10'000'000);
  for (std::size_t i = 40; i < video.packets.size(); ++i) h.sender.send(VideoPacket{video.packets[i]});
  for (const auto& f : sound.frames) h.sender.send(AudioPacket{0, f});
  h.sender.send(TrackEnd{0, 48'000});
  h.sender.reset();
  auto summary = h.result.get();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  ASSERT_EQ(summary->samples.size(), 2u);
  EXPECT_EQ(summary->samples[0], 30u);
  EXPECT_EQ(summary->samples[1], sound.frames.size());
  // The sound starts at 0 once its encoder delay is skipped, and ends at 1 s.
  const auto streams = run_command("ffprobe -v error -show_entries stream=codec_type,start_time,duration -of csv=p=0 '" +
                                   path.string() + "' 2>&1");
  EXPECT_EQ(streams, "video,0.000000,0.999999\naudio,-0.021333,1.021333\n");
  EXPECT_NEAR(mux::testing::gstreamer_sound_end(path, 0), 1.0, 1e-6);
  EXPECT_NEAR(mux::testing::header_seconds(mux::testing::read_file(path)).value_or(0), 1.0, 1e-9);
}

TEST(WriterThread, CreationFailureIsReportedOnce) {
  const fs::path path = "/proc/qor-no-such-dir/rec.m4a";
  const auto sound = encode_audio();
  Harness h(path, false, 1);
  h.sender.send(AudioReady{0, sound.asc, "System", 48000, 2});
  auto summary = h.result.get();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(h.shared->status.state, RecordingState::Failed);
  ASSERT_TRUE(h.shared->status.error.has_value());
  EXPECT_EQ(h.shared->status.error->rfind("寫入檔案：", 0), 0u) << *h.shared->status.error;
  EXPECT_TRUE(h.shared->stop_requested());
  // The receiver is gone: later sends fail instead of blocking.
  EXPECT_FALSE(h.sender.send(AudioPacket{0, sound.frames[0]}));
}

}  // namespace
}  // namespace qor::record
