#pragma once
// A tone with loud beeps on the player's own sample grid, and the reading of a recording of it: which
// audio track holds the system sound, where each beep begins, and the tone's pitch window by window.
// Shared by the tests that play into a sink and check what a recording made of it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qor-audio/device_test_env.hpp"

namespace qor::cli::sound_take {

inline constexpr int kRate = 48'000;

struct Tone {
  double hz = 440.0;
  double level = 0.25;   // of full scale
  int beep_every = 5 * kRate;  // player frames between beeps; the first comes after one such span
  int beep_frames = kRate / 50;
  double beep_hz = 1000.0;  // a beep at the tone's own frequency leaves its zero crossings where they are
  double beep_level = 0.9;
};

// `seconds` of `tone` as 16-bit stereo.
inline std::vector<std::int16_t> tone_with_beeps(int seconds, const Tone& tone) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds) * kRate * 2);
  for (std::size_t i = 0; i < out.size() / 2; ++i) {
    const bool beep = i % std::size_t(tone.beep_every) < std::size_t(tone.beep_frames) && i >= std::size_t(tone.beep_every);
    const double v = beep ? tone.beep_level * std::sin(2 * M_PI * tone.beep_hz * double(i) / kRate)
                          : tone.level * std::sin(2 * M_PI * tone.hz * double(i) / kRate);
    out[2 * i] = out[2 * i + 1] = static_cast<std::int16_t>(v * 32767);
  }
  return out;
}

// The index among the file's audio tracks of the system sound's; -1 when there is none.
inline int system_track(const std::filesystem::path& file) {
  const auto names = audio::testenv::run({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                          "stream_tags=handler_name", "-of", "csv=p=0", file.string()})
                         .second;
  int index = 0;
  for (std::size_t from = 0; from < names.size(); ++index) {
    const auto end = names.find('\n', from);
    if (names.substr(from, end - from).find("系統音效") != std::string::npos) return index;
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return -1;
}

// The first sample of each beep: louder than 0.6 of full scale, at least a second after the last.
inline std::vector<std::size_t> beep_onsets(const std::vector<std::int16_t>& pcm) {
  std::vector<std::size_t> onsets;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    if (std::abs(pcm[i]) > 19'660 && (onsets.empty() || i - onsets.back() > std::size_t(kRate))) onsets.push_back(i);
  }
  return onsets;
}

// The pitch of a steady tone over `pcm[from, to)` in cents off `hz`, from its rising zero crossings
// placed between samples; none where the span holds too few periods to be the tone (silence, a cut).
inline std::optional<double> cents_off(const std::vector<std::int16_t>& pcm, std::size_t from, std::size_t to, double hz) {
  std::optional<double> first, last;
  std::size_t crossings = 0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, pcm.size()); ++i) {
    const double a = pcm[i - 1], b = pcm[i];
    if (!(a < 0 && b >= 0)) continue;
    const double at = double(i - 1) + a / (a - b);
    if (!first) first = at;
    last = at;
    ++crossings;
  }
  const double expected = double(to - from) * hz / kRate;
  if (!first || double(crossings) < expected * 0.9 || crossings < 2) return std::nullopt;
  const double measured = double(crossings - 1) / (*last - *first) * kRate;
  return 1200.0 * std::log2(measured / hz);
}

// Whether a tone at `hz` (a whole number of periods in 10 ms) jumps in phase within `pcm[from, to)`, or
// holds a hole: sound cut out or put in, as a server that drops part of a block leaves it, or a block
// whose sound the server replaced with silence (PipeWire's, when its graph ran late, hands a record
// stream a quantum of silence in place of the sound, the phase after it going on). A bent pitch moves
// the phase by a hundred-thousandth of a period in 10 ms and leaves the tone's strength as it was; a
// splice moves the phase at once, and a hole of a millisecond takes a tenth of a block's strength.
inline bool spliced(const std::vector<std::int16_t>& pcm, std::size_t from, std::size_t to, double hz) {
  constexpr std::size_t kBlock = kRate / 100;
  std::optional<double> before;
  std::vector<double> strengths;
  for (std::size_t at = from; at + kBlock <= std::min(to, pcm.size()); at += kBlock) {
    double c = 0, s = 0;
    for (std::size_t i = at; i < at + kBlock; ++i) {
      const double w = 2 * M_PI * hz * double(i) / kRate;
      c += pcm[i] * std::cos(w);
      s += pcm[i] * std::sin(w);
    }
    const double phase = std::atan2(s, c);
    if (before && std::fabs(std::remainder(phase - *before, 2 * M_PI)) > 2 * M_PI * 0.05) return true;
    before = phase;
    strengths.push_back(std::hypot(c, s));
  }
  if (strengths.empty()) return false;
  // Against the window's usual block: a beep's blocks are stronger, never weaker.
  auto usual = strengths;
  std::nth_element(usual.begin(), usual.begin() + std::ptrdiff_t(usual.size() / 2), usual.end());
  const double median = usual[usual.size() / 2];
  return std::any_of(strengths.begin(), strengths.end(), [median](double s) { return s < 0.9 * median; });
}

}  // namespace qor::cli::sound_take
