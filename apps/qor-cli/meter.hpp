#pragma once
// The meter command's measuring: level lines every 250 ms and a verdict on what the device delivered.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "qor-audio/pulse_capture.hpp"

namespace qor::cli {

// 24 cells from -60 dB (empty) to 0 dB (full), 2.5 dB a cell: "[################--------]".
std::string meter_bar(float peak);

// "-inf dB" for 0 and below, else the level in dB with one decimal.
std::string meter_level(float linear);

// What the meter counts: a window for the next level line and totals for the summary.
struct MeterTotals {
  float window_peak = 0;
  double window_sum_squares = 0;
  std::uint64_t window_frames = 0;
  std::uint64_t zero_frames = 0;  // frames of reads that were all exactly zero
  std::uint64_t total_frames = 0;
  float overall_peak = 0;

  // One read: `frames` frames whose interleaved samples are `samples`.
  void add(std::span<const float> samples, std::uint64_t frames);
  // The level line of the window so far; the window starts anew.
  std::string take_line(std::uint16_t channels);
  // The highest peak, the verdict and, when only part of the reads were silent, their share.
  std::string summary() const;
};

// Reads `capture` for `seconds`, writing a level line every 250 ms and then the summary to `out`; stops
// the capture at the end.
void run_meter(audio::pulse_capture::CaptureStream& capture, std::uint64_t seconds,
               const std::function<void(std::string_view)>& out);

}  // namespace qor::cli
