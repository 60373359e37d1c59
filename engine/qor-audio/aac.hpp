#pragma once
// AAC-LC encoding of 16-bit PCM through libavcodec's native `aac` encoder: raw access units stamped
// with positions counted here, 1024 samples per frame from the first chunk's position.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qor-core/errors.hpp"

namespace qor::audio::aac {

inline constexpr std::uint64_t kFrameSamples = 1024;

// One encoded access unit (no ADTS header).
struct AacFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t pts = 0;  // samples at the encoder's rate
  std::uint64_t duration = kFrameSamples;
};

// One selectable output format of the encoder.
struct AacTypeCandidate {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t bytes_per_sec = 0;
  bool operator==(const AacTypeCandidate&) const = default;
};

// The output formats offered, in order: {48000, 44100} × {2, 1 channels} × {24000, 20000, 16000,
// 12000 bytes/s}.
std::span<const AacTypeCandidate> output_types();

// Index of the candidate closest to the request: channel match first, then rate match, then the
// nearest bytes per second to `bitrate_kbps` (0 counts as 1); the earlier one wins a tie.
// `candidates` must not be empty.
std::size_t choose_output_type(std::span<const AacTypeCandidate> candidates, std::uint32_t sample_rate,
                               std::uint16_t channels, std::uint32_t bitrate_kbps);

class AacEncoder {
 public:
  // Opens the encoder on the output type closest to the request (a WARN line when rate or channels
  // differ); the input PCM must then have the chosen `sample_rate()` and `channels()`.
  static core::Result<AacEncoder> create(std::uint32_t sample_rate, std::uint16_t channels,
                                         std::uint32_t bitrate_kbps);

  AacEncoder(AacEncoder&&) noexcept;
  AacEncoder& operator=(AacEncoder&&) noexcept;
  ~AacEncoder();

  // Feeds interleaved signed 16-bit little-endian PCM whose first frame is at sample position `pts`
  // (only the first non-empty chunk's position counts); appends finished frames to `pending()`.
  core::Status encode(std::span<const std::uint8_t> pcm, std::uint64_t pts);
  // Collects whatever the encoder has ready into `pending()`; returns how many outputs it took.
  core::Result<std::size_t> drain_output();
  // Flushes the encoder and moves every pending frame to `out`; later calls do nothing.
  core::Status finish(std::vector<AacFrame>& out);

  std::uint32_t sample_rate() const;
  // Samples of delay the encoder puts before the sound (decoders hand them out first).
  std::uint32_t priming() const;
  std::uint16_t channels() const;
  // The AudioSpecificConfig of the stream, for the track's sample description.
  const std::vector<std::uint8_t>& asc() const;
  // Frames produced and not yet taken; the owner moves them out after each call.
  std::vector<AacFrame>& pending();

 private:
  struct Impl;
  explicit AacEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::audio::aac
