#pragma once
// Polled capture of one audio endpoint through a PulseAudio record stream: a sink's monitor for
// system sound, a source for the microphone; samples come out as interleaved 32-bit floats.

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qor-core/errors.hpp"

namespace qor::audio::pulse_capture {

// Sample format of the stream as delivered by the server.
enum class SampleFormat : std::uint8_t { F32 = 0, I16 = 1, I32 = 2, I24 = 3 };

std::string_view debug_text(SampleFormat format);

// What one read reports besides the samples it appended.
struct CaptureChunk {
  // Engine-clock time (100-ns units) of the read's first frame; absent when unknown.
  std::optional<std::uint64_t> timestamp;
  std::uint64_t frames = 0;
  // Sound was lost in this read after earlier reads had delivered data.
  bool discontinuity = false;
  bool operator==(const CaptureChunk&) const = default;
};

// What an audio track reads from; lets tracks run over a scripted capture in tests.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Appends the frames waiting since the last read to `out`; nothing when none were waiting or the
  // stream is stopped.
  virtual core::Result<std::optional<CaptureChunk>> read(std::vector<float>& out) = 0;
  // Ends the stream; later reads return nothing.
  virtual void stop() = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual std::uint16_t channels() const = 0;
  // WAVE speaker mask of the channel order delivered; channels beyond its set bits have no position.
  virtual std::uint32_t channel_mask() const = 0;
  // How long the owner should wait between reads.
  virtual std::chrono::microseconds poll_interval() const = 0;
  // Waits up to `most` for sound to read; returns early when some has come.
  virtual void wait_for_sound(std::chrono::microseconds most) { std::this_thread::sleep_for(most); }
  // True while the server has put the device to sleep: no sound comes, and none is lost.
  virtual bool suspended() const { return false; }
  // The name of the endpoint the stream records, as the user knows it; none when the stream cannot tell.
  virtual std::optional<std::string> device_name() const { return std::nullopt; }
};

class PulseCapture final : public CaptureStream {
 public:
  // Starts capturing the endpoint (absent or empty id: the default); `loopback` selects system sound.
  static core::Result<PulseCapture> open(const std::optional<std::string>& device_id, bool loopback);

  PulseCapture(PulseCapture&&) noexcept;
  PulseCapture& operator=(PulseCapture&&) noexcept;
  ~PulseCapture() override;

  core::Result<std::optional<CaptureChunk>> read(std::vector<float>& out) override;
  void stop() override;
  std::uint32_t sample_rate() const override;
  std::uint16_t channels() const override;
  std::uint32_t channel_mask() const override;
  std::chrono::microseconds poll_interval() const override;
  void wait_for_sound(std::chrono::microseconds most) override;
  bool suspended() const override;
  // The endpoint actually opened: the one asked for, or the default it fell back to.
  std::optional<std::string> device_name() const override;
  SampleFormat format() const;
  std::uint32_t block_align() const;

 private:
  struct Impl;
  explicit PulseCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reorders a device channel map into WAVE speaker-mask order (positions without a WAVE speaker go
// last, in their own order) and returns the mask of the positioned channels.
std::uint32_t wave_channel_order(const pa_channel_map& device, pa_channel_map& ordered);

// Folds one read into its chunk: nothing without frames (a hole seen then is forgotten); a hole is
// a discontinuity only once earlier reads delivered data, and then logs the WARN line.
std::optional<CaptureChunk> finish_read(std::optional<std::uint64_t> timestamp, std::uint64_t frames, bool hole,
                                        bool& had_data);

// The server's timing figures for a record stream, as it last reported them.
struct TimingFigures {
  std::int64_t current_at = 0;    // engine-clock instant (100-ns units) the figures were current
  std::int64_t write_index = 0;   // bytes the server had queued for the stream by then
  std::int64_t read_index = 0;    // bytes the stream's reader has taken since
  std::uint64_t source_usec = 0;  // sound the device had captured but not yet queued
  std::uint64_t sink_usec = 0;    // a monitor's sink: sound rendered but not yet heard
};

// Engine-clock instant (100-ns units) at which the sound of the next byte to read was heard. Worked
// out in signed arithmetic: a monitor's next byte may lie ahead of now, when its sink has rendered
// sound that plays only later.
std::int64_t heard_at(const TimingFigures& figures, const pa_sample_spec& spec);

// The stamp of a read of `frames` taken at `read_at`, from the one the figures gave. A source had
// captured all it delivered by the read, so its first frame was heard no later than `frames` before
// it: PipeWire's pulse server, while its graph runs behind, stamps its figures later than the write
// index they carry and would put the sound after the read. A monitor whose sink says it holds
// nothing past what it rendered is held to the same bound. One whose sink holds sound ahead
// (`plays_after_read`) stays as figured: that sound is heard only after the read.
std::int64_t bounded_by_read(std::int64_t figured, std::int64_t read_at, std::uint64_t frames, std::uint32_t rate,
                             bool plays_after_read);

// Takes in the server's timing figures as they come, onto the engine clock. The library stamps them on
// the wall clock; brought over only when a read uses them, a wall clock set in between (a time service's
// correction, a user, a virtual machine's host) would move every stamp until the next figures by as much
// as it was set. Figures that come once it was set may have been taken on either side of the change:
// they are passed over, the last figures taken before it staying in use, until the answer to figures
// asked for after the change has come (the server answers in order, so every figure taken before the
// change has come by then). Offsets are the wall clock minus the engine clock, in 100-ns units.
class FiguresIntake {
 public:
  // Beyond this, a change of the offset is the wall clock being set, not the noise of reading two clocks.
  static constexpr std::int64_t kWallClockSet = 20'000;

  explicit FiguresIntake(std::int64_t wall_offset) : wall_offset_(wall_offset) {}

  // Looks at the wall clock: true when it was set since it was last looked at. Fresh figures must then be
  // asked for, and `answer_came` called with their answer; until then figures that come are passed over.
  bool wall_clock_set(std::int64_t wall_offset);
  void answer_came() { awaiting_answer_ = false; }

  // Figures came (`current_at` on the wall clock, `read_index` unused) while the offset is `wall_offset`
  // and the engine clock reads `now`. True when the wall clock was set since it was last looked at:
  // fresh figures must be asked for.
  bool take(TimingFigures wall_figures, std::int64_t wall_offset, std::int64_t now);

  // The figures in use, `current_at` on the engine clock: none before the first were taken.
  const std::optional<TimingFigures>& figures() const { return figures_; }

 private:
  std::int64_t wall_offset_;
  bool awaiting_answer_ = false;
  std::optional<TimingFigures> figures_;
};

// Poll interval for a device period in 100-ns units: half the period, at least 1 ms.
std::chrono::microseconds poll_interval_for_period(std::uint64_t period_100ns);

}  // namespace qor::audio::pulse_capture

template <>
struct fmt::formatter<qor::audio::pulse_capture::SampleFormat> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(qor::audio::pulse_capture::SampleFormat f, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qor::audio::pulse_capture::debug_text(f), ctx);
  }
};
