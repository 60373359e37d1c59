/*
 * Measures how loud an audio device is by polling a capture, and turns the numbers into level
 * lines and a closing verdict. Each chunk read goes into MeterTotals, which keeps a short window
 * and running totals side by side. Taking a line formats the window and resets it, while the
 * totals last until the summary. The command resolves the default device and opens it before
 * measuring, so the loop itself depends only on the stream interface and an output callback.
 */
#include "qor-cli/meter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "qor-audio/device.hpp"
#include "qor-audio/levels.hpp"
#include "qor-cli/commands.hpp"
#include "qor-cli/recording_common.hpp"

namespace qor::cli {

namespace {
constexpr std::chrono::milliseconds kLineInterval{250};
constexpr int kBarCells = 24;
}  // namespace

std::string meter_bar(float peak) {
  int filled = 0;
  // The logarithm is taken only of a positive peak; zero and below keep an empty bar. For 0.5,
  // about -6.02 dB gives 53.98 / 60 = 0.90 of the scale, and 0.90 * 24 = 21.6 rounds to 22 cells.
  // The clamp keeps both string lengths from going negative.
  if (peak > 0.0f) {
    const float position = std::clamp((20.0f * std::log10(peak) + 60.0f) / 60.0f, 0.0f, 1.0f);
    filled = static_cast<int>(std::round(position * static_cast<float>(kBarCells)));
  }
  return fmt::format("[{}{}]", std::string(static_cast<std::size_t>(filled), '#'),
                     std::string(static_cast<std::size_t>(kBarCells - filled), '-'));
}

std::string meter_level(float linear) {
  // Written as a negation so that NaN, for which every comparison is false, also takes this
  // branch.
  if (!(linear > 0.0f)) return "-inf dB";
  return fmt::format("{:.1f} dB", 20.0f * std::log10(linear));
}

void MeterTotals::add(std::span<const float> samples, std::uint64_t frames) {
  bool all_zero = true;
  for (const float x : samples) {
    // Tested before the NaN skip: NaN differs from zero, so a read holding one is not counted as
    // silent.
    if (x != 0.0f) all_zero = false;
    if (std::isnan(x)) continue;
    window_peak = std::max(window_peak, std::abs(x));
    window_sum_squares += static_cast<double>(x) * static_cast<double>(x);
  }
  if (all_zero) zero_frames += frames;
  window_frames += frames;
  total_frames += frames;
  // Taken on every read, so a peak that arrives after the last level line still reaches the
  // summary.
  overall_peak = std::max(overall_peak, window_peak);
}

std::string MeterTotals::take_line(std::uint16_t channels) {
  // At least one frame is assumed, so an empty window gives 0 / 1 and not 0 / 0.
  const double samples = static_cast<double>(channels) * static_cast<double>(std::max<std::uint64_t>(window_frames, 1));
  const double mean = channels == 0 ? 0.0 : std::sqrt(window_sum_squares / samples);
  std::string line = fmt::format("  {}  峰值 {:>7}  均值 {:>7}\n", meter_bar(window_peak), meter_level(window_peak),
                                 meter_level(static_cast<float>(mean)));
  window_peak = 0;
  window_sum_squares = 0;
  window_frames = 0;
  return line;
}

std::string MeterTotals::summary() const {
  std::string out = fmt::format("\n最大峰值：{}\n", meter_level(overall_peak));
  if (total_frames == 0) {
    out += "裝置一個封包都沒送 —— 它可能被停用了，或者被 PulseAudio 暫停了。\n";
  } else if (overall_peak == 0.0f) {
    out += "整段都是數位零。裝置有在送資料，但送的是靜音 —— \n"
           "             看一下桌面的音效設定（或 pavucontrol）裡這支裝置的輸入音量，以及它有沒有被靜音。\n";
  } else if (overall_peak < 0.003f) {
    out += "有訊號但非常小（約 -50 dB 以下）。輸入音量可能被調得很低。\n";
  } else {
    out += "這支裝置有聲音進來。\n";
  }
  // The multiplication comes first because integer division would otherwise give 0; 2 silent
  // frames of 3 print as 66.
  if (zero_frames > 0 && zero_frames < total_frames) {
    out += fmt::format("其中 {}% 的取樣是數位零。\n", zero_frames * 100 / total_frames);
  }
  return out;
}

void run_meter(audio::pulse_capture::CaptureStream& capture, std::uint64_t seconds,
               const std::function<void(std::string_view)>& out) {
  using clock = std::chrono::steady_clock;
  const auto deadline = deadline_after(seconds);
  auto next_line = clock::now() + kLineInterval;
  MeterTotals totals;
  std::vector<float> buffer;
  while (clock::now() < deadline) {
    buffer.clear();
    auto read = capture.read(buffer);
    if (!read) {
      out(fmt::format("讀取失敗：{}\n", read.error().to_string()));
      break;
    }
    // A successful read may carry no chunk; the window then stays as it was.
    if (*read) totals.add(buffer, (*read)->frames);
    if (clock::now() >= next_line) {
      out(totals.take_line(capture.channels()));
      // Advancing from the planned time, not from now, keeps sleep overshoot from adding up; a
      // late loop catches up one line per pass.
      next_line += kLineInterval;
    }
    std::this_thread::sleep_for(capture.poll_interval());
  }
  capture.stop();
  out(totals.summary());
}

Outcome meter_command(const MeterArgs& args) {
  using audio::device::AudioRole;
  const AudioRole role = args.loopback ? AudioRole::System : AudioRole::Mic;
  auto device = audio::device::default_device(role);
  if (!device) return std::unexpected(CliError::context("找不到預設裝置", device.error()));
  print(fmt::format("裝置：{}\n", device->name));

  // An unreadable volume is only reported, and measuring goes on.
  if (auto volume = audio::levels::endpoint_volume(device->id, role)) {
    print(fmt::format("系統音量：{:.0f}%{}\n", volume->scalar * 100.0f, volume->muted ? "（已靜音）" : ""));
  } else {
    print(fmt::format("讀不到系統音量：{}\n", volume.error().to_string()));
  }

  auto capture = audio::pulse_capture::PulseCapture::open(device->id, args.loopback);
  if (!capture) return std::unexpected(CliError::context("開啟裝置失敗", capture.error()));
  print(fmt::format("格式：{} Hz、{} 聲道、{}\n", capture->sample_rate(), capture->channels(), capture->format()));
  print(fmt::format("量 {} 秒，對著麥克風說話看數字會不會動：\n\n", args.seconds));
  run_meter(*capture, args.seconds, print);
  return {};
}

}  // namespace qor::cli
