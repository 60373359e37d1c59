/*
 * Turns the analysis of a recording's tracks into the report the user reads. The command has the
 * file decoded first, and only on success is the text built as one string and printed, so a failed
 * analysis leaves no partial report. Building the text needs no file, which lets it run on
 * hand-made reports.
 */
#include "qor-cli/levels.hpp"

#include <fmt/format.h>

#include <cmath>

#include "qor-cli/commands.hpp"
#include "qor-cli/recording_common.hpp"

namespace qor::cli {

float envelope_similarity(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Also keeps empty input away from the divisions by n below.
  if (n < 8) return 0.0f;
  float sum_a = 0;
  float sum_b = 0;
  for (std::size_t k = 0; k < n; ++k) {
    sum_a += a[k];
    sum_b += b[k];
  }
  const float mean_a = sum_a / static_cast<float>(n);
  const float mean_b = sum_b / static_cast<float>(n);
  double ab = 0;
  double aa = 0;
  double bb = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = a[k] - mean_a;
    const double y = b[k] - mean_b;
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  // An envelope that equals its mean throughout has a sum of squares of 0, and the division would
  // be 0/0.
  if (aa <= 0 || bb <= 0) return 0.0f;
  return static_cast<float>(ab / (std::sqrt(aa) * std::sqrt(bb)));
}

std::string decibel_text(float linear) {
  // Written as a negated comparison so that NaN also ends up here. Above 0, for example, 0.5 gives
  // -6.0 and 0.25 gives -12.0.
  if (!(linear > 0.0f)) return "-inf";
  return fmt::format("{:.1f}", 20.0f * std::log10(linear));
}

namespace {
std::string damaged_end_note(const audio::levels::LevelsReport& report) {
  if (!report.damaged_end) return {};
  return "\n檔案的結尾是壞的（錄製沒有正常收尾）—— 上面只算了完整的分段。\n";
}
}  // namespace

std::string levels_text(std::string_view path, const audio::levels::LevelsReport& report) {
  std::string out = fmt::format("{}\n\n", path);
  for (const auto& v : report.video) {
    out += fmt::format("視訊（串流 {}）：{} {}x{}、解出 {} 格\n", v.stream, v.codec, v.width, v.height, v.frames);
    if (v.frames == 0) out += "  一格都解不出來 —— 這個檔案播放器也打不開。\n";
  }
  // Leaves before the per-track parts, but still reports a damaged end.
  if (report.audio.empty()) return out + "這個檔案裡沒有音軌。\n" + damaged_end_note(report);
  if (!report.video.empty()) out += "\n";
  for (const auto& t : report.audio) {
    // Tracks count from 0 in the report and from 1 on screen; stream numbers are shown unchanged.
    out += fmt::format("音軌 {}（串流 {}）：{} Hz、{} 聲道、{:.1f} 秒{}\n", t.track + 1, t.stream, t.sample_rate,
                       t.channels, t.duration_seconds, t.track == 0 ? "  ← 播放器預設播這條" : "");
    out += fmt::format("  峰值 {:>7} dB   均方根 {:>7} dB   數位零 {:.0f}%\n", decibel_text(t.peak),
                       decibel_text(t.rms), t.zero_fraction * 100.0f);
  }
  if (report.audio.size() >= 2) {
    out += "\n軌與軌的相似度（1.00 = 同一個聲音）\n";
    for (std::size_t i = 0; i < report.audio.size(); ++i) {
      // Starting at i + 1 compares each pair once: three tracks give 1-2, 1-3 and 2-3.
      for (std::size_t j = i + 1; j < report.audio.size(); ++j) {
        const auto& a = report.audio[i];
        const auto& b = report.audio[j];
        out += fmt::format("  音軌 {} ↔ 音軌 {}：{:.2f}\n", a.track + 1, b.track + 1,
                           envelope_similarity(a.envelope, b.envelope));
      }
    }
  }
  for (const auto& t : report.audio) {
    // A track without decoded samples holds no sound at all, which is not the same as silence.
    if (t.peak <= 0.0f && t.samples > 0) {
      out += fmt::format("\n音軌 {} 整條都是數位零 —— 錄的時候那一軌是靜音的。\n", t.track + 1);
      // Only the first silent track is named.
      break;
    }
  }
  return out + damaged_end_note(report);
}

Outcome levels_command(const LevelsArgs& args) {
  auto report = audio::levels::analyze_file(args.file);
  if (!report) return std::unexpected(CliError::context("解碼失敗", report.error()));
  print(levels_text(path_text(args.file), *report));
  return {};
}

}  // namespace qor::cli
