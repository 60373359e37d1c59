// Sound-only recordings end to end on the test environment's sound server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <string_view>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <optional>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include "qor-audio/device_test_env.hpp"
#include "qor-audio/lead_watch.hpp"
#include "qor-audio/timed_control_test.hpp"
#include "qor-core/log.hpp"
#include "qor-record/recorder.hpp"

namespace qor::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run_command(const std::string& cmd) { return audio::testenv::run({"sh", "-c", cmd}).second; }

// Private devices for one test: tests run in parallel on one sound server, so levels are only
// meaningful on sinks nobody else plays into.
struct PrivateDevices {
  std::string tag = std::to_string(::getpid());
  std::string speakers = "qor_rec_speakers_" + tag;
  std::string mic_feed = "qor_rec_micfeed_" + tag;
  std::string mic = "qor_rec_mic_" + tag;
  audio::testenv::NullSink speakers_sink{speakers};
  audio::testenv::NullSink feed_sink{mic_feed};
  audio::testenv::LoadedModule mic_module{
      {"module-remap-source", "master=" + mic_feed + ".monitor", "source_name=" + mic}};
  bool ok() const { return speakers_sink.ok() && feed_sink.ok() && mic_module.ok(); }
};

// A tone at half scale played into one of `PrivateDevices`' sinks while the object lives. It must go
// before the sink does: the server would move a stream whose sink is unloaded onto the shared default
// sink. The sinks run on short periods by themselves, so the player keeps a roomy buffer.
class Tone {
 public:
  Tone(const std::string& sink, int seconds, int hz = 1000) : samples_(tone_samples(seconds, hz)) {
    player_.emplace(sink, "s16le", 48000, 2, samples_.data(), samples_.size() * sizeof(std::int16_t), std::string(),
                    200);
  }
  bool ok() const { return player_ && player_->ok(); }
  bool wait_started() const { return player_ && player_->wait_started(); }
  int underruns() const { return player_ ? player_->underruns() : 0; }

 private:
  static std::vector<std::int16_t> tone_samples(int seconds, int hz) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(48000 * seconds) * 2);
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
      out[2 * i] = out[2 * i + 1] =
          static_cast<std::int16_t>(std::lround(0.5 * 32767 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000)));
    }
    return out;
  }
  std::vector<std::int16_t> samples_;
  std::optional<audio::testenv::Player> player_;
};

// Names of this process's threads as the system shows them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

core::RecordConfig sound_config(const fs::path& path) {
  core::RecordConfig c;
  c.output_path = path;
  c.capture_system = true;
  c.capture_mic = true;
  c.mixed_track = true;
  c.segment_millis = 1000;
  c.system_track_name = "系統音效";
  c.mic_track_name = "麥克風";
  c.mix_track_name = "混合";
  c.audio_only_label = "只錄聲音";
  return c;
}

// Waits, with a generous deadline, until `segments` fragments of the recording are on disk: the
// recording's length is what its file holds, not what a clock says.
::testing::AssertionResult wait_for_segments(const Recorder& rec, std::uint32_t segments) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (rec.status().segments < segments && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  const auto written = rec.status().segments;
  if (written >= segments) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << written << " of " << segments << " fragments written";
}

// Eight seconds of tone on private speakers and microphone, both playing once `ok()` says so; the
// microphone's at another pitch, so a mix of the two cannot cancel out.
struct TonesPlaying {
  bool ok() const { return devices.ok() && system_tone.wait_started() && mic_tone.wait_started(); }
  core::RecordConfig config(const fs::path& path) const {
    auto c = sound_config(path);
    c.system_device = devices.speakers;
    c.mic_device = devices.mic;
    return c;
  }
  PrivateDevices devices;
  Tone system_tone{devices.speakers, 8};
  Tone mic_tone{devices.mic_feed, 8, 1500};
};

TEST(SoundOnlyRecording, ThreeTracksInSlotOrderWithLevels) {
  QOR_REQUIRE_SOUND_SERVER();
  TonesPlaying tones;
  ASSERT_TRUE(tones.ok());
  const auto dir = fs::temp_directory_path() / ("qor-rec-audio-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto path = dir / "sound.m4a";
  auto config = tones.config(path);
  const auto before_start = std::chrono::steady_clock::now();
  auto rec = Recorder::start(config);
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  const auto started = std::chrono::steady_clock::now();
  // Without a picture the recording runs once its first sound track is ready.
  const auto ready_by = started + 10s;
  while (!rec->status().system_active && std::chrono::steady_clock::now() < ready_by) {
    std::this_thread::sleep_for(10ms);
  }
  const auto ready = std::chrono::steady_clock::now();
  ASSERT_LT(ready, ready_by) << "the system sound track never became ready";
  while (rec->status().state == RecordingState::Starting && std::chrono::steady_clock::now() < ready + 1s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rec->status().state, RecordingState::Recording);
  // Each thread names itself once it runs, which a busy machine can put off.
  const std::vector<std::string> expected{"qor-audio-mix", "qor-audio-syste", "qor-audio-mic", "qor-writer"};
  auto names = thread_names();
  const auto named_by = std::chrono::steady_clock::now() + 10s;
  const auto all_named = [&] {
    return std::ranges::all_of(expected, [&](const std::string& n) { return std::ranges::find(names, n) != names.end(); });
  };
  while (!all_named() && std::chrono::steady_clock::now() < named_by) {
    std::this_thread::sleep_for(50ms);
    names = thread_names();
  }
  for (const auto& name : expected) EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
  float system_peak = 0, mic_peak = 0;
  for (int i = 0; i < 35; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto st = rec->status();
    system_peak = std::max(system_peak, st.system_peak);
    mic_peak = std::max(mic_peak, st.mic_peak);
    EXPECT_EQ(st.state, RecordingState::Recording);
    if (i == 10) {
      rec->set_mic_muted(true);
      EXPECT_EQ(rec->status().mic_state, MicState::Muted);
    } else if (i == 20) {
      rec->set_mic_muted(false);
      EXPECT_EQ(rec->status().mic_state, MicState::On);
    }
  }
  EXPECT_GT(rec->status().elapsed, 3s);
  const auto stopping = std::chrono::steady_clock::now();
  auto summary = rec->stop();
  const auto stopped = std::chrono::steady_clock::now();
  // The recording ran at least from the return of start to the call of stop, and at most from the call of
  // start to the return of stop; on a busy machine either call may take long.
  const double least = std::chrono::duration<double>(stopping - started).count();
  const double most = std::chrono::duration<double>(stopped - before_start).count();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  ASSERT_EQ(summary->samples.size(), 3u);
  EXPECT_NEAR(system_peak, 0.5f, 0.05f);
  EXPECT_NEAR(mic_peak, 0.5f, 0.05f);

  const auto probe = run_command("ffprobe -v error -show_entries stream=codec_name,sample_rate:stream_tags=handler_name "
                                 "-of csv=p=0 '" + path.string() + "'");
  const auto mix = probe.find("混合"), sys = probe.find("系統音效"), mic = probe.find("麥克風");
  ASSERT_NE(mix, std::string::npos) << probe;
  ASSERT_NE(sys, std::string::npos) << probe;
  ASSERT_NE(mic, std::string::npos) << probe;
  EXPECT_LT(mix, sys);
  EXPECT_LT(sys, mic);
  EXPECT_NE(probe.find("aac"), std::string::npos);
  // Levels after the microphone was unmuted, away from the tones' onsets: a half-scale sine is -9.0 dB
  // RMS, and the mix of two such tones of different pitch is their power sum, -6.0 dB. Their sum peaks
  // within half a decibel of full scale, where the AAC encoder gives back up to 0.6 dB less, by how
  // the two tones' phases fell: a mix without one of them reads -9.0, one that took a tone twice -2.0 or
  // more. The test server's null sinks stutter under load, so the best half second of a few counts.
  auto best_mean_volume = [&](int stream) {
    double best = -100.0;
    for (const char* start : {"2.3", "2.4", "2.5", "2.6", "2.7", "2.8", "2.9", "3.0", "3.1"}) {
      const auto out = run_command("ffmpeg -nostats -ss " + std::string(start) + " -t 0.5 -i '" + path.string() +
                                   "' -map 0:a:" + std::to_string(stream) +
                                   " -af volumedetect -f null - 2>&1 | grep mean_volume | sed 's/.*mean_volume: //; s/ dB//'");
      if (!out.empty()) best = std::max(best, std::atof(out.c_str()));
    }
    return best;
  };
  EXPECT_NEAR(best_mean_volume(1), -9.0, 0.5);
  EXPECT_NEAR(best_mean_volume(2), -9.0, 0.5);
  const double mixed = best_mean_volume(0);
  EXPECT_GE(mixed, -6.8);
  EXPECT_LE(mixed, -5.5);

  // Each track covers the recording's time on its clock.
  for (int stream = 0; stream < 3; ++stream) {
    const auto d = run_command("ffprobe -v error -select_streams a:" + std::to_string(stream) +
                               " -show_entries stream=duration -of csv=p=0 '" + path.string() + "'");
    EXPECT_GE(std::atof(d.c_str()), least - 0.15) << "stream " << stream;
    EXPECT_LE(std::atof(d.c_str()), most + 0.15) << "stream " << stream;
  }
  // The muted second of the microphone track is exact digital silence (longer when the sink stuttered).
  std::size_t run = 0, longest = 0;
  for (const auto v : audio::testenv::decoded_mono(path, 2)) {
    run = v == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_GT(longest, 48000u * 8 / 10);
  // What failed stays for a look.
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
  else std::printf("the recording is %s\n", path.c_str());
}

// Milliseconds from `since` to the time stamp that starts the first captured log line holding every
// one of `parts`; nullopt when there is none.
std::optional<double> logged_after(const std::vector<std::string>& lines, std::chrono::system_clock::time_point since,
                                   std::initializer_list<std::string_view> parts) {
  for (const auto& line : lines) {
    if (!std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return line.find(p) != std::string::npos; }))
      continue;
    std::tm tm{};
    int micros = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &micros) != 7)
      continue;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const auto at = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
    return std::chrono::duration<double, std::milli>(at - since).count();
  }
  return std::nullopt;
}

// A track takes sound for lost once its reads have come late this long on end.
constexpr std::chrono::duration<double> kLossIsJudgedOver{audio::lead_watch::kSustainedFor / 1e7};

TEST(SoundOnlyRecording, PlayingToneFromTheFirstTenthOfASecondWithoutGaps) {
  QOR_REQUIRE_SOUND_SERVER();
  TonesPlaying tones;  // playing before the recording starts
  ASSERT_TRUE(tones.ok());
  const auto dir = fs::temp_directory_path() / ("qor-rec-gapless-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto path = dir / "sound.m4a";
  auto config = tones.config(path);
  config.mixed_track = false;
  // `parecord` of each device beside the recording: a busy machine's server may let its graph fall
  // behind the wall clock, and the recording then rightly holds silence where the sound was missing.
  audio::testenv::TimedControl controls[] = {audio::testenv::TimedControl(tones.devices.speakers + ".monitor"),
                                             audio::testenv::TimedControl(tones.devices.mic)};
  ASSERT_TRUE(controls[0].ok() && controls[1].ok());
  log::install_memory(*log::Filter::parse("qor_audio::pulse_capture=info"));
  const auto steady_started = std::chrono::steady_clock::now();
  const auto started = std::chrono::system_clock::now();
  auto rec = Recorder::start(config);
  const double start_returned_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - started).count();
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  EXPECT_TRUE(wait_for_segments(*rec, 3));
  auto summary = rec->stop();
  const auto stopped = std::chrono::steady_clock::now();
  for (auto& control : controls) control.stop();
  const auto lines = log::take_memory_lines();
  log::install_memory(*log::Filter::parse("warn"));
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  auto again = rec->stop();  // a second stop changes nothing
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *summary);
  ASSERT_EQ(summary->samples.size(), 2u);

  const Tone* players[] = {&tones.system_tone, &tones.mic_tone};
  for (int stream = 0; stream < 2; ++stream) {
    SCOPED_TRACE(stream == 0 ? "system sound" : "microphone");
    const auto samples = audio::testenv::decoded_mono(path, stream);
    ASSERT_GT(samples.size(), 48000u * 2);
    std::size_t first = 0;
    while (first < samples.size() && std::abs(samples[first]) < 1000) ++first;
    // The recording starts once its devices are open, so a track whose stream was ready by then has
    // the tone from its first 100 ms; one that took longer (a very busy machine) has it within 100 ms
    // of its stream being ready.
    const auto ready_ms =
        logged_after(lines, started, {"PulseAudio 擷取就緒", stream == 0 ? "loopback=true" : "loopback=false"});
    ASSERT_TRUE(ready_ms.has_value()) << "no ready line for the stream";
    std::printf("stream ready %.1f ms after the call to start, which returned after %.1f ms; tone at %.1f ms in "
                "the track\n", *ready_ms, start_returned_ms, first / 48.0);
    const double ready_in_track = *ready_ms <= start_returned_ms ? 0.0 : *ready_ms;
    EXPECT_LT(static_cast<double>(first) / 48.0, ready_in_track + 100.0);
    // No run of silence longer than 5 ms after that, but for as long as the server's own sound fell
    // behind the wall clock on end; the encoder pads the last frame, so the final two frames do not count.
    std::size_t run = 0, longest = 0;
    for (std::size_t i = first; i + 2048 < samples.size(); ++i) {
      run = std::abs(samples[i]) <= 1 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    const double server_lag_ms = controls[stream].longest_lag_ms(steady_started, stopped, kLossIsJudgedOver);
    std::printf("longest silence %.1f ms; the control fell %.1f ms behind the wall clock at most\n", longest / 48.0,
                server_lag_ms);
    // A player that ran dry made the sink play silence; that gap is in the sound itself.
    if (players[stream]->underruns() == 0) EXPECT_LE(static_cast<double>(longest), 240.0 + server_lag_ms * 48.0);
    else std::printf("player ran dry %d times\n", players[stream]->underruns());
  }
  fs::remove_all(dir);
}

// Adds a small test-pattern video to a recording.
void add_test_pattern(core::RecordConfig& config) {
  config.target = core::TestPatternTarget{320, 240};
  config.video_config.width = 320;
  config.video_config.height = 240;
  config.video_config.fps_num = 30;
  config.video_config.fps_den = 1;
  config.video_config.backend = core::EncoderBackend::Software;
}

// Records until two fragments are on disk, then stops.
void record_two_fragments(const core::RecordConfig& config) {
  auto rec = Recorder::start(config);
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  EXPECT_TRUE(wait_for_segments(*rec, 2));
  auto summary = rec->stop();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
}

// Where each audio track of a file ends, in seconds, from the packets a reader finds.
std::vector<double> audio_track_ends(const fs::path& path) {
  const auto out = run_command("ffprobe -v error -select_streams a -show_entries packet=stream_index,pts_time,duration_time "
                               "-of csv=p=0 '" + path.string() + "'");
  std::map<int, double> ends;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    int stream = 0;
    double pts = 0, duration = 0;
    if (std::sscanf(line.c_str(), "%d,%lf,%lf", &stream, &pts, &duration) == 3) {
      ends[stream] = std::max(ends[stream], pts + duration);
    }
  }
  std::vector<double> out_ends;
  for (const auto& [stream, end] : ends) out_ends.push_back(end);
  return out_ends;
}

TEST(Recording, EveryAudioTrackEndsWithinOneFrameOfTheOthers) {
  QOR_REQUIRE_SOUND_SERVER();
  const auto dir = fs::temp_directory_path() / ("qor-rec-ends-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Devices that sound deliver steadily; silent ones deliver nothing, and their tracks are carried to
  // the stop with silence only when they finish.
  struct Case {
    const char* name;
    bool video;
    bool sounding;
  };
  for (const Case c : {Case{"sound only, devices sounding", false, true}, Case{"sound only, devices silent", false, false},
                       Case{"test pattern, devices sounding", true, true}, Case{"test pattern, devices silent", true, false}}) {
    SCOPED_TRACE(c.name);
    std::optional<TonesPlaying> tones;
    std::optional<PrivateDevices> silent;
    if (c.sounding) {
      tones.emplace();
      ASSERT_TRUE(tones->ok());
    } else {
      silent.emplace();
      ASSERT_TRUE(silent->ok());
    }
    const auto path = dir / (c.video ? "pattern.mp4" : "sound.m4a");
    auto config = sound_config(path);
    const PrivateDevices& devices = tones ? tones->devices : *silent;
    config.system_device = devices.speakers;
    config.mic_device = devices.mic;
    if (c.video) add_test_pattern(config);
    record_two_fragments(config);

    const auto ends = audio_track_ends(path);
    ASSERT_EQ(ends.size(), 3u);
    const auto [first, last] = std::minmax_element(ends.begin(), ends.end());
    EXPECT_LE(*last - *first, 1024.0 / 48000 + 1e-6)
        << "mix " << ends[0] << " s, system sound " << ends[1] << " s, microphone " << ends[2] << " s";
    fs::remove(path);
  }
  fs::remove_all(dir);
}

TEST(SoundOnlyRecording, UnknownMicrophoneFallsBackToTheDefault) {
  QOR_REQUIRE_SOUND_SERVER();
  PrivateDevices devices;
  ASSERT_TRUE(devices.ok());
  const auto dir = fs::temp_directory_path() / ("qor-rec-nomic-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto config = sound_config(dir / "sound.m4a");
  config.system_device = devices.speakers;
  config.mic_device = "no_such_source_and_no_default";
  config.mixed_track = false;
  Tone system_tone(devices.speakers, 3);
  ASSERT_TRUE(system_tone.ok());
  auto rec = Recorder::start(config);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(wait_for_segments(*rec, 1));
  auto summary = rec->stop();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  // An unknown id falls back to the default microphone, so both tracks are present.
  EXPECT_EQ(summary->samples.size(), 2u);
  fs::remove_all(dir);
}

// When the system track's first sound came after the start, by its debug line; none without the line.
std::optional<double> first_sound_after_start_ms(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (const auto at = line.find("第一批聲音到達"); at != std::string::npos) {
      if (const auto f = line.find("after_start_ms=", at); f != std::string::npos) return std::atof(line.c_str() + f + 15);
    }
  }
  return std::nullopt;
}

// A player at its default buffer started just before the recording: the sink renders a block of up to
// two seconds ahead and hands a new monitor stream nothing of it, so the stream's first sound comes
// only once that block ends. The start waits for none of it; the sound lands where it was heard, as
// the moment it came says, with silence before it, and the status tells how late it began.
TEST(SoundOnlyRecording, StartWaitsForNoSoundBesideALongBufferPlayer) {
  QOR_REQUIRE_SOUND_SERVER();
  const auto dir = fs::temp_directory_path() / ("qor-rec-long-buffer-" + std::to_string(::getpid()));
  std::vector<float> tone(48000 * 2 * 20);
  for (std::size_t i = 0; i < tone.size() / 2; ++i) {
    tone[2 * i] = tone[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000));
  }
  int late_takes = 0;
  for (int take = 1; take <= 3; ++take) {
    SCOPED_TRACE("take " + std::to_string(take));
    fs::remove_all(dir);
    const auto path = dir / "sound.m4a";
    audio::testenv::PrivateServer server;  // a sink no keep-awake stream holds short
    ASSERT_TRUE(server.ready());
    audio::testenv::ServerOverride use(server.server());
    audio::testenv::Player player("doomed", "float32le", 48000, 2, tone.data(), tone.size() * sizeof(float), {}, 0);
    ASSERT_TRUE(player.wait_started());
    auto config = sound_config(path);
    config.capture_mic = false;
    config.mixed_track = false;
    log::install_memory(*log::Filter::parse("qor_audio::track=debug"));
    const auto before_start = std::chrono::system_clock::now();
    auto rec = Recorder::start(config);
    const auto start_took = std::chrono::system_clock::now() - before_start;
    ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
    ASSERT_TRUE(wait_for_segments(*rec, 3));
    auto summary = rec->stop();
    const auto lines = log::take_memory_lines();
    log::install_memory(*log::Filter::parse("warn"));
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    // Opening a device takes tens of milliseconds; the first sound came up to two seconds later.
    EXPECT_LT(start_took, 700ms);

    const auto samples = audio::testenv::decoded_mono(path, 0);
    std::size_t first = 0;
    while (first < samples.size() && std::abs(samples[first]) < 8000) ++first;
    ASSERT_LT(first, samples.size()) << "no tone in the track";
    const double tone_at_ms = static_cast<double>(first) / 48.0;
    // When the first sound reached the track, against the start instant.
    const auto came_ms = first_sound_after_start_ms(lines);
    ASSERT_TRUE(came_ms.has_value()) << "no first-sound line";
    const auto late = rec->status().system_sound_late;
    std::printf("start took %.1f ms; first sound came %.0f ms after the start, tone at %.1f ms in the track, told "
                "late by %lld ms\n",
                std::chrono::duration<double, std::milli>(start_took).count(), *came_ms, tone_at_ms,
                late ? static_cast<long long>(late->count()) : -1LL);
    // Heard about when it came: no later than the sink's short latency after, and earlier only by what
    // waited for a reader on a busy machine. Neither at the start nor pushed back by its wait.
    EXPECT_LT(tone_at_ms, *came_ms + 80.0);
    EXPECT_GT(tone_at_ms, *came_ms - 300.0);
    if (tone_at_ms > 150.0) {
      ++late_takes;
      ASSERT_TRUE(late.has_value()) << "a late start of the system sound was not told";
      EXPECT_NEAR(static_cast<double>(late->count()), tone_at_ms, 30.0);
    }
    // From there on the tone is whole: what the server delivered late is all on the track.
    std::size_t run = 0, longest = 0;
    for (std::size_t i = first; i + 2048 < samples.size(); ++i) {
      run = std::abs(samples[i]) <= 1 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    if (player.underruns() == 0) EXPECT_LE(longest, 240u);
  }
  // PulseAudio's sink had its block under way when the recording began: its first sound came late.
  // PipeWire's runs on short periods whatever a player asks for.
  if (!audio::testenv::pipewire_server()) EXPECT_GT(late_takes, 0);
  fs::remove_all(dir);
}

// A sink with nothing to play hands a new monitor stream its first silence as late as a busy one hands
// its sound: nothing was missed, so nothing is told.
TEST(SoundOnlyRecording, ALateStartOfASinkWithNothingToPlayIsNotTold) {
  QOR_REQUIRE_SOUND_SERVER();
  const auto dir = fs::temp_directory_path() / ("qor-rec-idle-sink-" + std::to_string(::getpid()));
  int late_takes = 0;
  for (int take = 1; take <= 2; ++take) {
    SCOPED_TRACE("take " + std::to_string(take));
    fs::remove_all(dir);
    const auto path = dir / "sound.m4a";
    audio::testenv::PrivateServer server;  // its null sink, with no stream playing into it
    ASSERT_TRUE(server.ready());
    audio::testenv::ServerOverride use(server.server());
    auto config = sound_config(path);
    config.capture_mic = false;
    config.mixed_track = false;
    log::install_memory(*log::Filter::parse("qor_audio::track=debug"));
    auto rec = Recorder::start(config);
    ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
    // Past the first sound, however late it comes.
    ASSERT_TRUE(wait_for_segments(*rec, 3));
    const auto lines = log::take_memory_lines();
    log::install_memory(*log::Filter::parse("warn"));
    ASSERT_TRUE(rec->stop().has_value());
    const auto told = rec->status().system_sound_late;
    const auto came_ms = first_sound_after_start_ms(lines);
    ASSERT_TRUE(came_ms.has_value()) << "no first-sound line";
    if (*came_ms > 150) ++late_takes;
    EXPECT_FALSE(told.has_value()) << "told late by " << told->count() << " ms";
  }
  // PulseAudio's idle null sink delivers its first silence seconds late; PipeWire's at once.
  if (!audio::testenv::pipewire_server()) EXPECT_GT(late_takes, 0);
  fs::remove_all(dir);
}

TEST(SoundOnlyRecording, SoundServerKilledMidwayStillFinishesTheFile) {
  QOR_REQUIRE_SOUND_SERVER();
  audio::testenv::PrivateServer server;
  ASSERT_TRUE(server.ready());
  audio::testenv::ServerOverride use(server.server());
  const auto dir = fs::temp_directory_path() / ("qor-rec-killed-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto path = dir / "sound.m4a";
  auto config = sound_config(path);
  config.capture_mic = false;
  config.mixed_track = false;
  auto rec = Recorder::start(config);
  ASSERT_TRUE(rec.has_value());
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!rec->status().system_active && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(rec->status().system_active);
  ASSERT_TRUE(wait_for_segments(*rec, 1));
  server.kill_now();
  while (rec->status().system_active && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(rec->status().system_active);
  EXPECT_NE(rec->status().state, RecordingState::Failed);  // a lost track is not a failed recording
  auto summary = rec->stop();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  ASSERT_EQ(summary->samples.size(), 1u);
  EXPECT_GT(summary->samples[0], 20u);
  const auto [code, out] = audio::testenv::run(
      {"sh", "-c", "ffmpeg -nostdin -v error -i '" + path.string() + "' -f null - 2>&1"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "");
  fs::remove_all(dir);
}

TEST(SoundOnlyRecording, NoSoundServerWritesNoFileAndMarksTracksUnavailable) {
  const audio::testenv::ServerOverride no_server("unix:/nonexistent/quorin-no-server");
  const auto dir = fs::temp_directory_path() / ("qor-rec-noserver-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto path = dir / "sound.m4a";
  auto rec = Recorder::start(sound_config(path));
  ASSERT_TRUE(rec.has_value());
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (rec->status().mic_state != MicState::Unavailable && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  const auto st = rec->status();
  EXPECT_EQ(st.mic_state, MicState::Unavailable);
  EXPECT_FALSE(st.system_active);
  EXPECT_EQ(st.state, RecordingState::Starting);  // no track ever became ready
  auto summary = rec->stop();
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(summary->samples.empty());
  EXPECT_EQ(rec->status().state, RecordingState::Finished);
  EXPECT_FALSE(fs::exists(path));
  fs::remove_all(dir);
}

TEST(Recording, NoSoundServerLeavesNoTrackWithoutSamples) {
  const audio::testenv::ServerOverride no_server("unix:/nonexistent/quorin-no-server");
  const auto dir = fs::temp_directory_path() / ("qor-rec-noserver-video-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto path = dir / "pattern.mp4";
  auto config = sound_config(path);
  add_test_pattern(config);
  record_two_fragments(config);

  // Packets per stream as ffprobe counts them; every stream it lists must carry some.
  const auto counts = run_command("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets "
                                  "-of csv=p=0 '" + path.string() + "'");
  std::istringstream in(counts);
  std::size_t streams = 0;
  for (std::string line; std::getline(in, line); ++streams) {
    const auto comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << counts;
    EXPECT_GT(std::atoi(line.c_str() + comma + 1), 0) << counts;
  }
  EXPECT_EQ(streams, 1u) << counts;
  // GStreamer lists the same streams: each one by its properties, or by the decoder it lacks.
  const auto discovered = run_command("timeout 60 gst-discoverer-1.0 -v '" + path.string() + "' 2>&1");
  const std::regex stream_line(R"((video|audio) #\d+:|decoder-(video|audio)/)");
  const auto seen = static_cast<std::size_t>(
      std::distance(std::sregex_iterator(discovered.begin(), discovered.end(), stream_line), std::sregex_iterator()));
  EXPECT_EQ(seen, streams) << discovered;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qor::record
