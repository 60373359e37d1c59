#include "qor-audio/track.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "qor-audio/lead_watch.hpp"
#include "qor-audio/settling.hpp"
#include "qor-core/log.hpp"

// Sound waits until its place on the track is known. The track's phase holds what waits and says what
// lets it go; `become` makes every move:
//
//   Settling  ------ window over, 1 s of sound, the end, or no stamps: ------>  Placing
//   reads as         all placed by the estimate and encoded, a loss while       nothing waits, sound
//   captured,        settling as silence between its two sides                  is encoded as placed
//   with stamps            |                                                      |          ^
//                          | no read was stamped:           a read 30 ms or more  |          | nothing
//                          v sound goes on as it comes      past the position,    |          | is kept
//                       Unplaced ---- a stamped read ---->  within the jitter     v          | back
//                                     places the stream     allowance           KeptBack ---+
//                                                                                placed sound, each
//                                                                                with its lead
// What leaves KeptBack's queue:
//   - a read back near the position (stale figures): all of it, as it is;
//   - every read over 400 ms of stamp time lay past it, and the reads arrived that much later against
//     the stream's own count (sound lost without a word): silence of the least lead first, then the
//     queue up to sound that still lies past its place (a second loss within the window), which
//     stays, with the window since that loss;
//   - the device's clock found the server's figures stepped while the reads arrived as they did
//     (another client changed the sink's latency): the stamps are read from their new level on, and
//     the queue goes up to sound that still lies past its place;
//   - a reported loss, or a jump past the jitter allowance that the arrivals show too: silence of the
//     least lead, the whole queue, the rest of the gap, then the read;
//   - reads stamped more than 500 ms after the queue's head, a stream quiet for the stall lag, or the
//     finish: all of it, as it is.
//
// The lead window and the hold are told in stamp time: the stamps say where the sound belongs, and a
// sink that renders in large blocks lets as much engine time pass between two reads as the window
// lasts, so a hold on the engine clock would run out before the next block could tell. The estimate's
// window is told on the engine clock: it is how long a starting stream's figures take to settle.
// While anything waits, the mix is told to wait from the encoded end, so a hold never costs the mixed
// track any sound.

namespace qor::audio::track {

using core::Result;
using core::Status;
using core::fail;
using core::clock::mul_div;

namespace {

constexpr std::string_view kTarget = "qor_audio::track";
constexpr std::int64_t kTicks = core::clock::kTicksPerSecond;
// A track whose device sleeps runs this far behind real time (100-ns units).
constexpr std::int64_t kIdleLag = 4'000'000;
// A track whose running device delivers nothing waits this long before it takes the pause as
// silence: a server may render, and so deliver, in blocks of up to two seconds, and sound that comes
// late must still find its own place on the track.
constexpr std::int64_t kStallLag = 25'000'000;
// How far a stream's stamps may run ahead of its own sample count before the difference counts as
// lost sound (100-ns units). The stamps come from the server's latency figures, which jitter by
// fragments; a stream that keeps delivering has lost nothing unless it says so.
constexpr std::int64_t kJitterAllowance = 2'500'000;
// Sound placed after reads began to lie past the track position is kept back until reads stamped at
// most this much later (100-ns units) have come: the window above decides sooner, unless the track is
// at its end and takes no more sound. However long that is on the engine clock, the mix waits for it.
constexpr std::int64_t kLongestHoldBack = lead_watch::kSustainedFor + 1'000'000;
// Lost sound the stream reported is filled once it exceeds this (100-ns units).
constexpr std::int64_t kReportedGapMinimum = 200'000;
// Silence is encoded in pieces of at most this many seconds, so a long gap needs no huge buffer.
constexpr std::uint64_t kSilencePieceSeconds = 1;
// A stream that delivers in few large reads has no more figures to give once this much came.
constexpr std::int64_t kEstimateSound = 10'000'000;

}  // namespace

TrackPlatform system_platform() {
  TrackPlatform p;
  p.open_capture = [](const std::optional<std::string>& id,
                      bool loopback) -> Result<std::unique_ptr<pulse_capture::CaptureStream>> {
    auto cap = pulse_capture::PulseCapture::open(id, loopback);
    if (!cap) return fail(cap.error());
    return std::make_unique<pulse_capture::PulseCapture>(std::move(*cap));
  };
  p.clock = &core::clock::system_clock();
  return p;
}

// --- AudioTrack --------------------------------------------------------------------------------------

AudioTrack::AudioTrack(aac::AacEncoder encoder, std::unique_ptr<pulse_capture::CaptureStream> capture,
                       convert::Downmix downmix, convert::RateConverter converter)
    : encoder_(std::move(encoder)),
      downmix_(std::move(downmix)),
      capture_(std::move(capture)),
      converter_(std::move(converter)),
      device_clock_(capture_->sample_rate()),
      leads_(encoder_.sample_rate()) {}

AudioTrack::~AudioTrack() {
  if (capture_) capture_->stop();
}

Result<AudioTrack> AudioTrack::open(TrackConfig config, const TrackPlatform& platform) {
  const bool loopback = config.role == device::AudioRole::System;
  if (!platform.open_capture) return fail(core::EngineError::other("audio track opened without a capture"));
  auto capture = platform.open_capture(config.device_id, loopback);
  if (!capture) return fail(capture.error());
  if (config.stream_ready) config.stream_ready();
  const std::uint32_t device_rate = (*capture)->sample_rate();
  const std::uint16_t device_channels = (*capture)->channels();

  auto encoder = platform.make_encoder ? platform.make_encoder(device_rate, config.bitrate_kbps)
                                       : aac::AacEncoder::create(device_rate, 2, config.bitrate_kbps);
  if (!encoder) {
    (*capture)->stop();
    return fail(encoder.error());
  }
  const std::uint32_t track_rate = encoder->sample_rate();
  convert::RateConverter converter(device_rate, track_rate);
  convert::Downmix downmix(device_channels, (*capture)->channel_mask());

  const std::string device_name = (*capture)->device_name().value_or(std::string(kUnknownDevice));
  log::info(kTarget, "音軌就緒",
            {log::field("role", config.role), log::field("track", config.name), log::field("device", device_name),
             log::field("device_rate", device_rate), log::field("device_channels", device_channels),
             log::field("track_rate", track_rate)});

  AudioTrack track(std::move(*encoder), std::move(*capture), std::move(downmix), std::move(converter));
  if (config.mixer) track.mixer_.emplace(std::move(*config.mixer), config.mixer_input, track_rate);
  track.name_ = std::move(config.name);
  track.clock_ = platform.clock ? platform.clock : &core::clock::system_clock();
  track.start_time_ = config.start_time;
  track.role_ = config.role;
  track.stop_instant_ = std::move(config.stop_instant);
  track.estimate_window_ = config.estimate_window;
  return track;
}

Status AudioTrack::fill_silence(std::uint64_t frames) { return silence(std::min(frames, room()), false); }

Status AudioTrack::silence(std::uint64_t frames, bool before_kept_back) {
  const std::uint64_t piece_max = std::max<std::uint64_t>(std::uint64_t{track_rate()} * kSilencePieceSeconds, 1);
  while (frames > 0) {
    const std::uint64_t piece = std::min(frames, piece_max);
    // The stream's frames and stamps before the silence no longer line up with those after it.
    device_clock_.restart();
    pcm_.assign(piece * frame_bytes(), 0);
    if (auto s = before_kept_back ? emit(pcm_, mix::Sound::Filler) : put(pcm_, mix::Sound::Filler, std::nullopt); !s) {
      return s;
    }
    silence_ += piece;
    frames -= piece;
  }
  return {};
}

std::size_t AudioTrack::frame_bytes() const { return std::size_t{encoder_.channels()} * 2; }

Status AudioTrack::put(std::span<const std::uint8_t> pcm, mix::Sound sound, std::optional<Placement> at) {
  samples_ += pcm.size() / frame_bytes();
  auto* kept = std::get_if<KeptBack>(&phase_);
  if (!kept) return emit(pcm, sound);
  // Silence, or a read without a stamp, lies where the sound before it does.
  if (!at) at = kept->sound.empty() ? Placement{kept->since, 0} : Placement{kept->sound.back().stamp, kept->sound.back().lead};
  kept->sound.push_back({{pcm.begin(), pcm.end()}, sound, at->stamp, at->lead});
  // Told before the owner's pump ends: the mix may drain in between.
  if (kept->sound.size() == 1) tell_mix_what_waits();
  return {};
}

void AudioTrack::become(Phase next) {
  // The mix learns of it when the pump ends: sound a move lets go is encoded by then, and a hold let
  // go before that could let the mix pass its place.
  phase_ = std::move(next);
}

Status AudioTrack::emit(std::span<const std::uint8_t> pcm, mix::Sound sound) {
  if (auto s = encoder_.encode(pcm, encoded_); !s) return s;
  if (mixer_) mixer_->push(encoded_, pcm, sound);
  encoded_ += pcm.size() / frame_bytes();
  return {};
}

Status AudioTrack::release_kept_back(std::optional<std::int64_t> from) {
  auto* kept = std::get_if<KeptBack>(&phase_);
  if (!kept) return {};
  auto& queue = kept->sound;
  while (!queue.empty() && !(from && queue.front().lead >= *from)) {
    if (auto s = emit(queue.front().pcm, queue.front().sound); !s) return s;
    queue.pop_front();
  }
  if (queue.empty()) {
    become(Placing{});
  } else {
    kept->since = queue.front().stamp;
  }
  return {};
}

bool AudioTrack::hold_over(std::int64_t stamp) const {
  // Told in stamp time, as the window is: a sink that renders in large blocks leaves as long between
  // its reads as the window lasts, and only the next block's stamps can tell a loss from stale figures.
  const auto* kept = std::get_if<KeptBack>(&phase_);
  return kept && stamp - kept->since > kLongestHoldBack;
}

std::int64_t AudioTrack::least_kept_back_lead() const {
  const auto* kept = std::get_if<KeptBack>(&phase_);
  if (!kept || kept->sound.empty()) return 0;
  std::int64_t least = std::numeric_limits<std::int64_t>::max();
  for (const auto& k : kept->sound) least = std::min(least, k.lead);
  return least;
}

std::uint64_t AudioTrack::kept_back_frames() const {
  const auto* kept = std::get_if<KeptBack>(&phase_);
  std::uint64_t frames = 0;
  for (std::size_t i = 0; kept && i < kept->sound.size(); ++i) frames += kept->sound[i].pcm.size() / frame_bytes();
  return frames;
}

Status AudioTrack::fill_before_kept_back(std::uint64_t frames) {
  // Silence goes no further than the end; the sound kept back moves on by it, and what of that sound
  // then lies past the end is left out.
  if (end_) frames = std::min(frames, *end_ > encoded_ ? *end_ - encoded_ : 0);
  if (auto s = silence(frames, true); !s) return s;
  samples_ += frames;
  auto* kept = std::get_if<KeptBack>(&phase_);
  if (!kept) return {};
  const std::size_t frame_bytes = this->frame_bytes();
  for (std::uint64_t excess = end_ && samples_ > *end_ ? samples_ - *end_ : 0; excess > 0 && !kept->sound.empty();) {
    auto& last = kept->sound.back().pcm;
    const std::uint64_t last_frames = last.size() / frame_bytes;
    const std::uint64_t cut = std::min(excess, last_frames);
    last.resize((last_frames - cut) * frame_bytes);
    if (last.empty()) kept->sound.pop_back();
    samples_ -= cut;
    excess -= cut;
  }
  return {};
}

Result<float> AudioTrack::pump(bool mute, float gain, std::vector<aac::AacFrame>& out) {
  captured_.clear();
  auto chunk = capture_->read(captured_);
  if (!chunk) return fail(chunk.error());
  // Asked after the read: a stop that came before it may have sound past the stop in this read.
  if (!end_ && stop_instant_) {
    if (const auto at = stop_instant_()) end_at(*at);
  }
  Result<float> pump_peak = 0.0f;
  std::optional<Placement> placed;
  if (*chunk) {
    last_delivery_ = clock_->now_100ns();
    stream_frames_ += (*chunk)->frames;
    if (auto* settling = std::get_if<Settling>(&phase_)) {
      keep_while_settling(*settling, **chunk);
    } else if (auto p = place(**chunk); !p) {
      return fail(p.error());
    } else {
      placed = *p;
    }
  }
  if (const auto* settling = std::get_if<Settling>(&phase_); settling && settle_due(*settling)) {
    pump_peak = settle(mute, gain);
  } else if (*chunk) {
    pump_peak = encode_captured(mute, gain, placed);
  } else if (auto s = keep_up_while_quiet(); !s) {
    return fail(s.error());
  }
  if (!pump_peak) return fail(pump_peak.error());
  if (placed && hold_over(placed->stamp)) {
    if (auto s = release_kept_back(); !s) return fail(s.error());
  }
  tell_mix_what_waits();

  if (auto drained = encoder_.drain_output(); !drained) return fail(drained.error());
  auto& pending = encoder_.pending();
  std::move(pending.begin(), pending.end(), std::back_inserter(out));
  pending.clear();
  return pump_peak;
}

void AudioTrack::tell_mix_what_waits() {
  if (!mixer_) return;
  const auto* settling = std::get_if<Settling>(&phase_);
  const auto* kept = std::get_if<KeptBack>(&phase_);
  const bool waits = (settling && !settling->reads.empty()) || (kept && !kept->sound.empty());
  mixer_->hold(waits ? std::optional(encoded_) : std::nullopt);
}

void AudioTrack::keep_while_settling(Settling& settling, const pulse_capture::CaptureChunk& chunk) {
  const std::int64_t now = clock_->now_100ns();
  if (settling.reads.empty()) {
    log::debug(kTarget, "第一批聲音到達",
               {log::field("track", name_),
                log::field("after_start_ms", (now - static_cast<std::int64_t>(start_time_)) / 10'000)});
  }
  HeldSound read;
  read.captured = std::move(captured_);
  captured_.clear();
  read.stream_frame = stream_frames_ - chunk.frames;
  if (chunk.timestamp) read.stamp = static_cast<std::int64_t>(*chunk.timestamp);
  read.read_at = now;
  read.reported_loss = chunk.discontinuity;
  settling.reads.push_back(std::move(read));
  // Told before the owner's pump ends: the mix may drain in between.
  if (settling.reads.size() == 1) tell_mix_what_waits();
}

bool AudioTrack::settle_due(const Settling& settling) const {
  if (settling.reads.empty()) return false;
  const auto rate = static_cast<std::int64_t>(capture_->sample_rate());
  const HeldSound& first = settling.reads.front();
  const std::int64_t held = mul_div(static_cast<std::int64_t>(stream_frames_ - first.stream_frame), kTicks, rate);
  const bool stamped =
      std::any_of(settling.reads.begin(), settling.reads.end(), [](const HeldSound& h) { return h.stamp; });
  // The window is told on the engine clock: it is how long the server's figures take to settle once
  // the stream runs. A track whose end has come places what it has; one whose end is only set ahead
  // (a recording of a given length) still has the window's reads to come. A stream without timing
  // data has nothing to wait for.
  const std::int64_t now = clock_->now_100ns();
  return !stamped || now - first.read_at >= estimate_window_ || held >= kEstimateSound ||
         (end_ && position_at(now) >= *end_);
}

Result<float> AudioTrack::settle(bool mute, float gain) {
  const std::deque<HeldSound> queued = std::move(std::get<Settling>(phase_).reads);
  // Placed by the estimate, or as it comes when no read had a stamp.
  become(Unplaced{});
  const auto rate = static_cast<std::int64_t>(capture_->sample_rate());
  const std::uint64_t held_from = queued.front().stream_frame;
  captured_.clear();
  std::vector<settling::HeldRead> reads;
  for (const auto& w : queued) {
    captured_.insert(captured_.end(), w.captured.begin(), w.captured.end());
    if (w.stamp) {
      reads.push_back({*w.stamp - mul_div(static_cast<std::int64_t>(w.stream_frame), kTicks, rate), w.stream_frame,
                       w.read_at, w.reported_loss});
    }
  }
  // Without a stamp there is nothing to measure against: the sound goes on unchecked.
  if (reads.empty()) return encode_captured(mute, gain, std::nullopt);
  const auto [settled, loss] = settling::estimate(reads, capture_->sample_rate(), static_cast<std::int64_t>(start_time_));
  std::int64_t offset = settled;
  log::debug(kTarget, "聲音的時間位置已估定",
             {log::field("track", name_), log::field("reads", reads.size()),
              log::field("stream_start_ms",
                         ((loss ? loss->offset_before : offset) - static_cast<std::int64_t>(start_time_)) / 10'000),
              log::field("lost_while_settling_ms", loss ? loss->lost / 10'000 : 0)});
  if (loss) offset = loss->offset_before;
  pulse_capture::CaptureChunk all;
  all.frames = captured_.size() / std::max<std::size_t>(capture_->channels(), 1);
  all.timestamp = static_cast<std::uint64_t>(offset + mul_div(static_cast<std::int64_t>(held_from), kTicks, rate));
  const std::size_t held_values = captured_.size();
  const auto placed = place(all);
  if (!placed) return fail(placed.error());
  // The sound after a loss goes on after the silence for it; what the start cut off came first.
  std::vector<float> after_loss;
  if (loss) {
    const std::size_t cut = held_values - captured_.size();
    const std::size_t split = static_cast<std::size_t>(loss->first_frame_after - held_from) * capture_->channels();
    if (split > cut && split < held_values) {
      const auto at = captured_.begin() + static_cast<std::ptrdiff_t>(split - cut);
      after_loss.assign(at, captured_.end());
      captured_.erase(at, captured_.end());
    }
  }
  auto peak = encode_captured(mute, gain, *placed);
  if (!peak || after_loss.empty()) return peak;
  const auto gap = static_cast<std::uint64_t>(mul_div(loss->lost, static_cast<std::int64_t>(track_rate()), kTicks));
  note_gap(gap);
  if (auto s = fill_silence(gap); !s) return fail(s.error());
  captured_ = std::move(after_loss);
  auto more = encode_captured(mute, gain, *placed);
  if (!more) return more;
  return std::max(*peak, *more);
}

Result<std::optional<AudioTrack::Placement>> AudioTrack::place(const pulse_capture::CaptureChunk& chunk) {
  const auto t = chunk.timestamp;
  if (!t) return std::nullopt;
  const auto rate = static_cast<std::int64_t>(track_rate());
  const std::int64_t now = clock_->now_100ns();
  // By when the read's first frame had come, and how far the track's end then lay behind the clock.
  const std::int64_t came =
      now - mul_div(static_cast<std::int64_t>(chunk.frames), kTicks, static_cast<std::int64_t>(capture_->sample_rate()));
  const std::int64_t lag = came - covered_until();
  // Read at the stamps' level the device's clock keeps: a step in the figures moves no sound.
  auto first = static_cast<std::int64_t>(*t) - device_clock_.shift();
  const bool was_placed = !std::holds_alternative<Unplaced>(phase_);
  if (!was_placed) {
    // A stream opened before the recording started holds sound from before it: that is no part of
    // the recording, and kept it would put everything after it late. Every read is cut by its stamp
    // until one reaches the start.
    const std::int64_t early = static_cast<std::int64_t>(start_time_) - first;
    if (early > 0) {
      const auto device_rate = static_cast<std::int64_t>(capture_->sample_rate());
      // Rounded up: a frame stamped before the start is left out.
      const auto frames = static_cast<std::size_t>((early * device_rate + kTicks - 1) / kTicks);
      const std::size_t values = std::min(frames * capture_->channels(), captured_.size());
      captured_.erase(captured_.begin(), captured_.begin() + static_cast<std::ptrdiff_t>(values));
      if (captured_.empty()) return std::nullopt;
      first += mul_div(static_cast<std::int64_t>(frames), kTicks, device_rate);
    }
  }
  // The first sound kept lands at its true time; after that the stream's samples follow one
  // another, and only a gap that is real moves them.
  const std::uint64_t expected = position_at(first);
  const std::int64_t allowance = !was_placed             ? 0
                                 : chunk.discontinuity ? kReportedGapMinimum
                                                       : kJitterAllowance;
  const auto allowed = static_cast<std::uint64_t>(mul_div(allowance, rate, kTicks));
  if (!was_placed) become(Placing{});
  Placement placed{first, 0};
  // A jump no jitter explains is lost sound at once when the stream says so, or when its reads came
  // as much later than its count: a jump in the figures alone waits for the window like any lead.
  // Past the end the track takes no more sound, and reads only run on further and further past it.
  const bool jumped = room() > 0 && samples_ + allowed < expected &&
                      (!was_placed || chunk.discontinuity ||
                       leads_.arrived_behind(lag, static_cast<std::int64_t>(expected - samples_)));
  if (was_placed) leads_.arrived(now, lag);
  if (jumped) {
    // A gap the stream reported, or one no jitter explains. The sound kept back lay past its place too:
    // that much silence goes in before it, and the rest of the gap after it, before this read.
    const std::uint64_t gap = expected - samples_;
    const auto before = std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(least_kept_back_lead(), 0)), gap);
    leads_.forget_leads();
    if (before > 0) {
      note_gap(before);
      if (auto s = fill_before_kept_back(before); !s) return fail(s.error());
    }
    if (auto s = release_kept_back(); !s) return fail(s.error());
    if (expected > samples_) {
      note_gap(expected - samples_);
      if (auto s = fill_silence(expected - samples_); !s) return fail(s.error());
    }
  } else if (was_placed) {
    const std::int64_t needed = leads_.least_lead();
    std::int64_t lead = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(samples_);
    // A track at its end takes no more sound; its reads only run on past it.
    if (const auto lost = room() > 0 ? leads_.lost(first, now, lead) : std::nullopt) {
      // Sound the stream lost without a word: its silence goes in before the sound kept back.
      note_gap(static_cast<std::uint64_t>(*lost));
      if (auto s = fill_before_kept_back(static_cast<std::uint64_t>(*lost)); !s) return fail(s.error());
      if (auto s = reads_moved(*lost, 0); !s) return fail(s.error());
      lead -= *lost;
    }
    placed.lead = lead;
    if (lead < needed) {
      // The reads are back at the position: figures that were stale for a while, no loss.
      if (auto s = release_kept_back(); !s) return fail(s.error());
    } else if (!std::holds_alternative<KeptBack>(phase_)) {
      become(KeptBack{{}, placed.stamp});
    }
  }
  const std::int64_t level = device_clock_.shift();
  follow_clock(stream_frames_ - chunk.frames, static_cast<std::int64_t>(*t), came);
  if (const std::int64_t step = device_clock_.shift() - level; step != 0 && was_placed) {
    // The figures stepped while the sound came on as it did: the sound stays where it is, and the
    // stamps are read from their new level on.
    log::debug(kTarget, "伺服器的時間數字跳動，聲音位置不變",
               {log::field("track", name_), log::field("step_ms", step / 10'000)});
    placed.stamp -= step;
    placed.lead -= mul_div(step, rate, kTicks);
    if (auto s = reads_moved(mul_div(step, rate, kTicks), step); !s) return fail(s.error());
  }
  return placed;
}

Status AudioTrack::reads_moved(std::int64_t frames, std::int64_t step) {
  // What still lies past its place came after a second loss, and stays kept back with the window since.
  leads_.moved(frames);
  if (auto* kept = std::get_if<KeptBack>(&phase_)) {
    kept->since -= step;
    for (auto& k : kept->sound) k.lead -= frames, k.stamp -= step;
  }
  return release_kept_back(leads_.least_lead());
}

void AudioTrack::follow_clock(std::uint64_t first_frame, std::int64_t stamp, std::int64_t came) {
  device_clock_.add(first_frame, stamp, came);
  const auto heard = device_clock_.time_of(first_frame);
  if (!heard) return follower_.set_ratio(device_clock_.ratio());
  // How far the track lies ahead of where the fitted clock puts this read's first frame.
  const double ahead = static_cast<double>(samples_) / track_rate() -
                       (*heard - static_cast<double>(start_time_)) / static_cast<double>(kTicks);
  follower_.set_ratio(device_clock::stretch(device_clock_.ratio(), ahead));
}

void AudioTrack::note_gap(std::uint64_t frames) {
  ++corrections_;
  log::debug(kTarget, "音訊有缺口，補靜音",
             {log::field("track", name_), log::field("gap_ms", frames * 1000 / track_rate()),
              log::field("held_back_ms", kept_back_frames() * 1000 / track_rate())});
}

Result<float> AudioTrack::encode_captured(bool mute, float gain, std::optional<Placement> at) {
  float pump_peak = 0.0f;
  if (mute) {
    std::fill(captured_.begin(), captured_.end(), 0.0f);
    gain = 0.0f;
  }
  if (captured_.empty()) return pump_peak;
  stereo_.clear();
  downmix_.apply(captured_, stereo_);
  nominal_.clear();
  converter_.process(stereo_, nominal_);
  converted_.clear();
  follower_.process(nominal_, converted_);
  // Sound captured after the recording's end belongs to no track.
  converted_.resize(std::min<std::uint64_t>(converted_.size(), room() * 2));
  if (converted_.empty()) return pump_peak;
  if (std::fabs(gain - 1.0f) > std::numeric_limits<float>::epsilon()) {
    for (float& s : converted_) s *= gain;
  }
  for (float s : converted_) {
    const float a = std::fabs(s);
    if (a > pump_peak) pump_peak = a;  // NaN never compares greater
  }
  peak_ = std::max(peak_, pump_peak);
  pcm_.clear();
  append_pcm16(converted_, pcm_);
  // A muted device's silence keeps its place in the mix but must not set the mix's pace.
  if (auto s = put(pcm_, gain == 0.0f ? mix::Sound::Filler : mix::Sound::Live, at); !s) return fail(s.error());
  return pump_peak;
}

// A device that delivers nothing: keep the track running behind real time, far enough behind that
// sound still on its way lands at its own place.
Status AudioTrack::keep_up_while_quiet() {
  const auto rate = static_cast<std::int64_t>(track_rate());
  const std::int64_t now = clock_->now_100ns();
  const std::int64_t lag = capture_->suspended() ? kIdleLag : kStallLag;
  const std::int64_t quiet_since = std::max(last_delivery_, static_cast<std::int64_t>(start_time_));
  if (now - quiet_since > lag) {
    // A stream gone quiet tells no more about the sound kept back: it goes on as it is, before the
    // silence.
    if (auto s = release_kept_back(); !s) return s;
    const std::uint64_t due = position_at(now - lag);
    if (due > samples_) {
      if (auto s = fill_silence(std::min<std::uint64_t>(static_cast<std::uint64_t>(rate / 2), due - samples_)); !s) {
        return s;
      }
    }
  }
  return {};
}

std::uint64_t AudioTrack::position_at(std::int64_t time) const {
  // The file's edit list starts each track past the encoder's delay, so position 0 plays at the
  // recording's first instant.
  return static_cast<std::uint64_t>(mul_div(std::max<std::int64_t>(time - static_cast<std::int64_t>(start_time_), 0),
                                            static_cast<std::int64_t>(track_rate()), kTicks));
}

void AudioTrack::begin_at(std::uint64_t start_time) { start_time_ = start_time; }

void AudioTrack::end_at(std::int64_t time) { end_ = position_at(time); }

std::uint64_t AudioTrack::room() const {
  if (!end_) return UINT64_MAX;
  return *end_ > samples_ ? *end_ - samples_ : 0;
}

std::int64_t AudioTrack::covered_until() const {
  return static_cast<std::int64_t>(start_time_) +
         mul_div(static_cast<std::int64_t>(samples_), kTicks, static_cast<std::int64_t>(track_rate()));
}

Status AudioTrack::finish(std::vector<aac::AacFrame>& out, std::optional<std::int64_t> ends_at) {
  capture_->stop();
  // Reads that lay past the position to the last were not a loss long enough to tell. Sound still
  // waiting for the estimate never found its place: the last pumps past the end would have placed it.
  if (auto s = release_kept_back(); !s) return s;
  if (std::holds_alternative<Settling>(phase_)) become(Placing{});
  tell_mix_what_waits();
  // A device that never delivered still leaves a track as long as the recording: a file holds no
  // audio track without samples. One that went quiet is carried to the stop.
  if (last_delivery_ == 0 || ends_at) {
    const std::uint64_t due = position_at(ends_at.value_or(clock_->now_100ns()));
    if (due > samples_) {
      if (auto s = fill_silence(due - samples_); !s) return s;
    }
  }
  if (auto s = encoder_.finish(out); !s) return s;
  log::info(kTarget, "音軌收尾完成",
            {log::field("track", name_), log::field("samples", samples_), log::field("silence", silence_),
             log::field("corrections", corrections_), log::field("peak_db", peak_db_text(peak_))});
  return {};
}

}  // namespace qor::audio::track
