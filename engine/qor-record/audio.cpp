#include "qor-record/audio.hpp"

namespace qor::record::audio {
// Placeholder until the device track lands.
core::Result<core::NamedThread> spawn_track(AudioTrackJob job) {
  return core::NamedThread::spawn(job.is_mic ? "qor-audio-mic" : "qor-audio-system",
                                  [job]() mutable { run_track(std::move(job)); });
}
void run_track(AudioTrackJob job) { job.sender.send(TrackFailed{job.slot, "not built"}); }
}  // namespace qor::record::audio
