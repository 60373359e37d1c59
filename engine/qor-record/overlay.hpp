#pragma once
// The picture layers of a recording (watermark, webcam, mouse-effect sprites), prepared once when the
// video thread starts, and the sizes and places of the watermark and webcam on the canvas.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "qor-capture/camera/camera.hpp"
#include "qor-capture/capture_platform.hpp"
#include "qor-capture/surface.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/config.hpp"
#include "qor-core/frame.hpp"
#include "qor-record/effects.hpp"
#include "qor-record/shared.hpp"

namespace qor::record::overlay {

struct OverlaySettings {
  std::optional<core::WatermarkConfig> watermark;
  std::optional<core::CameraConfig> camera;
  std::optional<core::HighlightConfig> highlight;
  std::optional<core::ClickConfig> click_left;
  std::optional<core::ClickConfig> click_right;
};

// Size of the webcam layer on a canvas `canvas_width` wide for a picture of pic_w × pic_h.
core::Size webcam_size(std::uint32_t canvas_width, float size_percent, std::uint32_t pic_w, std::uint32_t pic_h);
// Size of the watermark layer on a canvas of canvas_w × canvas_h for an image of img_w × img_h.
core::Size watermark_size(std::uint32_t canvas_w, std::uint32_t canvas_h, const core::WatermarkSize& rule,
                          std::uint32_t img_w, std::uint32_t img_h);
// The rectangle of a layer of `layer` size anchored on a canvas of canvas_w × canvas_h; a layer larger
// than the canvas is not pulled back inside it.
core::Rect place(const core::Placement& placement, std::uint32_t canvas_w, std::uint32_t canvas_h, core::Size layer);

struct WatermarkLayer {
  capture::surface::BgraTexture texture;
  core::Rect rect;
  float opacity = 1.0f;  // 0..1
};

struct WebcamLayer {
  capture::camera::Camera camera;
  capture::surface::BgraTexture texture;  // the camera's picture size, rewritten per frame
  core::Rect rect;
  bool has_picture = false;
};

// What the set-up uses of the system; tests substitute fakes.
struct Environment {
  std::function<capture::camera::Platform()> camera_platform = capture::camera::system_platform;
  std::function<std::unique_ptr<effects::PointerReader>()> open_pointer = capture::capture_platform::open_pointer;
  core::clock::Clock* clock = &core::clock::system_clock();
};

struct Overlays {
  capture::surface::DevicePtr device;
  core::Size canvas;
  std::optional<WatermarkLayer> watermark;
  std::optional<WebcamLayer> webcam;
  std::optional<effects::EffectsState> effects;
  std::array<std::optional<capture::surface::BgraTexture>, effects::kSpriteCount> sprites;
  std::unique_ptr<effects::PointerReader> pointer;  // none: the cursor is never known
  std::vector<LeftOutOverlay> left_out;  // configured layers that could not be prepared
  core::clock::Clock* clock = &core::clock::system_clock();

  // Layers that change without a new capture (webcam, mouse effects).
  bool dynamic() const { return webcam.has_value() || effects.has_value(); }
  bool empty() const { return !watermark && !webcam && !effects; }
  std::size_t sprite_count() const;
};

// Prepares every configured layer for a canvas of `canvas` size; a layer that cannot be prepared is
// logged and left out (and named in `left_out`, for the user), so this never fails.
Overlays prepare(const capture::surface::DevicePtr& device, core::Size canvas, const OverlaySettings& settings,
                 const Environment& env = {});

}  // namespace qor::record::overlay
