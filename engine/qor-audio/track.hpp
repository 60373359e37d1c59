#pragma once
// One audio endpoint as one stereo AAC track on the recording clock: capture, gap correction with
// silence, down-mix, rate conversion, mute, gain, peak, 16-bit PCM, encoding and the mix-bus feed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor-audio/aac.hpp"
#include "qor-audio/convert.hpp"
#include "qor-audio/device.hpp"
#include "qor-audio/device_clock.hpp"
#include "qor-audio/mix.hpp"
#include "qor-audio/pulse_capture.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/errors.hpp"

namespace qor::audio::track {

// The stream's first reads bring what piled up while it started, stamped from latency figures taken
// before it did: their stamps run early by up to the pile and settle only once it is drained (a fifth
// of a second after a sink changed its latency, measured here). Where the sound belongs is estimated
// from the last reads of this window (100-ns units).
inline constexpr std::int64_t kEstimateWindow = 6'000'000;

// The request to open a track.
struct TrackConfig {
  std::string name;
  std::optional<std::string> device_id;  // absent or empty: the role's default endpoint
  std::uint64_t start_time = 0;          // recording start on the engine clock, 100-ns units
  std::optional<mix::MixBus> mixer;      // present when the recording also makes a mixed track
  std::size_t mixer_input = 0;           // 0 system sound, 1 microphone
  std::uint32_t bitrate_kbps = 0;
  device::AudioRole role = device::AudioRole::System;
  // The recording's stop instant on the engine clock once it is known: sound a read brings in after
  // it is left out, so no track runs past the others.
  std::function<std::optional<std::int64_t>()> stop_instant;
  // How long (100-ns units) the stream's first reads are held while their stamps settle into an
  // estimate of where its sound belongs; 0 places the sound by the first read alone.
  std::int64_t estimate_window = kEstimateWindow;
};

// What a track takes from the platform; tests put a scripted capture and a fake clock here.
struct TrackPlatform {
  std::function<core::Result<std::unique_ptr<pulse_capture::CaptureStream>>(const std::optional<std::string>& device_id,
                                                                            bool loopback)>
      open_capture;
  std::function<core::Result<device::AudioDevice>(device::AudioRole)> default_device;
  core::clock::Clock* clock = nullptr;
};

// The sound server, the real endpoints and the monotonic clock.
TrackPlatform system_platform();

// Shown in the ready line when the role's default endpoint cannot be named.
inline constexpr std::string_view kUnknownDevice = "（未知裝置）";

// Copies a track's sound into the mix bus at the bus position matching the track position.
class MixerFeed {
 public:
  MixerFeed(mix::MixBus bus, std::size_t input, std::uint32_t track_rate);

  // `pcm` is signed 16-bit little-endian stereo whose first frame is at track frame `position`;
  // `sound` says whether it is captured sound or silence that only keeps the track's place.
  void push(std::uint64_t position, std::span<const std::uint8_t> pcm, mix::Sound sound = mix::Sound::Live);
  // The track keeps sound back that will go on at track frame `position` or later (none: it keeps
  // nothing back): the mix waits for it.
  void hold(std::optional<std::uint64_t> position);

 private:
  std::optional<std::uint64_t> start_frame_;
  std::vector<float> floats_;
  std::vector<float> converted_;
  convert::RateConverter converter_;
  mix::MixBus bus_;
  std::size_t input_;
  std::uint64_t emitted_ = 0;
  std::uint32_t track_rate_;
};

class AudioTrack {
 public:
  // Starts the capture and the encoder and logs the ready line.
  static core::Result<AudioTrack> open(TrackConfig config, const TrackPlatform& platform = system_platform());

  AudioTrack(AudioTrack&&) noexcept = default;
  AudioTrack& operator=(AudioTrack&&) noexcept = default;
  // Stops the capture if it still runs.
  ~AudioTrack();

  // Sets the recording's start (engine clock, 100-ns units) when it was not known at open; before
  // the first pump. Sound captured before it belongs to no track: every read leaves out what it
  // brings from before the start, by its stamp, and keeps the rest.
  void begin_at(std::uint64_t start_time);
  // Reads what was captured, keeps the track in step with the clock and encodes; appends the
  // frames the encoder produced to `out`. Returns this pump's peak after gain (0 when nothing came).
  core::Result<float> pump(bool mute, float gain, std::vector<aac::AacFrame>& out);
  // Puts `frames` frames of silence at the track position.
  core::Status fill_silence(std::uint64_t frames);
  // Ends the track at engine-clock `time` (100-ns units): later sound and silence are left out, so
  // every track of a recording stops at the same sample.
  void end_at(std::int64_t time);
  // Stops the capture, flushes the encoder into `out` and logs the summary. With `ends_at` (the
  // recording's stop on the engine clock) a track behind it is carried to it with silence.
  core::Status finish(std::vector<aac::AacFrame>& out, std::optional<std::int64_t> ends_at = std::nullopt);

  const std::string& name() const { return name_; }
  std::uint32_t track_rate() const { return encoder_.sample_rate(); }
  // Samples of encoder delay that lead the sound in the file; the track's positions allow for it.
  std::uint32_t priming() const { return encoder_.priming(); }
  const std::vector<std::uint8_t>& asc() const { return encoder_.asc(); }
  // How long the owner waits between pumps.
  std::chrono::microseconds poll_interval() const { return capture_->poll_interval(); }
  // The owner's wait between pumps: at most the poll interval, and over as soon as sound comes.
  void wait_for_sound() { capture_->wait_for_sound(capture_->poll_interval()); }
  std::uint64_t samples() const { return samples_; }
  // The samples that belong to the recording: those it took past its end, before the end was known,
  // left out.
  std::uint64_t recorded_samples() const { return end_ ? std::min(samples_, *end_) : samples_; }
  // Engine-clock time (100-ns units) up to which the track holds sound or silence.
  std::int64_t covered_until() const;
  std::uint64_t silence() const { return silence_; }
  std::uint64_t corrections() const { return corrections_; }
  float peak() const { return peak_; }

 private:
  // A stamped read held until the estimate settles: its stamp less the stream time of its first
  // frame, that frame, and when it was read (engine clock).
  struct HeldRead {
    std::int64_t offset;
    std::uint64_t first_frame;
    std::int64_t at;
  };
  // Sound the server lost while the estimate settled: the stamps' level before it, the first frame
  // after it, and how long it was.
  struct LossWhileSettling {
    std::int64_t offset_before;
    std::uint64_t first_frame_after;
    std::int64_t lost;
  };

  AudioTrack(aac::AacEncoder encoder, std::unique_ptr<pulse_capture::CaptureStream> capture, convert::Downmix downmix,
             convert::RateConverter converter);
  // The track position at which sound of engine-clock `time` belongs (0 for a time before the start).
  std::uint64_t position_at(std::int64_t time) const;
  // Keeps a read's sound back, and its stamp for the estimate of when the stream's sound was heard.
  void hold(const pulse_capture::CaptureChunk& chunk);
  // Whether the estimate has enough to go on.
  bool settle_due() const;
  // Settles the estimate and places the held sound by it.
  core::Status release_held();
  // A step in the held reads' stamps that is sound the server lost, with `settled` the stamps' level
  // after it: none unless the stream's own sample count fell behind the clock by as much.
  std::optional<LossWhileSettling> loss_while_settling(const std::vector<HeldRead>& reads,
                                                       std::int64_t settled) const;
  // Encodes the silence for sound lost while the estimate settled, then the sound after it; the
  // larger of `peak` and that sound's peak.
  core::Result<float> encode_after_loss(bool mute, float gain, float peak);
  // Moves the track to where a delivery belongs: silence fills a gap that is real. Sound from before
  // the start is cut off first.
  core::Status place(const pulse_capture::CaptureChunk& chunk);
  // Notes a placed read stamped `at`, `lead` samples past the track position; the position the track
  // must skip to when every read for a while lay that far past it (0 for none).
  std::uint64_t sustained_lead(std::int64_t at, std::int64_t lead);
  // Puts what the read captured (silenced when muted) on the track; its peak after gain.
  core::Result<float> encode_captured(bool mute, float gain);
  // Puts 16-bit stereo sound at the track position: encoded at once, or kept back with the sound
  // before it while the reads lie past the position.
  core::Status put(std::span<const std::uint8_t> pcm, mix::Sound sound);
  // Notes the stamp of a placed read whose first frame is stream frame `first_frame`, and sets the
  // stretch that keeps the track on the device's fitted clock.
  void follow_clock(std::uint64_t first_frame, std::int64_t stamp);
  // Encodes sound at the next position of the encoded track.
  core::Status emit(std::span<const std::uint8_t> pcm, mix::Sound sound);
  // Where silence goes: put on the track, or encoded before the sound kept back.
  using SoundSink = core::Status (AudioTrack::*)(std::span<const std::uint8_t>, mix::Sound);
  // `frames` frames of silence, in pieces of at most a second, each handed to `to`.
  core::Status silence(std::uint64_t frames, SoundSink to);
  // Bytes of one 16-bit frame as the encoder takes it.
  std::size_t frame_bytes() const;
  // Encodes all sound kept back, in order.
  core::Status send_held_back();
  // Silence for sound the stream lost before the sound kept back: it goes in before that sound.
  core::Status fill_lost(std::uint64_t frames);
  // Whether placed sound is kept back: the reads lie past the track position, and not for longer than
  // the mix waits for a track.
  bool holding_back() const;
  core::Status keep_up_while_quiet();
  // Tells the mix whether sound is kept back, and from where, so the mix waits for it.
  void tell_mix_what_waits();
  // Frames the track may still take before its end (unbounded until `end_at`).
  std::uint64_t room() const;

  aac::AacEncoder encoder_;
  std::optional<MixerFeed> mixer_;
  convert::Downmix downmix_;
  std::string name_;
  std::vector<float> captured_;
  std::vector<float> stereo_;
  std::vector<float> nominal_;  // at the track rate by the device's nominal rate
  std::vector<float> converted_;
  std::vector<std::uint8_t> pcm_;
  std::unique_ptr<pulse_capture::CaptureStream> capture_;
  convert::RateConverter converter_;
  // The device's own clock, from its stamps, and the stretch that lays its sound out by the engine's.
  device_clock::DeviceClock device_clock_;
  convert::ClockFollower follower_;
  core::clock::Clock* clock_ = nullptr;
  std::uint64_t start_time_ = 0;
  std::uint64_t samples_ = 0;
  std::uint64_t silence_ = 0;
  std::uint64_t corrections_ = 0;
  // Track position at which the recording ends, once known.
  std::optional<std::uint64_t> end_;
  std::function<std::optional<std::int64_t>()> stop_instant_;
  // Engine-clock time of the last read that delivered sound (0 before the first).
  std::int64_t last_delivery_ = 0;
  float peak_ = 0.0f;
  // Whether sound of the stream has been placed on the track yet.
  bool placed_ = false;
  // The recent placed reads: each one's stamp and how far it lay past the track position (samples).
  struct Lead {
    std::int64_t at;
    std::int64_t samples;
  };
  std::deque<Lead> leads_;
  // Engine-clock time of the first read of those that lie past the track position now (0: the last
  // read did not). Their sound is kept back until they end or the lead counts as lost sound, so that
  // silence for the loss goes in where it happened, not after them.
  std::int64_t lead_since_ = 0;
  // The least of those reads' leads (track frames): where the sound kept back belongs, at the latest.
  std::int64_t held_lead_ = 0;
  struct HeldBack {
    std::vector<std::uint8_t> pcm;
    mix::Sound sound;
  };
  std::deque<HeldBack> held_back_;
  std::uint64_t held_back_frames_ = 0;
  // Frames encoded: `samples_` less what is kept back.
  std::uint64_t encoded_ = 0;
  // Stream frames delivered before the current read (holes included): the stream's own sample clock.
  std::uint64_t stream_frames_ = 0;
  // The stamped reads held while the estimate settles.
  std::vector<HeldRead> held_reads_;
  // Held sound from after a loss while the estimate settled, encoded after the silence for it, and
  // that silence (100-ns units).
  std::vector<float> after_loss_;
  std::int64_t lost_while_settling_ = 0;
  // When the stream's frame 0 was heard, on the engine clock, once settled (none without stamps).
  std::optional<std::int64_t> offset_;
  bool settled_ = false;
  // Sound read while the estimate settles, and the engine-clock time of the first read.
  std::vector<float> held_;
  std::uint64_t held_from_ = 0;  // stream frame of held_'s first frame
  std::int64_t first_read_at_ = 0;
  std::int64_t estimate_window_ = kEstimateWindow;
  device::AudioRole role_ = device::AudioRole::System;
};

// Appends samples as signed 16-bit little-endian: clamped to ±1, × 32767, truncated; NaN is 0.
void append_pcm16(std::span<const float> samples, std::vector<std::uint8_t>& out);
// 20·log10(peak) with one decimal, or "-inf" for a peak of 0 or less.
std::string peak_db_text(float peak);

}  // namespace qor::audio::track
