#pragma once
// The device track threads: one per captured endpoint (system sound, microphone).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qor-audio/device.hpp"
#include "qor-audio/mix.hpp"
#include "qor-audio/track.hpp"
#include "qor-core/thread.hpp"
#include "qor-record/messages.hpp"
#include "qor-record/shared.hpp"

namespace qor::record::audio {

struct AudioTrackJob {
  WriterSender sender;
  std::uint64_t slot = 0;
  std::string name;
  std::optional<std::string> device_id;
  std::optional<qor::audio::mix::MixBus> mixer;
  std::size_t mixer_input = 0;
  std::uint32_t bitrate_kbps = 160;
  qor::audio::device::AudioRole role = qor::audio::device::AudioRole::System;
  bool is_mic = false;
  SharedPtr shared;
  ::qor::audio::track::TrackPlatform platform = ::qor::audio::track::system_platform();
};

// Starts "qor-audio-mic" or "qor-audio-system" running `run_track`.
core::Result<core::NamedThread> spawn_track(AudioTrackJob job);

// The thread body.
void run_track(AudioTrackJob job);

// Finishes the track and sends how much sound it holds, then its last frames; a failed send only drops
// the rest.
core::Status finish_track(::qor::audio::track::AudioTrack& track, std::vector<::qor::audio::aac::AacFrame>& frames,
                          WriterSender& sender, std::uint64_t slot, std::optional<std::int64_t> ends_at = std::nullopt);

}  // namespace qor::record::audio
