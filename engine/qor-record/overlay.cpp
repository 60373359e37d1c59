/*
 * Loads the watermark, opens the webcam and draws the mouse-effect sprites into textures on one
 * render device, and works out where the first two sit on the canvas. Control starts in prepare:
 * each layer's helper gets its picture first, because the size functions need the real dimensions,
 * and the resulting size then goes to place for the rectangle. Sizes and margins are computed in
 * float and rounded with saturation, so NaN or huge settings still end as integers. A watermark or
 * webcam that fails adds an entry to left_out and yields no layer, and the set-up goes on.
 */
#include "qor-record/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qor-core/log.hpp"
#include "qor-shot/image_codec.hpp"

namespace qor::record::overlay {

namespace {

constexpr std::string_view kTarget = "qor_record::overlay";

using effects::round_saturating;
using effects::saturate_i32;

// Height that keeps an aspect ratio for the given width, at least 2.
std::uint32_t keep_aspect(std::uint32_t width, std::uint32_t src_w, std::uint32_t src_h) {
  // Computed in float, so the product for a very tall image cannot wrap as it would in 32-bit
  // integers; 480 * 576 / 640 gives 432.
  const float h = static_cast<float>(src_h) * static_cast<float>(width) / static_cast<float>(src_w);
  return std::max<std::uint32_t>(round_saturating<std::uint32_t>(h), 2);
}

// Rust-style clamp: NaN stays NaN.
float clamp_keep_nan(float v, float lo, float hi) { return std::isnan(v) ? v : std::clamp(v, lo, hi); }

}  // namespace

core::Size webcam_size(std::uint32_t canvas_width, float size_percent, std::uint32_t pic_w, std::uint32_t pic_h) {
  const float p = clamp_keep_nan(size_percent, 1.0f, 100.0f);
  // A NaN percentage gets through the clamp and rounds to 0, which the floor turns into 2. An
  // ordinary 30 % of 1920 gives 576.
  const std::uint32_t w =
      std::max<std::uint32_t>(round_saturating<std::uint32_t>(static_cast<float>(canvas_width) * p / 100.0f), 2);
  return {w, keep_aspect(w, pic_w, pic_h)};
}

core::Size watermark_size(std::uint32_t canvas_w, std::uint32_t canvas_h, const core::WatermarkSize& rule,
                          std::uint32_t img_w, std::uint32_t img_h) {
  if (const auto* pct = std::get_if<core::WatermarkSizePercent>(&rule)) {
    const float p = clamp_keep_nan(pct->percent, 1.0f, 100.0f);
    const std::uint32_t w =
        std::max<std::uint32_t>(round_saturating<std::uint32_t>(static_cast<float>(canvas_w) * p / 100.0f), 2);
    return {w, keep_aspect(w, img_w, img_h)};
  }
  // The original size is only ever reduced: an image that fits returns here, since the factor
  // below would enlarge it.
  if (img_w <= canvas_w && img_h <= canvas_h) return {img_w, img_h};
  // The tighter side decides, so that both fit: 4000 × 1000 on 1920 × 1080 takes min(0.48, 1.08)
  // and becomes 1920 × 480.
  const float f = std::min(static_cast<float>(canvas_w) / static_cast<float>(img_w),
                           static_cast<float>(canvas_h) / static_cast<float>(img_h));
  // An extreme ratio would round the short side to 0: 100000 × 1 scaled by 0.0192 keeps a height
  // of 1.
  return {std::max<std::uint32_t>(round_saturating<std::uint32_t>(static_cast<float>(img_w) * f), 1),
          std::max<std::uint32_t>(round_saturating<std::uint32_t>(static_cast<float>(img_h) * f), 1)};
}

core::Rect place(const core::Placement& placement, std::uint32_t canvas_w, std::uint32_t canvas_h, core::Size layer) {
  float fx = placement.margin_x;
  float fy = placement.margin_y;
  // Percent margins go by their own axis: 2 % on 1920 × 1080 is 38 across and 22 down after
  // rounding.
  if (placement.unit == core::MarginUnit::Percent) {
    fx = fx * static_cast<float>(canvas_w) / 100.0f;
    fy = fy * static_cast<float>(canvas_h) / 100.0f;
  }
  // Margins saturate to 32 bits but are held in 64, so that subtracting them from the free space
  // cannot overflow.
  const std::int64_t mx = round_saturating<std::int32_t>(fx);
  const std::int64_t my = round_saturating<std::int32_t>(fy);
  // Negative when the layer is wider than the canvas; widened first because an unsigned 32-bit
  // subtraction would wrap.
  const std::int64_t free_x = std::int64_t{canvas_w} - layer.width;
  const std::int64_t free_y = std::int64_t{canvas_h} - layer.height;

  std::int64_t x = 0;
  switch (core::anchor_column(placement.anchor)) {
    case core::AnchorColumn::Left: x = mx; break;
    case core::AnchorColumn::Right: x = free_x - mx; break;
    // Centering ignores this axis's margin. An odd remainder truncates: 1819 / 2 puts a 101-wide
    // layer at 909.
    case core::AnchorColumn::Center: x = free_x / 2; break;
  }
  std::int64_t y = 0;
  switch (core::anchor_row(placement.anchor)) {
    case core::AnchorRow::Top: y = my; break;
    case core::AnchorRow::Middle: y = free_y / 2; break;
    case core::AnchorRow::Bottom: y = free_y - my; break;
  }
  // std::clamp needs a low bound no higher than its high one, so an axis with negative free space
  // is skipped.
  if (free_x >= 0) x = std::clamp<std::int64_t>(x, 0, free_x);
  if (free_y >= 0) y = std::clamp<std::int64_t>(y, 0, free_y);
  return {saturate_i32(x), saturate_i32(y), layer.width, layer.height};
}

std::size_t Overlays::sprite_count() const {
  return static_cast<std::size_t>(
      std::count_if(sprites.begin(), sprites.end(), [](const auto& s) { return s.has_value(); }));
}

namespace {

std::optional<WatermarkLayer> prepare_watermark(const capture::surface::RenderDevice& device, core::Size canvas,
                                                const core::WatermarkConfig& cfg, std::vector<LeftOutOverlay>& left_out) {
  // Puts a failure in both the log and left_out; the empty optional it returns becomes the
  // helper's own result.
  auto warn = [&](const core::EngineError& e) {
    log::warn(kTarget, "浮水印載入失敗，這次錄影不加浮水印",
              {log::field("path", cfg.path.string()), log::field("error", e.to_string())});
    left_out.push_back({LeftOutOverlay::Layer::Watermark, cfg.path, e});
    return std::nullopt;
  };
  auto image = shot::image_codec::decode_image(cfg.path);
  if (!image) return warn(image.error());
  auto texture = capture::surface::create_bgra_texture(device, image->width, image->height, image->pixels);
  if (!texture) return warn(texture.error());
  const core::Size size = watermark_size(canvas.width, canvas.height, cfg.size, image->width, image->height);
  // A NaN opacity makes the watermark fully transparent, while 2.0 becomes 1.
  const float opacity = std::isnan(cfg.opacity) ? 0.0f : std::clamp(cfg.opacity, 0.0f, 1.0f);
  return WatermarkLayer{std::move(*texture), place(cfg.placement, canvas.width, canvas.height, size), opacity};
}

std::optional<WebcamLayer> prepare_webcam(const capture::surface::RenderDevice& device, core::Size canvas,
                                          const core::CameraConfig& cfg, const Environment& env,
                                          std::vector<LeftOutOverlay>& left_out) {
  auto warn = [&](const core::EngineError& e) {
    log::warn(kTarget, "網路攝影機開不起來，這次錄影不疊攝影機", {log::field("error", e.to_string())});
    left_out.push_back({LeftOutOverlay::Layer::Webcam, {}, e});
    return std::nullopt;
  };
  // Opened before any sizing, since the layer's aspect ratio comes from the camera's own picture
  // size.
  auto camera = capture::camera::Camera::open(cfg.device, env.camera_platform());
  if (!camera) return warn(camera.error());
  auto texture = capture::surface::create_dynamic_bgra_texture(device, camera->width(), camera->height());
  if (!texture) return warn(texture.error());  // dropping the camera stops its reader
  // The floor here is 5 %, above the 1 % that webcam_size applies: a setting of 2 gives 96 pixels
  // on a 1920 canvas.
  const float percent = clamp_keep_nan(cfg.size_percent, 5.0f, 100.0f);
  const core::Size size = webcam_size(canvas.width, percent, camera->width(), camera->height());
  const core::Rect rect = place(cfg.placement, canvas.width, canvas.height, size);
  return WebcamLayer{std::move(*camera), std::move(*texture), rect, false};
}

}  // namespace

Overlays prepare(const capture::surface::DevicePtr& device, core::Size canvas, const OverlaySettings& settings,
                 const Environment& env) {
  Overlays o;
  o.device = device;
  o.canvas = canvas;
  o.clock = env.clock;
  // Watermark before webcam: left_out lists failures in this order, and the set-up test indexes it
  // that way.
  if (settings.watermark) o.watermark = prepare_watermark(*device, canvas, *settings.watermark, o.left_out);
  if (settings.camera) o.webcam = prepare_webcam(*device, canvas, *settings.camera, env, o.left_out);

  if (settings.click_left || settings.click_right || settings.highlight) {
    o.effects.emplace(settings.click_left, settings.click_right, settings.highlight);
    // The slots are fixed: 0 is the left ring, 1 the right ring, 2 the highlight. An unset one
    // stays empty and is skipped below.
    std::array<std::optional<std::vector<std::uint8_t>>, effects::kSpriteCount> drawn;
    if (settings.click_left) drawn[0] = effects::draw_ring(*settings.click_left);
    if (settings.click_right) drawn[1] = effects::draw_ring(*settings.click_right);
    if (settings.highlight) drawn[2] = effects::draw_highlight(*settings.highlight);
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      if (!drawn[i]) continue;
      auto t = capture::surface::create_bgra_texture(*device, effects::kSpriteSide, effects::kSpriteSide, *drawn[i]);
      if (t) {
        o.sprites[i] = std::move(*t);
      } else {
        // The effects stay on without this sprite; its slot stays empty and sprite_count leaves it
        // out.
        log::warn(kTarget, "滑鼠效果圖樣建立失敗",
                  {log::field("index", i), log::field("error", t.error().to_string())});
      }
    }
    // Asked for only when an effect is configured; an empty function leaves the pointer null.
    if (env.open_pointer) o.pointer = env.open_pointer();
  }

  // The tests match this message with its fields in this order.
  log::info(kTarget, "疊加層準備完成",
            {log::field("watermark", o.watermark.has_value()), log::field("camera", o.webcam.has_value()),
             log::field("effects", o.effects.has_value()), log::field("sprites", o.sprite_count())});
  return o;
}

}  // namespace qor::record::overlay
