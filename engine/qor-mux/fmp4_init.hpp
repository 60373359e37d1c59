#pragma once
// The initialisation segment of a fragmented MP4 recording (ftyp + moov) and the tracks it announces.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor-core/config.hpp"
#include "qor-core/errors.hpp"

namespace qor::mux::fmp4 {

using Bytes = std::vector<std::uint8_t>;

struct VideoTrack {
  Bytes parameter_sets;  // Annex B sequence header: SPS and PPS, with VPS for HEVC
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  core::Codec codec = core::Codec::H264;
};

struct AudioTrack {
  Bytes asc;  // AudioSpecificConfig
  std::string name;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  // Encoder delay at the head of the track's media, in samples: the file's edit list skips it, so
  // the first sample a player hands out is the recording's first instant.
  std::uint32_t priming = 0;
};

struct TrackInfo {
  using Video = VideoTrack;
  using Audio = AudioTrack;
  std::variant<Video, Audio> kind;

  bool is_video() const { return std::holds_alternative<Video>(kind); }
};

// Timescale of the video track: 100-ns units, those of the recording clock.
inline constexpr std::uint32_t kVideoTimescale = 10'000'000;

// Track i gets track_ID i + 1.
core::Result<Bytes> build_init_segment(std::span<const TrackInfo> tracks, bool audio_only);

}  // namespace qor::mux::fmp4
