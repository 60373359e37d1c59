#pragma once
// State shared by a recording's threads: the status block, the live track controls and the stop flag.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor-core/errors.hpp"

namespace qor::record {

enum class RecordingState : std::uint8_t { Starting = 0, Recording = 1, Finishing = 2, Finished = 3, Failed = 4 };

// The state of a recording whose end is complete: one that failed on the way stays failed.
constexpr RecordingState finished_unless_failed(RecordingState state) {
  return state == RecordingState::Failed ? RecordingState::Failed : RecordingState::Finished;
}
enum class MicState : std::uint8_t { Off = 0, On = 1, Muted = 2, Unavailable = 3 };

// Live gain, mute and level of one device track, shared lock-free with the user interface.
class TrackControl {
 public:
  // Stores a gain: NaN becomes 1.0, the rest is clamped to 0..2.
  void set_gain(float gain);
  float gain() const { return gain_.load(std::memory_order_relaxed); }
  // Keeps the highest level since the last take: a server may deliver in bursts, and a reader
  // between them must still see the sound they carried.
  void raise_peak(float p);
  // The highest level since the previous take; starts the next span at 0.
  float take_peak() { return peak_.exchange(0.0f, std::memory_order_relaxed); }
  // Forgets the level (the track stopped).
  void clear_peak() { peak_.store(0.0f, std::memory_order_relaxed); }
  void set_muted(bool m) { muted_.store(m, std::memory_order_relaxed); }
  bool muted() const { return muted_.load(std::memory_order_relaxed); }
  void set_active(bool a) { active_.store(a, std::memory_order_relaxed); }
  bool active() const { return active_.load(std::memory_order_relaxed); }

 private:
  std::atomic<float> gain_{1.0f};
  std::atomic<float> peak_{0.0f};
  std::atomic<bool> muted_{false};
  std::atomic<bool> active_{false};
};

// A picture layer the recording was asked for and goes without, and why.
struct LeftOutOverlay {
  enum class Layer : std::uint8_t { Watermark, Webcam };
  Layer layer;
  std::filesystem::path file;  // the watermark's image; empty for the webcam
  core::EngineError error;
};

struct RecordingStatus {
  std::string encoder_name;
  std::string source_label;
  std::filesystem::path output_path;
  std::optional<std::string> error;
  // Why the picture ended while the recording went on (the window closed, the desktop stopped sharing).
  std::optional<std::string> source_ended;
  // The sources that did not answer the stop in time (the picture's source label, a sound track's
  // name): the file was finished without what they still held.
  std::vector<std::string> not_answering;
  // Known once the picture's layers are prepared, as the recording starts.
  std::vector<LeftOutOverlay> overlays_left_out;
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t frames = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t bytes_written = 0;
  std::uint32_t segments = 0;
  float system_peak = 0.0f;
  float mic_peak = 0.0f;
  bool encoder_hardware = false;
  bool system_active = false;
  // How late the system sound began, when more than a tenth of a second: the sound server sent the
  // track nothing before, so its start is silence.
  std::optional<std::chrono::milliseconds> system_sound_late;
  MicState mic_state = MicState::Off;
  RecordingState state = RecordingState::Starting;
};

// The recording's start instant. Sound devices take a while to open, hundreds of milliseconds on a
// busy machine, and no sound exists for a track before its device is open: the recording starts once
// they are, so no track begins with the silence of its own opening.
class StartGate {
 public:
  // Counts one more device that is opening.
  void expect_device();
  // One device is open, or gave up.
  void arrive();
  // Waits until every expected device arrived, or at most `limit`.
  void wait_devices(std::chrono::milliseconds limit);
  // Sets the start instant (engine clock, 100-ns units) and lets the devices go on.
  void open(std::int64_t start);
  // A recording stopped before its start: the devices go on from `at` (the stop instant) unless the
  // start was already set, so none waits for a start that never comes.
  void release(std::int64_t at);
  // Waits for the start instant.
  std::int64_t wait_start();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  std::optional<std::int64_t> start_;
};

struct RecorderShared {
  std::chrono::steady_clock::time_point started;
  // Set before any thread starts: without a picture, the first ready sound track is what makes the
  // recording run.
  bool audio_only = false;
  TrackControl system_control;
  TrackControl mic_control;
  StartGate start_gate;
  std::mutex status_mu;
  RecordingStatus status;
  std::atomic<bool> stop{false};
  // Raised when the end went on without the capture threads that did not answer: what they do
  // afterwards is no part of the recording, and no failure of it.
  std::atomic<bool> left_behind{false};
  // Raised by the writer while it drops video that precedes the file's first keyframe; the video
  // thread turns it into a keyframe request.
  std::atomic<bool> keyframe_wanted{false};

  bool stop_requested() const { return stop.load(std::memory_order_acquire); }
  // Raises the stop flag and ends the recording at the earliest of now, `at` and an end fixed before.
  void request_stop(std::optional<std::int64_t> at = std::nullopt);
  // Fixes the instant the recording ends (engine clock, 100-ns units), also one still to come, without
  // raising the stop flag: nothing from that instant on is recorded, however late the stop follows.
  void end_at(std::int64_t at);
  // Where every track ends, on the engine clock (100-ns units): the end fixed so far, else now, so
  // threads that see the flag at different moments still end their tracks together.
  std::int64_t stop_time() const;
  // The instant the recording ends, once fixed (by a stop or ahead of it).
  std::optional<std::int64_t> stopped_at() const;

 private:
  std::atomic<std::int64_t> stopped_at_{0};
};
using SharedPtr = std::shared_ptr<RecorderShared>;

// Records the first failure of a recording ("context：error text", then `note`; state Failed) and raises
// the stop flag.
void report_failure(RecorderShared& shared, std::string_view context, const core::EngineError& error,
                    std::string_view note = {});

}  // namespace qor::record
