// A sink whose clock runs off the system clock, as sound cards' do: a pipe sink whose pipe this test
// drains at 48 kHz × (1 ± 1000 ppm), an hour's drift of a poor card in half a minute. A tone plays
// into it with a beep every five seconds of the player's own samples. Recorded by `audio` and by
// `record`, the system track holds the tone without a hole, and every beep lies where the wall clock
// put it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qor-audio/device_test_env.hpp"
#include "qor-cli/program_run_test.hpp"
#include "qor-cli/sound_take_test.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
namespace testenv = audio::testenv;
using namespace std::chrono_literals;

constexpr int kRate = sound_take::kRate;
constexpr int kBeepEvery = 5 * kRate;  // player frames between beeps
// Seconds of recording: 25, or QOR_DRIFT_SECONDS for a long take by hand.
int recording_seconds() {
  const char* v = std::getenv("QOR_DRIFT_SECONDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 25;
}

// Drains a pipe at `frames_per_second` frames of 16-bit stereo from the first byte on, as a sound
// card's clock would take them.
class PacedDrain {
 public:
  PacedDrain(const fs::path& fifo, double frames_per_second) {
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) thread_ = std::thread([this, frames_per_second] { drain(frames_per_second); });
  }
  ~PacedDrain() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  PacedDrain(const PacedDrain&) = delete;
  PacedDrain& operator=(const PacedDrain&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  void drain(double frames_per_second) {
    // A card's clock does not wait for a busy machine: a sink whose pipe is not drained on time stops,
    // and its sound then comes late for reasons no recorder could know.
    const sched_param realtime{10};
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
    std::vector<char> buffer(1 << 16);
    std::optional<std::chrono::steady_clock::time_point> first;
    double taken = 0;  // bytes
    while (!done_) {
      const auto now = std::chrono::steady_clock::now();
      double want = first ? std::chrono::duration<double>(now - *first).count() * frames_per_second * 4 - taken : 4;
      while (want >= 4) {
        const auto n = ::read(fd_, buffer.data(), std::min<std::size_t>(buffer.size(), std::size_t(want) / 4 * 4));
        if (n <= 0) break;
        if (!first) first = now;
        taken += double(n);
        want -= double(n);
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Heard {
  double longest_silence_ms = 0;
  double worst_beep_ms = 0;
  int beeps = 0;
  std::string offsets;  // each beep's, in ms
};

// The longest silent run between the first and last sound, and how far each beep lies from where a
// sink at `ppm` played it, counted from the first beep.
Heard listen(const std::vector<std::int16_t>& pcm, double ppm) {
  Heard h;
  std::size_t first = 0, last = pcm.size();
  while (first < pcm.size() && std::abs(pcm[first]) < 1000) ++first;
  while (last > first && std::abs(pcm[last - 1]) < 1000) --last;
  std::size_t run = 0;
  for (std::size_t i = first; i < last; ++i) {
    run = std::abs(pcm[i]) <= 8 ? run + 1 : 0;
    h.longest_silence_ms = std::max(h.longest_silence_ms, double(run) * 1000 / kRate);
  }
  const auto onsets = sound_take::beep_onsets(pcm);
  h.beeps = int(onsets.size());
  for (std::size_t k = 1; k < onsets.size(); ++k) {
    const double expected = double(onsets[0]) + double(k) * kBeepEvery / (1 + ppm * 1e-6);
    const double off = (double(onsets[k]) - expected) * 1000 / kRate;
    h.worst_beep_ms = std::max(h.worst_beep_ms, std::fabs(off));
    h.offsets += " " + std::to_string(off).substr(0, 5);
  }
  return h;
}

// One take at `ppm`; false when the player ran dry and the take told nothing (judged anyway when `last`).
bool take_drifting_sink(const std::vector<std::string>& command, const char* extension, const fs::path& dir,
                        const std::vector<std::int16_t>& tone, double ppm, bool last) {
  const int kSeconds = recording_seconds();
  // A server of its own, so the pipe sink can be the default without disturbing other tests.
  testenv::PrivateServer sound;
  EXPECT_TRUE(sound.ready());
  if (!sound.ready()) return true;
  const testenv::ServerOverride use(sound.server());
  const auto fifo = dir / "sink.fifo";
  fs::remove(fifo);
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open before the sink does: the sink then writes into a pipe that is being read.
  PacedDrain drain(fifo, kRate * (1 + ppm * 1e-6));
  EXPECT_TRUE(drain.ok());
  testenv::LoadedModule sink({"module-pipe-sink", "file=" + fifo.string(), "sink_name=drifting", "format=s16le",
                              "rate=48000", "channels=2"});
  EXPECT_TRUE(sink.ok());
  if (!drain.ok() || !sink.ok()) return true;
  EXPECT_EQ(testenv::run({"pactl", "set-default-sink", "drifting"}).first, 0);
  // A buffer that rides out a busy machine: sound the player fails to give is a hole in the sink too.
  testenv::Player player("drifting", "s16le", kRate, 2, tone.data(), tone.size() * sizeof(std::int16_t), {}, 1000);
  EXPECT_TRUE(player.wait_started());
  std::this_thread::sleep_for(1s);
  const auto file = dir / (std::string("drift.") + extension);
  std::vector<std::string> args = command;
  args.insert(args.end(), {"-d", std::to_string(kSeconds), "-o", file.string()});
  test_support::Running program(args);
  const int status = program.finish(std::chrono::seconds(kSeconds + 120));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.out() << program.err();
  const int track = sound_take::system_track(file);
  EXPECT_GE(track, 0);
  if (track < 0) return true;
  const auto heard = listen(testenv::decoded_mono(file, track), ppm);
  const int underruns = player.underruns();
  std::printf("%s at %+.0f ppm: longest silence %.2f ms, %d beeps, worst beep %.2f ms off (%s), player underruns %d\n",
              command.front().c_str(), ppm, heard.longest_silence_ms, heard.beeps, heard.worst_beep_ms,
              heard.offsets.c_str(), underruns);
  if (underruns > 0 && !last) return false;
  EXPECT_GE(heard.beeps, kSeconds / 5 - 1);
  EXPECT_LE(heard.longest_silence_ms, 2.0) << "the player ran dry " << underruns << " times";
  EXPECT_LE(heard.worst_beep_ms, 10.0) << "the player ran dry " << underruns << " times";
  return true;
}

void records_a_drifting_sink(const std::vector<std::string>& command, const char* extension) {
  // PipeWire's pipe sink takes the module but runs on the graph's own clock, not on its reader's pace:
  // beeps there wander by more than the reader's drift in either direction, so it cannot stand in for
  // a card whose clock runs off.
  if (testenv::pipewire_server()) GTEST_SKIP() << "pipewire-pulse's pipe sink does not follow its reader's pace";
  const auto dir = test_support::fresh_test_dir("qor-cli-drift-");
  const int kSeconds = recording_seconds();
  // A 440 Hz tone at a quarter of full scale, with a full-scale 1 kHz beep of 20 ms every five seconds.
  const auto tone = sound_take::tone_with_beeps(kSeconds + 15, {440, 0.25, kBeepEvery, kRate / 50, 1000, 0.9});
  for (const double ppm : {-1000.0, 1000.0}) {
    SCOPED_TRACE(command.front() + " at " + std::to_string(int(ppm)) + " ppm");
    // A player that runs dry on a busy machine puts its later beeps late on the wall clock, and the
    // sink plays silence: such a take tells nothing of the recording and is taken again.
    for (int take = 0; take < 3; ++take) {
      if (take_drifting_sink(command, extension, dir, tone, ppm, take == 2)) break;
    }
  }
  fs::remove_all(dir);
}

TEST(DriftingSink, AudioFollowsTheSinksClock) { records_a_drifting_sink({"audio", "--no-mic"}, "m4a"); }

TEST(DriftingSink, RecordFollowsTheSinksClock) { records_a_drifting_sink({"record"}, "mp4"); }

}  // namespace
}  // namespace qor::cli
