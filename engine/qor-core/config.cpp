/*
 * Turns codec and rate-control values into display text and checks a recording request. The checks
 * run one after another and return at the first failure as a BadConfig error, so their order
 * decides which message a request with several faults gets.
 */
#include "qor-core/config.hpp"

#include <fmt/format.h>

#include <cmath>

namespace qor::core {

std::string_view codec_display(Codec c) {
  switch (c) {
    case Codec::H264: return "H.264";
    case Codec::Hevc: return "HEVC";
    case Codec::Av1: return "AV1";
  }
  // Reached only by a value outside the three enumerators.
  return "?";
}

std::string debug_string(const RateControl& rc) {
  if (const auto* c = std::get_if<RateCqp>(&rc)) return fmt::format("Cqp {{ qp: {} }}", c->qp);
  if (const auto* v = std::get_if<RateVbr>(&rc))
    return fmt::format("Vbr {{ target_kbps: {}, max_kbps: {} }}", v->target_kbps, v->max_kbps);
  // With the other two alternatives ruled out, std::get finds RateCbr.
  return fmt::format("Cbr {{ kbps: {} }}", std::get<RateCbr>(rc).kbps);
}

Status RecordConfig::validate() const {
  const auto& v = video_config;
  auto bad = [](std::string text) { return fail(EngineError::bad_config(std::move(text))); };

  if (v.width == 0 || v.height == 0) return bad("畫布尺寸不能為零");
  if (v.width % 2 != 0 || v.height % 2 != 0)
    return bad(fmt::format("畫布 {} 必須是偶數：NV12 色度平面為 2x2 子取樣，硬體編碼器會拒絕奇數尺寸",
                           Size{v.width, v.height}));
  if (v.fps_num == 0 || v.fps_den == 0) return bad("畫格率的分子與分母都不能為零");
  // Divided as doubles so fractions count: 961/2 gives 480.5 and is refused, where integer
  // division would give 480 and pass.
  const double fps = static_cast<double>(v.fps_num) / static_cast<double>(v.fps_den);
  if (fps > 480.0) return bad(fmt::format("畫格率 {:.2f} 過高", fps));
  // A NaN interval would never trigger a keyframe; it is rejected like zero.
  if (!(v.keyframe_interval_s > 0.0f)) return bad("關鍵格間隔必須大於零");
  if (const auto* cqp = std::get_if<RateCqp>(&v.rate_control); cqp && cqp->qp > 51)
    return bad(fmt::format("QP {} 超出範圍 0-51", cqp->qp));
  if (const auto* vbr = std::get_if<RateVbr>(&v.rate_control); vbr && vbr->max_kbps < vbr->target_kbps)
    return bad("VBR 的上限位元率不得低於目標位元率");
  if (v.crop && (v.crop->width == 0 || v.crop->height == 0)) return bad("裁切區域不能為零面積");
  if (segment_millis == 0) return bad("分段長度不能為零");
  // Either source alone turns the audio checks on; with both off, zeros in these fields are
  // accepted.
  if (capture_system || capture_mic) {
    if (audio_sample_rate == 0 || audio_channels == 0) return bad("音訊取樣率與聲道數不能為零");
    if (audio_bitrate_kbps == 0) return bad("音訊位元率不能為零");
  }
  if (output_path.empty()) return bad("未指定輸出檔案");
  return {};
}

}  // namespace qor::core
