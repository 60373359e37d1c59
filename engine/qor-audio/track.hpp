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
#include <variant>
#include <vector>

#include "qor-audio/aac.hpp"
#include "qor-audio/convert.hpp"
#include "qor-audio/device.hpp"
#include "qor-audio/device_clock.hpp"
#include "qor-audio/lead_watch.hpp"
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
  // Told once, as soon as the device's stream is ready: the device is open from then on, and the stream
  // keeps its sound while the encoder is made. Not told when the stream does not open.
  std::function<void()> stream_ready;
};

// What a track takes from the platform; tests put a scripted capture and a fake clock here.
struct TrackPlatform {
  std::function<core::Result<std::unique_ptr<pulse_capture::CaptureStream>>(const std::optional<std::string>& device_id,
                                                                            bool loopback)>
      open_capture;
  // Makes the track's encoder for the device rate; absent: the AAC encoder.
  std::function<core::Result<aac::AacEncoder>(std::uint32_t device_rate, std::uint32_t bitrate_kbps)> make_encoder;
  core::clock::Clock* clock = nullptr;
};

// The sound server, the real endpoints and the monotonic clock.
TrackPlatform system_platform();

// Shown in the ready line when the capture cannot name its endpoint.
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
  // Starts the capture, tells `stream_ready`, then makes the encoder and logs the ready line, which
  // names the endpoint the capture opened.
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
  // Whether the track holds sound or silence up to its end; never before the end is known.
  bool at_end() const { return end_ && samples_ >= *end_; }
  std::uint64_t silence() const { return silence_; }
  std::uint64_t corrections() const { return corrections_; }
  float peak() const { return peak_; }

 private:
  // Where the track stands, each phase with the sound it keeps waiting; track.cpp draws the moves
  // between them, and `become` makes every one.
  //
  // A read kept while the estimate settles: as captured (device rate and channels), its place not
  // known yet; the stream's own count of its first frame, its stamp (none for a read without one),
  // when it was read (engine clock) and whether it reported lost sound before it.
  struct HeldSound {
    std::vector<float> captured;
    std::uint64_t stream_frame = 0;
    std::optional<std::int64_t> stamp;
    std::int64_t read_at = 0;
    bool reported_loss = false;
  };
  // Sound placed and kept back: 16-bit stereo at the track rate, ready to encode, following the entry
  // before it (the first follows the encoded track); its read's stamp, and how far past its place on
  // the track that stamp puts it (track frames).
  struct KeptSound {
    std::vector<std::uint8_t> pcm;
    mix::Sound sound = mix::Sound::Live;
    std::int64_t stamp = 0;
    std::int64_t lead = 0;
  };
  struct Settling {
    std::deque<HeldSound> reads;
  };
  // The stream's sound has no place yet: the estimate is placing it, or none of the reads it had was
  // stamped, and sound goes on as it comes until a stamped read places it.
  struct Unplaced {};
  struct Placing {};
  // `since`: the stamp of the first read kept back now; the hold is told in stamp time.
  struct KeptBack {
    std::deque<KeptSound> sound;
    std::int64_t since = 0;
  };
  using Phase = std::variant<Settling, Unplaced, Placing, KeptBack>;
  // Where a placed read lies: its stamp, at the level the stamps are read from, and how far past the
  // track position (track frames).
  struct Placement {
    std::int64_t stamp = 0;
    std::int64_t lead = 0;
  };

  AudioTrack(aac::AacEncoder encoder, std::unique_ptr<pulse_capture::CaptureStream> capture, convert::Downmix downmix,
             convert::RateConverter converter);
  // The track position at which sound of engine-clock `time` belongs (0 for a time before the start).
  std::uint64_t position_at(std::int64_t time) const;
  // Queues a read's sound, and its stamp for the estimate of when the stream's sound was heard.
  void keep_while_settling(Settling& settling, const pulse_capture::CaptureChunk& chunk);
  // Whether the estimate has enough to go on.
  bool settle_due(const Settling& settling) const;
  // Moves to `next`.
  void become(Phase next);
  // Settles the estimate and encodes the queued sound by it; the sound's peak after gain.
  core::Result<float> settle(bool mute, float gain);
  // Moves the track to where a delivery belongs: silence fills a gap that is real, and sound whose
  // reads lie past the track position is kept back until that is told. Sound from before the start is
  // cut off first.
  // Where the read lies; none for a read without a stamp, or one wholly before the start.
  core::Result<std::optional<Placement>> place(const pulse_capture::CaptureChunk& chunk);
  // Counts and logs a gap of `frames` track frames that silence fills.
  void note_gap(std::uint64_t frames);
  // Puts what the read placed `at` captured (silenced when muted) on the track; its peak after gain.
  core::Result<float> encode_captured(bool mute, float gain, std::optional<Placement> at);
  // Puts 16-bit stereo sound at the track position: encoded at once, or queued behind what waits,
  // `at` its read's place (none: where the sound before it lies).
  core::Status put(std::span<const std::uint8_t> pcm, mix::Sound sound, std::optional<Placement> at);
  // Notes the stamp of a placed read whose first frame is stream frame `first_frame`, and sets the
  // stretch that keeps the track on the device's fitted clock.
  void follow_clock(std::uint64_t first_frame, std::int64_t stamp, std::int64_t came);
  // Every read of the window, and the sound kept back, lies `frames` track frames (by the stamps,
  // `step`) nearer its place: sound lost was filled, or the stamps are read at a new level.
  core::Status reads_moved(std::int64_t frames, std::int64_t step);
  // Encodes sound at the next position of the encoded track.
  core::Status emit(std::span<const std::uint8_t> pcm, mix::Sound sound);
  // `frames` frames of silence, in pieces of at most a second: put on the track, or encoded before
  // the sound kept back.
  core::Status silence(std::uint64_t frames, bool before_kept_back);
  // Bytes of one 16-bit frame as the encoder takes it.
  std::size_t frame_bytes() const;
  // Encodes the sound kept back, in order, up to the first entry that still lies `from` frames or
  // more past its place (all of it for none); the track places as it comes again once nothing waits.
  core::Status release_kept_back(std::optional<std::int64_t> from = std::nullopt);
  // Silence for sound the stream lost before the sound kept back: it goes in before that sound.
  core::Status fill_before_kept_back(std::uint64_t frames);
  // Whether sound kept back has waited longer than the window can take to tell, by a read stamped `stamp`.
  bool hold_over(std::int64_t stamp) const;
  // The least lead of the sound kept back (track frames).
  std::int64_t least_kept_back_lead() const;
  std::uint64_t kept_back_frames() const;
  core::Status keep_up_while_quiet();
  // Tells the mix whether sound waits, and from where, so the mix waits for it.
  void tell_mix_what_waits();
  // Frames the track may still take before its end (unbounded until `end_at`).
  std::uint64_t room() const;
  // Engine-clock time (100-ns units) up to which the track holds sound or silence: rounded down to a
  // whole sample, so short of the end instant itself even once the track has reached it.
  std::int64_t covered_until() const;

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
  // `samples_` counts the sound kept back, not the sound settling.
  Phase phase_;
  // How the placed reads lie against the track, to tell sound lost from figures that stepped.
  lead_watch::LeadWatch leads_;
  // Frames encoded: `samples_` less what is kept back.
  std::uint64_t encoded_ = 0;
  // Stream frames delivered before the current read (holes included): the stream's own sample clock.
  std::uint64_t stream_frames_ = 0;
  std::int64_t estimate_window_ = kEstimateWindow;
  device::AudioRole role_ = device::AudioRole::System;
};

// Appends samples as signed 16-bit little-endian: clamped to ±1, × 32767, truncated; NaN is 0.
void append_pcm16(std::span<const float> samples, std::vector<std::uint8_t>& out);
// 20·log10(peak) with one decimal, or "-inf" for a peak of 0 or less.
std::string peak_db_text(float peak);

}  // namespace qor::audio::track
