/*
 * Builds the list of textured rectangles drawn over one picture, back to front. The pointer is
 * read first, because the effects must be updated from it before their highlight and ripples
 * become layers. Webcam and effect state lives in the Overlays passed in and carries over between
 * calls. Where positions arrive with the pictures, ReportedPointer holds the latest one for that
 * read.
 */
#include "qor-record/video_layers.hpp"

#include "qor-core/log.hpp"
#include "qor-core/thread.hpp"

namespace qor::record::video {

namespace {
constexpr std::string_view kOverlayTarget = "qor_record::overlay";
}  // namespace

using capture::compositor::OverlayLayer;
using capture::compositor::Point;
using effects::saturate_i32;

void ReportedPointer::set(const std::optional<capture::source::CursorState>& cursor) {
  if (!cursor) return;
  // A hidden cursor leaves this empty, so the next read gives no position and no highlight is
  // drawn.
  at_.reset();
  if (cursor->visible) {
    // The hot spot is added in 64 bits so the sum cannot overflow before it is clamped: x 8 with
    // hot_x 1 gives 9.
    at_ = Point{saturate_i32(std::int64_t{cursor->x} + cursor->hot_x), saturate_i32(std::int64_t{cursor->y} + cursor->hot_y)};
  }
}

std::vector<OverlayLayer> compose_layers(overlay::Overlays& o, const capture::compositor::Compositor& compositor, std::uint32_t sw,
                                         std::uint32_t sh, Point origin) {
  std::optional<Point> cursor;
  effects::PointerSample pointer;
  if (o.pointer) {
    {
      // The pointer may be asked of the display server, which may not answer.
      core::NamedThread::OutsideCall waits;
      pointer = o.pointer->read();
    }
    if (pointer.screen) {
      // Screen to source first: with the origin at x 960, a pointer at 970 becomes 10.
      cursor = compositor.map_point(sw, sh, saturate_i32(std::int64_t{pointer.screen->x} - origin.x),
                                    saturate_i32(std::int64_t{pointer.screen->y} - origin.y));
    }
  }
  // One instant serves both the update and the ripple layers below, so they agree on each ripple's
  // age.
  const std::int64_t now = o.clock->now_100ns();
  if (o.effects) o.effects->update(cursor, pointer.left, pointer.right, now, pointer.presses);

  std::vector<OverlayLayer> layers;
  bool uploaded = false;  // the webcam's texture holds a new picture
  if (o.webcam) {
    auto& cam = *o.webcam;
    if (auto picture = cam.camera.take_frame()) {
      // After a failed upload, has_picture keeps its value, so a webcam shown before stays in the
      // layers.
      if (auto s = capture::surface::upload_bgra(cam.texture, *o.device, picture->pixels); s) {
        cam.has_picture = true;
        uploaded = true;
      } else {
        log::warn(kOverlayTarget, "攝影機畫面上傳失敗", {log::field("error", s.error().to_string())});
      }
    }
    if (cam.has_picture) layers.push_back({cam.rect, cam.texture, 1.0f, {}, uploaded});
  }
  if (o.watermark) layers.push_back({o.watermark->rect, o.watermark->texture, o.watermark->opacity});
  if (o.effects) {
    const auto& highlight = o.effects->highlight();
    const auto& hsprite = o.sprites[static_cast<std::size_t>(effects::EffectSprite::Highlight)];
    if (highlight && hsprite && cursor) {
      const auto l = effects::highlight_layer(*highlight, *cursor);
      layers.push_back({l.rect, *hsprite, l.alpha});
    }
    for (const auto& r : o.effects->ripples()) {
      // A button without a sprite slot of its own uses slot 0, which keeps the index in range.
      const auto& sprite = o.sprites[r.button < effects::kSpriteCount ? r.button : 0];
      if (!sprite) continue;
      const auto l = effects::ripple_layer(r, now);
      layers.push_back({l.rect, *sprite, l.alpha});
    }
  }
  log::trace(kOverlayTarget, "疊加層",
             {log::field("cursor", effects::debug_string(cursor)), log::field("layers", layers.size())});
  return layers;
}

}  // namespace qor::record::video
