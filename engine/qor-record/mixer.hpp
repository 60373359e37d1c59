#pragma once
// The mixed-track thread: drains the 48 kHz mix bus every 20 ms into its own AAC encoder, and after
// the stop until every device track has pushed its last sound.

#include <cstdint>
#include <string>
#include <vector>

#include "qor-audio/aac.hpp"
#include "qor-audio/mix.hpp"
#include "qor-record/messages.hpp"
#include "qor-record/shared.hpp"

namespace qor::record::mixer {

inline constexpr std::uint64_t kLiveAllowanceFrames = 28'800;  // 600 ms at 48 kHz

struct MixerJob {
  WriterSender sender;
  std::string track_name;
  ::qor::audio::mix::MixBus bus;
  std::uint64_t slot = 0;
  std::uint32_t bitrate_kbps = 160;
  SharedPtr shared;
};

struct MixState {
  std::vector<std::uint8_t> pcm;
  std::vector<::qor::audio::aac::AacFrame> frames;
  std::uint64_t samples = 0;  // bus position reached by the last drain
  float peak = 0.0f;
};

// Drains the bus until it has nothing to give; false when the writer is gone.
core::Result<bool> pump(const ::qor::audio::mix::MixBus& bus, std::uint64_t allowance, ::qor::audio::aac::AacEncoder& encoder,
                        MixState& state, WriterSender& sender, std::uint64_t slot);

// Logs, once, how much captured sound of each input came too late for the mix; nothing when none did.
void report_late_sound(const ::qor::audio::mix::MixBus& bus, const std::string& track);

// The thread body.
void run(MixerJob job);

}  // namespace qor::record::mixer
