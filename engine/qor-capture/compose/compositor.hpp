#pragma once
// Lays each captured BGRA frame (cropped, scaled, placed) and its overlay layers into an NV12 canvas of
// the recording's size, on the CPU: libyuv scales, our own BT.709 converter makes the NV12. Only the
// 16-row bands that can differ from the previous canvas are drawn again; the rest keep its pixels.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qor-capture/source.hpp"
#include "qor-capture/surface.hpp"
#include "qor-core/config.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::compositor {

using core::ColorRange;
using core::ScalePolicy;

struct CompositorParams {
  std::uint32_t width = 0;  // canvas size, non-zero and even
  std::uint32_t height = 0;
  std::size_t ring = 8;  // canvases, used clamped to 2..8
  std::optional<core::Rect> crop{};
  ColorRange range = ColorRange::Limited;
  ScalePolicy policy = ScalePolicy::Fit;
  // Draws the cursor a frame reports beside its picture into the picture, where a source that draws
  // its own would have put it.
  bool draw_cursor = true;
};

// One layer drawn over the source with straight alpha scaled by `alpha`.
struct OverlayLayer {
  core::Rect rect;             // canvas pixels, may reach outside the canvas
  surface::BgraTexture texture;    // straight (not premultiplied) BGRA
  float alpha = 1.0f;          // not above 0: not drawn; above 1: drawn at 1
  std::optional<core::Rect> source_rect{};  // part of the texture; none = all of it
  bool redrawn = false;  // the texture's pixels were rewritten since the previous compose
};

using Point = core::Point;

// Edges of the placed source in canvas pixels; may start before or end beyond the canvas.
struct Placed {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const Placed&) const = default;
};

// Where a source rectangle of sw × sh lands in a canvas of width × height under `policy`.
Placed place(ScalePolicy policy, std::uint32_t width, std::uint32_t height, std::uint32_t sw, std::uint32_t sh);

// How many overlay layers a canvas takes at most (a CPU blend has no device limit).
inline constexpr std::size_t kMaxOverlays = 15;

// Draws a reported cursor into a BGRA picture (straight alpha) whose top-left pixel is pixel (left, top)
// of the cursor's coordinates; what falls outside the picture is cut off.
void draw_cursor(const source::CursorState& cursor, std::uint8_t* pixels, std::size_t pitch, std::uint32_t width,
                 std::uint32_t height, std::int32_t left = 0, std::int32_t top = 0);

// BT.709 BGRA → NV12 (Y per pixel, CbCr from the mean of each 2×2 block); width and height even, the
// destination at least that large.
void bgra_to_nv12(const std::uint8_t* src, std::size_t src_pitch, std::uint32_t width, std::uint32_t height,
                  surface::Nv12Texture& dst, ColorRange range);

namespace detail {
struct Span64;
struct Surface;
}  // namespace detail

class Compositor {
 public:
  static core::Result<Compositor> create(surface::DevicePtr device, const CompositorParams& params);

  // Draws the frame and the layers into a canvas and returns it. The frame's `dirty` must describe its
  // change from the frame composed before it. A canvas is drawn into again only once every copy handed
  // out has been dropped: while the previous canvas is held elsewhere, the next one goes to another of
  // the (at most ring-size) canvases the compositor keeps.
  core::Result<surface::Nv12Texture> compose(const source::CapturedFrame& frame, std::span<const OverlayLayer> layers);
  // The blocks of the canvas last returned that may differ from the canvas returned before it (all of
  // them for the first).
  const core::BlockChanges& changes() const { return changes_; }
  // Where source pixel (x, y) of a sw × sh source lands in the canvas; none outside the (cropped) source.
  std::optional<Point> map_point(std::uint32_t sw, std::uint32_t sh, std::int32_t x, std::int32_t y) const;

  std::size_t max_overlays() const { return max_overlays_; }
  // Lowers the layer cap (tests of the over-capacity path).
  void limit_overlays(std::size_t max) { max_overlays_ = std::min(max_overlays_, max); }
  std::size_t ring_size() const { return ring_.size(); }
  std::uint64_t frame_count() const { return frame_count_; }

 private:
  Compositor() = default;
  // Source rectangle (clamped crop or the whole input) and its placement for one input size.
  struct Geometry {
    core::Size input;
    core::Rect source;
    Placed dest;
  };
  std::optional<Geometry> geometry_for(std::uint32_t sw, std::uint32_t sh) const;
  // What a drawn layer looked like, to tell whether it draws the same on the next frame.
  struct LayerState {
    core::Rect rect;
    const void* pixels = nullptr;
    core::Size texture;
    std::optional<core::Rect> source_rect;
    float alpha = 0.0f;
    bool operator==(const LayerState&) const = default;
  };
  core::Result<const Geometry*> geometry_of(const source::CapturedFrame& frame, bool& rebuilt);
  std::vector<const OverlayLayer*> layers_to_draw(std::span<const OverlayLayer> layers);
  // The layer of the cursor the frame reports, cut to the recorded part of the picture; none when there
  // is nothing to draw.
  std::optional<OverlayLayer> cursor_layer(const source::CapturedFrame& frame, const Geometry& g);
  void track_changes(const source::CapturedFrame& frame, const Geometry& g, bool whole,
                     std::span<const OverlayLayer* const> drawn);
  void mark_source_change(const Geometry& g, const core::Rect& dirty);
  // The canvas to draw into and the one to take unchanged bands from (none: the canvas already holds them).
  std::pair<surface::Nv12Texture*, const surface::Nv12Texture*> pick_canvas();
  void draw_bands(const source::CapturedFrame& frame, const Geometry& g, std::span<const OverlayLayer* const> drawn,
                  surface::Nv12Texture& canvas, const surface::Nv12Texture* previous);
  void draw_source(const source::CapturedFrame& frame, const Geometry& g, const detail::Surface& surface,
                   detail::Span64 band);
  void draw_layer(const OverlayLayer& layer, float alpha, const detail::Surface& surface, detail::Span64 band);
  void warn_over_capacity(std::size_t wanted);

  std::vector<surface::Nv12Texture> ring_;
  std::optional<std::size_t> kept_;  // the canvas last returned, which the next one starts from
  std::vector<LayerState> last_layers_;
  core::BlockChanges changes_;
  CompositorParams params_;
  surface::DevicePtr device_;
  std::optional<Geometry> geometry_;
  static constexpr std::int64_t kBandRows = core::BlockChanges::block_size;  // even: whole chroma rows
  surface::BgraTexture band_;        // BGRA rows being drawn, allocated on first use
  surface::BgraTexture layer_temp_;  // a scaled layer before blending
  // The reported cursor's image as a texture, made again when the image changes.
  std::shared_ptr<const core::Image> cursor_image_;
  surface::BgraTexture cursor_texture_;
  std::uint64_t frame_count_ = 0;
  std::size_t max_overlays_ = kMaxOverlays;
  std::size_t last_warned_wanted_ = 0;
  std::uint64_t last_warned_frame_ = 0;
};

}  // namespace qor::capture::compositor
