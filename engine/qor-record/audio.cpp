#include "qor-record/audio.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "qor-audio/track.hpp"
#include "qor-core/log.hpp"

namespace qor::record::audio {

namespace {

constexpr std::string_view kTarget = "qor_record::audio";
// How long a stopping track waits for the sound captured before the stop.
constexpr std::chrono::milliseconds kTailWait{300};
// System sound that begins later than this after the start is told to the user: a player that keeps a
// long buffer (a sink rendering seconds ahead) sends a new stream nothing for that long.
constexpr std::chrono::milliseconds kLateSoundNotice{100};
namespace track = ::qor::audio::track;

TrackControl& control_of(AudioTrackJob& job) { return job.is_mic ? job.shared->mic_control : job.shared->system_control; }

void fail_track(AudioTrackJob& job, const core::EngineError& e) {
  // Left behind by the end (its device did not answer), the track is no longer part of a recording.
  if (job.shared->left_behind.load()) return;
  auto& control = control_of(job);
  control.set_active(false);
  control.clear_peak();
  log::warn(kTarget, "音軌結束（錄製繼續）",
            {log::field("role", ::qor::audio::device::debug_text(job.role)), log::field("error", e.to_string())});
  {
    std::lock_guard lock(job.shared->status_mu);
    if (job.is_mic) job.shared->status.mic_state = MicState::Unavailable;
    else job.shared->status.system_active = false;
  }
  job.sender.send(TrackFailed{job.slot, e.to_string()});
}


// Watches a track for its first sound: the silence put before it is how late it began.
class FirstSound {
 public:
  // After a pump; true once, when the track's first sound has been placed.
  bool placed(const track::AudioTrack& t) {
    if (seen_ || t.samples() <= t.silence()) return false;
    seen_ = true;
    late_ = std::chrono::milliseconds(t.silence() * 1000 / std::max<std::uint32_t>(t.track_rate(), 1));
    // Only that first sound has been encoded yet, so the track's peak is its own.
    silent_ = !(t.peak() > 0.0f);
    return true;
  }
  std::chrono::milliseconds late() const { return late_; }
  // Whether the first sound was digital silence: a sink with nothing to play. A late start then cost
  // nothing anyone could hear.
  bool silent() const { return silent_; }

 private:
  bool seen_ = false;
  bool silent_ = false;
  std::chrono::milliseconds late_{0};
};

void note_first_sound(AudioTrackJob& job, const FirstSound& first) {
  const auto late = first.late();
  log::debug(kTarget, "音軌的第一段聲音已就位",
             {log::field("role", ::qor::audio::device::debug_text(job.role)), log::field("late_ms", late.count()),
              log::field("silent", first.silent())});
  if (job.is_mic || first.silent() || late <= kLateSoundNotice) return;
  std::lock_guard lock(job.shared->status_mu);
  job.shared->status.system_sound_late = late;
}

}  // namespace

core::Status finish_track(track::AudioTrack& t, std::vector<::qor::audio::aac::AacFrame>& frames, WriterSender& sender,
                          std::uint64_t slot, std::optional<std::int64_t> ends_at) {
  if (auto s = t.finish(frames, ends_at); !s) return s;
  // Ahead of the last frames, so that they are cut to it while the file still holds them back.
  sender.send(TrackEnd{slot, t.recorded_samples()});
  send_audio_frames(frames, sender, slot);
  return {};
}

core::Result<core::NamedThread> spawn_track(AudioTrackJob job) {
  auto name = job.is_mic ? "qor-audio-mic" : "qor-audio-system";
  return core::NamedThread::spawn(name, [job = std::move(job)]() mutable { run_track(std::move(job)); });
}

void run_track(AudioTrackJob job) {
  // However the thread ends, the mix learns that this input has nothing more, after its last push.
  struct CloseMixInput {
    std::optional<::qor::audio::mix::MixBus> bus;
    std::size_t input;
    ~CloseMixInput() {
      if (bus) bus->close(input);
    }
  } close_mix_input{job.mixer, job.mixer_input};
  track::TrackConfig config;
  config.name = job.name;
  config.device_id = job.device_id;
  config.mixer = job.mixer;
  config.mixer_input = job.mixer_input;
  config.bitrate_kbps = job.bitrate_kbps;
  config.role = job.role;
  config.stop_instant = [shared = job.shared] { return shared->stopped_at(); };
  // The recording starts once its devices are open, and this one is once its stream is ready: the
  // stream keeps the sound from the start on while the encoder is made, so the start waits for no more.
  // A device that does not open is told too, so that the start does not wait for it.
  bool told = false;
  config.stream_ready = [&] {
    told = true;
    // The device's sound from the start on is coming: until the track's first pump says what it holds,
    // the mix must not run past it, however late a busy machine lets this thread run.
    if (job.mixer) job.mixer->hold(job.mixer_input, 0);
    job.shared->start_gate.arrive();
  };
  auto opened = track::AudioTrack::open(std::move(config), job.platform);
  if (!opened) {
    if (!told) job.shared->start_gate.arrive();
    return fail_track(job, opened.error());
  }
  auto& t = *opened;
  t.begin_at(static_cast<std::uint64_t>(job.shared->start_gate.wait_start()));

  if (!job.sender.send(AudioReady{job.slot, t.asc(), t.name(), t.track_rate(), 2, t.priming()})) return;
  auto& control = control_of(job);
  control.set_active(true);
  {
    std::lock_guard lock(job.shared->status_mu);
    auto& st = job.shared->status;
    if (job.is_mic) st.mic_state = control.muted() ? MicState::Muted : MicState::On;
    else st.system_active = true;
    if (job.shared->audio_only && st.state == RecordingState::Starting) st.state = RecordingState::Recording;
  }

  std::vector<::qor::audio::aac::AacFrame> frames;
  FirstSound first_sound;
  // Returns false when the writer is gone.
  const auto pump_once = [&]() -> core::Result<bool> {
    auto peak = t.pump(control.muted(), control.gain(), frames);
    if (!peak) return core::fail(peak.error());
    if (first_sound.placed(t)) note_first_sound(job, first_sound);
    control.raise_peak(*peak);
    return send_audio_frames(frames, job.sender, job.slot);
  };
  // A track that ends on an error still closes what it holds, so the file keeps its sound.
  const auto fail_after_finish = [&](const core::EngineError& e) {
    control.set_active(false);
    (void)finish_track(t, frames, job.sender, job.slot);
    fail_track(job, e);
  };
  while (!job.shared->stop_requested()) {
    auto more = pump_once();
    if (!more) return fail_after_finish(more.error());
    if (!*more) {
      control.set_active(false);
      control.clear_peak();
      if (auto s = finish_track(t, frames, job.sender, job.slot); !s) return fail_track(job, s.error());
      return;
    }
    t.wait_for_sound();
  }
  // The sound of the last moments before the stop is still on its way through the server; wait for
  // it, briefly, so the track ends with the recording.
  const std::int64_t stopped_at = job.shared->stop_time();
  t.end_at(stopped_at);
  const auto give_up = std::chrono::steady_clock::now() + kTailWait;
  while (!t.at_end() && std::chrono::steady_clock::now() < give_up) {
    t.wait_for_sound();
    auto more = pump_once();
    if (!more) return fail_after_finish(more.error());
    if (!*more) break;
  }
  control.set_active(false);
  control.clear_peak();
  if (auto s = finish_track(t, frames, job.sender, job.slot, stopped_at); !s) return fail_track(job, s.error());
}

}  // namespace qor::record::audio
