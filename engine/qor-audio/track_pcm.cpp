// 16-bit PCM as a track encodes it, and its copy into the mix bus.
#include "qor-audio/track.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qor::audio::track {

using core::clock::mul_div;

void append_pcm16(std::span<const float> samples, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + samples.size() * 2);
  for (float s : samples) {
    std::int16_t v = 0;
    if (!std::isnan(s)) v = static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
}

std::string peak_db_text(float peak) {
  if (!(peak > 0.0f)) return "-inf";
  return fmt::format("{:.1f}", 20.0 * std::log10(static_cast<double>(peak)));
}

// --- MixerFeed ---------------------------------------------------------------------------------------

MixerFeed::MixerFeed(mix::MixBus bus, std::size_t input, std::uint32_t track_rate)
    : converter_(track_rate, mix::MIX_RATE), bus_(std::move(bus)), input_(input), track_rate_(track_rate) {}

void MixerFeed::push(std::uint64_t position, std::span<const std::uint8_t> pcm, mix::Sound sound) {
  floats_.clear();
  for (std::size_t i = 0; i + 2 <= pcm.size(); i += 2) {
    const auto v = static_cast<std::int16_t>(std::uint16_t{pcm[i]} | (std::uint16_t{pcm[i + 1]} << 8));
    floats_.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
  }
  const auto bus_frame = static_cast<std::uint64_t>(
      mul_div(static_cast<std::int64_t>(position), mix::MIX_RATE, static_cast<std::int64_t>(track_rate_)));
  if (converter_.mode() == convert::RateConverter::Mode::Passthrough) {
    bus_.push(input_, bus_frame, floats_, sound);
    return;
  }
  // A converted stream is laid end to end from its first push: positions after that would only
  // add rounding jitter between converter output and bus frames.
  if (!start_frame_) start_frame_ = bus_frame;
  converted_.clear();
  converter_.process(floats_, converted_);
  bus_.push(input_, *start_frame_ + emitted_, converted_, sound);
  emitted_ += converted_.size() / 2;
}

void MixerFeed::hold(std::optional<std::uint64_t> position) {
  if (!position) return bus_.hold(input_, std::nullopt);
  // A converted stream lies end to end from its first push, so what it holds back comes after it.
  const auto frame = start_frame_ ? *start_frame_ + emitted_
                                  : static_cast<std::uint64_t>(mul_div(static_cast<std::int64_t>(*position), mix::MIX_RATE,
                                                                       static_cast<std::int64_t>(track_rate_)));
  bus_.hold(input_, frame);
}

}  // namespace qor::audio::track
