#include "qor-record/audio.hpp"

#include <thread>
#include <vector>

#include "qor-audio/track.hpp"
#include "qor-core/log.hpp"

namespace qor::record::audio {

namespace {

constexpr std::string_view kTarget = "qor_record::audio";
namespace track = ::qor::audio::track;

TrackControl& control_of(AudioTrackJob& job) { return job.is_mic ? job.shared->mic_control : job.shared->system_control; }

void fail_track(AudioTrackJob& job, const core::EngineError& e) {
  auto& control = control_of(job);
  control.set_active(false);
  control.set_peak(0.0f);
  log::warn(kTarget, "音軌結束（錄製繼續）",
            {log::field("role", ::qor::audio::device::debug_text(job.role)), log::field("error", e.to_string())});
  {
    std::lock_guard lock(job.shared->status_mu);
    if (job.is_mic) job.shared->status.mic_state = MicState::Unavailable;
    else job.shared->status.system_active = false;
  }
  job.sender.send(TrackFailed{job.slot, e.to_string()});
}


}  // namespace

core::Status finish_track(track::AudioTrack& t, std::vector<::qor::audio::aac::AacFrame>& frames, WriterSender& sender,
                          std::uint64_t slot) {
  if (auto s = t.finish(frames); !s) return s;
  send_audio_frames(frames, sender, slot);
  return {};
}

core::Result<core::NamedThread> spawn_track(AudioTrackJob job) {
  auto name = job.is_mic ? "qor-audio-mic" : "qor-audio-system";
  return core::NamedThread::spawn(name, [job = std::move(job)]() mutable { run_track(std::move(job)); });
}

void run_track(AudioTrackJob job) {
  track::TrackConfig config;
  config.name = job.name;
  config.device_id = job.device_id;
  config.start_time = static_cast<std::uint64_t>(job.start_time);
  config.mixer = job.mixer;
  config.mixer_input = job.mixer_input;
  config.bitrate_kbps = job.bitrate_kbps;
  config.role = job.role;
  auto opened = track::AudioTrack::open(std::move(config));
  if (!opened) return fail_track(job, opened.error());
  auto& t = *opened;

  if (!job.sender.send(AudioReady{job.slot, t.asc(), t.name(), t.track_rate(), 2})) return;
  auto& control = control_of(job);
  control.set_active(true);
  {
    std::lock_guard lock(job.shared->status_mu);
    if (job.is_mic) job.shared->status.mic_state = control.muted() ? MicState::Muted : MicState::On;
    else job.shared->status.system_active = true;
  }

  std::vector<::qor::audio::aac::AacFrame> frames;
  while (!job.shared->stop_requested()) {
    auto peak = t.pump(control.muted(), control.gain(), frames);
    if (!peak) return fail_track(job, peak.error());
    control.set_peak(*peak);
    if (!send_audio_frames(frames, job.sender, job.slot)) {
      control.set_active(false);
      control.set_peak(0.0f);
      if (auto s = finish_track(t, frames, job.sender, job.slot); !s) return fail_track(job, s.error());
      return;
    }
    std::this_thread::sleep_for(t.poll_interval());
  }
  control.set_active(false);
  control.set_peak(0.0f);
  if (auto s = finish_track(t, frames, job.sender, job.slot); !s) return fail_track(job, s.error());
}

}  // namespace qor::record::audio
