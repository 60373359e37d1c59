#include "qor-capture/compose/compositor.hpp"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include "qor-core/log.hpp"

namespace qor::capture::compositor {
namespace detail {

// A pointer `offset` bytes from `base`; the result may lie outside the buffer, for libyuv's clipped
// scaler and for bands, which only ever touch pixels inside.
inline std::uint8_t* offset_pointer(std::uint8_t* base, std::int64_t offset) {
  return reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset));
}

struct Span64 {
  std::int64_t left, top, right, bottom;
  bool empty() const { return right <= left || bottom <= top; }
};

// Pixels of a picture addressed in its own coordinates: pixel (x, y) is at origin + y × pitch + x × 4.
// The origin may lie outside the memory (a band of a larger canvas); only pixels inside are touched.
struct Surface {
  std::uint8_t* origin;
  std::int64_t pitch;
  std::uint8_t* at(std::int64_t x, std::int64_t y) const { return offset_pointer(origin, y * pitch + x * 4); }
};

}  // namespace detail

namespace {

using detail::offset_pointer;
using detail::Span64;
using detail::Surface;

constexpr std::string_view kLog = "qor_capture::compositor";
constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;
// A repeated over-capacity warning for the same layer count is logged once a minute at 60 fps.
constexpr std::uint64_t kWarnEveryFrames = 3600;

std::string_view policy_name(ScalePolicy p) {
  switch (p) {
    case ScalePolicy::Fit: return "Fit";
    case ScalePolicy::Fill: return "Fill";
    case ScalePolicy::Center: return "Center";
  }
  return "?";
}

std::string_view range_name(ColorRange r) { return r == ColorRange::Full ? "Full" : "Limited"; }

std::int32_t saturate32(double v) {
  if (!(v > static_cast<double>(INT32_MIN))) return INT32_MIN;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

std::int32_t saturate32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// 16.16 fixed-point BT.709 coefficients. Each row of the matrix sums exactly to its scale (Y) or to
// zero (Cb, Cr), so white and black land on the range's ends and greys carry no tint.
struct Coeffs {
  std::int32_t yr, yg, yb, y_offset;
  std::int32_t ur, ug, ub;
  std::int32_t vr, vg, vb;
};

Coeffs coeffs_for(ColorRange range) {
  constexpr double kr = 0.2126, kb = 0.0722;
  constexpr double one = 65536.0;
  const bool limited = range == ColorRange::Limited;
  const double ys = limited ? 219.0 / 255.0 : 1.0;
  const double cs = limited ? 224.0 / 255.0 : 1.0;
  Coeffs c{};
  c.yr = static_cast<std::int32_t>(std::lround(kr * ys * one));
  c.yb = static_cast<std::int32_t>(std::lround(kb * ys * one));
  c.yg = static_cast<std::int32_t>(std::lround(ys * one)) - c.yr - c.yb;
  c.y_offset = (limited ? 16 << 16 : 0) + (1 << 15);
  c.ur = static_cast<std::int32_t>(std::lround(-kr / (2 * (1 - kb)) * cs * one));
  c.ub = static_cast<std::int32_t>(std::lround(0.5 * cs * one));
  c.ug = -(c.ur + c.ub);
  c.vr = static_cast<std::int32_t>(std::lround(0.5 * cs * one));
  c.vb = static_cast<std::int32_t>(std::lround(-kb / (2 * (1 - kr)) * cs * one));
  c.vg = -(c.vr + c.vb);
  return c;
}

// Two source rows into two Y rows and one CbCr row. Plain loops over 32-bit pixels with pointer-sized
// indices (affine addresses) that the compiler vectorises; clones for AVX-512 and AVX2 are picked at
// load time where the CPU has them. Chroma adds the four pixels of a block two channels at a time
// (B and R, then G and A, in 16-bit halves of one word).
// One BGRA pixel read as a word from memory written as bytes.
using Pixel [[gnu::may_alias]] = std::uint32_t;

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void convert_row_pair(
    const Pixel* __restrict s0, const Pixel* __restrict s1, std::uint8_t* __restrict y0,
    std::uint8_t* __restrict y1, std::uint8_t* __restrict uv, std::size_t width, const Coeffs& coeffs) {
  const Coeffs c = coeffs;
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint32_t p = s0[x];
    const std::int32_t b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
    y0[x] = static_cast<std::uint8_t>((c.yr * r + c.yg * g + c.yb * b + c.y_offset) >> 16);
  }
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint32_t p = s1[x];
    const std::int32_t b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
    y1[x] = static_cast<std::uint8_t>((c.yr * r + c.yg * g + c.yb * b + c.y_offset) >> 16);
  }
  constexpr std::int32_t kChromaOffset = (128 << 18) + (1 << 17);
  constexpr std::uint32_t kEven = 0x00FF00FF;
  for (std::size_t i = 0; i < width / 2; ++i) {
    const std::uint32_t p0 = s0[2 * i], p1 = s0[2 * i + 1], p2 = s1[2 * i], p3 = s1[2 * i + 1];
    const std::uint32_t br = (p0 & kEven) + (p1 & kEven) + (p2 & kEven) + (p3 & kEven);
    const std::uint32_t ga = ((p0 >> 8) & kEven) + ((p1 >> 8) & kEven) + ((p2 >> 8) & kEven) + ((p3 >> 8) & kEven);
    const std::int32_t b = br & 0xFFFF, r = br >> 16, g = ga & 0xFFFF;
    const std::int32_t cb = (c.ur * r + c.ug * g + c.ub * b + kChromaOffset) >> 18;
    const std::int32_t cr = (c.vr * r + c.vg * g + c.vb * b + kChromaOffset) >> 18;
    uv[2 * i] = static_cast<std::uint8_t>(cb > 255 ? 255 : cb);
    uv[2 * i + 1] = static_cast<std::uint8_t>(cr > 255 ? 255 : cr);
  }
}

// Rows [top, bottom) and columns [left, right) of `area` (even bounds) of a BGRA picture whose row y
// starts, at column `left`, at src_row0 + y × pitch.
void convert_rows(const std::uint8_t* src_row0, std::int64_t pitch, Span64 area, surface::Nv12Texture& dst,
                  const Coeffs& c) {
  const auto width = static_cast<std::size_t>(area.right - area.left);
  const auto left = static_cast<std::size_t>(area.left);
  for (std::int64_t y = area.top; y + 1 < area.bottom; y += 2) {
    const auto* r0 = reinterpret_cast<const Pixel*>(src_row0 + y * pitch);
    const auto* r1 = reinterpret_cast<const Pixel*>(src_row0 + (y + 1) * pitch);
    convert_row_pair(r0, r1, dst.y_plane() + y * dst.y_pitch + left, dst.y_plane() + (y + 1) * dst.y_pitch + left,
                     dst.uv_plane() + (y / 2) * dst.uv_pitch + left, width, c);
  }
}

// Rows [top, bottom) (even bounds) of both planes, from a canvas of the same size and layout.
void copy_band(const surface::Nv12Texture& from, surface::Nv12Texture& to, std::int64_t top, std::int64_t bottom) {
  const auto rows = static_cast<std::size_t>(bottom - top);
  std::memcpy(to.y_plane() + top * to.y_pitch, from.y_plane() + top * from.y_pitch, rows * to.y_pitch);
  std::memcpy(to.uv_plane() + (top / 2) * to.uv_pitch, from.uv_plane() + (top / 2) * from.uv_pitch,
              rows / 2 * to.uv_pitch);
}

// The first changed block of a row of blocks and one past its last; none when nothing in it changed.
std::optional<std::pair<std::uint32_t, std::uint32_t>> changed_columns(const core::BlockChanges& changes,
                                                                        std::uint32_t row) {
  const auto* line = changes.flags().data() + std::size_t{row} * changes.columns();
  const auto* end = line + changes.columns();
  const auto* first = std::find(line, end, std::uint8_t{1});
  if (first == end) return std::nullopt;
  const auto last = std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(first), std::uint8_t{1});
  return std::pair{static_cast<std::uint32_t>(first - line), static_cast<std::uint32_t>(last.base() - line)};
}

// True when this is the only copy of the canvas: nobody downstream reads it any more. The acquire
// fence orders our writes after the other holders' last reads, whose releases dropped the count.
bool only_ours(const surface::Nv12Texture& canvas) {
  if (canvas.bytes.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

Span64 intersect(Span64 a, Span64 b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

void fill(const Surface& s, Span64 area) {
  if (area.empty()) return;
  libyuv::ARGBRect(s.at(area.left, area.top), static_cast<int>(s.pitch), 0, 0, static_cast<int>(area.right - area.left),
                   static_cast<int>(area.bottom - area.top), kOpaqueBlack);
}

// Scales `src` (sw × sh at `src_pitch`) to the rectangle `to` of `dst`, writing only `clip` (which lies
// inside both `to` and the memory of `dst`). False when the picture is too large for the scaler.
bool scale_into(const std::uint8_t* src, std::size_t src_pitch, std::int64_t sw, std::int64_t sh, const Surface& dst,
                Span64 to, Span64 clip) {
  const std::int64_t dw = to.right - to.left, dh = to.bottom - to.top;
  if (dw == sw && dh == sh) {
    const std::uint8_t* from =
        src + (clip.top - to.top) * static_cast<std::int64_t>(src_pitch) + (clip.left - to.left) * 4;
    libyuv::ARGBCopy(from, static_cast<int>(src_pitch), dst.at(clip.left, clip.top), static_cast<int>(dst.pitch),
                     static_cast<int>(clip.right - clip.left), static_cast<int>(clip.bottom - clip.top));
    return true;
  }
  if (dw > INT_MAX || dh > INT_MAX) return false;
  libyuv::ARGBScaleClip(src, static_cast<int>(src_pitch), static_cast<int>(sw), static_cast<int>(sh),
                        dst.at(to.left, to.top), static_cast<int>(dst.pitch), static_cast<int>(dw),
                        static_cast<int>(dh),
                        static_cast<int>(clip.left - to.left), static_cast<int>(clip.top - to.top),
                        static_cast<int>(clip.right - clip.left), static_cast<int>(clip.bottom - clip.top),
                        libyuv::kFilterBilinear);
  return true;
}

// Straight alpha over `n` pixels: Cd = Cs·As·Ap + Cd·(1 − As·Ap), with Ap in 256ths and As·Ap in units
// of 1/65280.
void blend_span(const std::uint8_t* s, std::uint8_t* d, std::int64_t n, std::int32_t ap) {
  for (std::int64_t x = 0; x < n; ++x, s += 4, d += 4) {
    const std::int32_t w = s[3] * ap;
    if (w == 0) continue;
    for (int k = 0; k < 3; ++k) d[k] = static_cast<std::uint8_t>((s[k] * w + d[k] * (65280 - w) + 32640) / 65280);
  }
}

// Whether the image holds the pixels its size promises (a source's image is outside data).
bool whole_image(const core::Image& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() >= std::size_t{image.width} * std::size_t{image.height} * 4;
}

}  // namespace

void draw_cursor(const source::CursorState& cursor, std::uint8_t* pixels, std::size_t pitch, std::uint32_t width,
                 std::uint32_t height, std::int32_t left, std::int32_t top) {
  if (!cursor.visible || !cursor.image || !whole_image(*cursor.image)) return;
  const core::Image& image = *cursor.image;
  const std::int64_t x0 = std::int64_t{cursor.x} - left, y0 = std::int64_t{cursor.y} - top;
  const Span64 clip = intersect({x0, y0, x0 + image.width, y0 + image.height}, {0, 0, width, height});
  if (clip.empty()) return;
  for (std::int64_t y = clip.top; y < clip.bottom; ++y) {
    const std::uint8_t* s = image.pixels.data() + ((y - y0) * image.width + (clip.left - x0)) * 4;
    blend_span(s, pixels + y * static_cast<std::int64_t>(pitch) + clip.left * 4, clip.right - clip.left, 256);
  }
}

Placed place(ScalePolicy policy, std::uint32_t width, std::uint32_t height, std::uint32_t sw, std::uint32_t sh) {
  const double cw = width, ch = height, w = sw, h = sh;
  double scaled_w = w, scaled_h = h;
  if (policy != ScalePolicy::Center) {
    const double sx = cw / w, sy = ch / h;
    const double s = policy == ScalePolicy::Fit ? std::min(sx, sy) : std::max(sx, sy);
    scaled_w = w * s;
    scaled_h = h * s;
  }
  Placed p;
  p.left = saturate32(std::round((cw - scaled_w) * 0.5));
  p.top = saturate32(std::round((ch - scaled_h) * 0.5));
  p.right = saturate32(std::int64_t{p.left} + saturate32(std::round(scaled_w)));
  p.bottom = saturate32(std::int64_t{p.top} + saturate32(std::round(scaled_h)));
  return p;
}

void bgra_to_nv12(const std::uint8_t* src, std::size_t src_pitch, std::uint32_t width, std::uint32_t height,
                  surface::Nv12Texture& dst, ColorRange range) {
  convert_rows(src, static_cast<std::int64_t>(src_pitch), {0, 0, width, height}, dst, coeffs_for(range));
}

core::Result<Compositor> Compositor::create(surface::DevicePtr device, const CompositorParams& params) {
  if (params.width == 0 || params.height == 0) {
    return core::fail(core::EngineError::bad_config("compositor 畫布尺寸不能為零"));
  }
  if (params.width % 2 != 0 || params.height % 2 != 0) {
    return core::fail(core::EngineError::bad_config("compositor 畫布必須是偶數尺寸（NV12 限制）"));
  }
  Compositor c;
  const std::size_t count = std::clamp<std::size_t>(params.ring, 2, 8);
  // Canvases get their memory on first use: the first frame waits for one, not the whole ring.
  c.ring_.resize(count);
  c.params_ = params;
  c.device_ = std::move(device);
  log::info(kLog, "compositor 建立完成",
            {log::field("canvas", core::Size{params.width, params.height}),
             log::field("policy", policy_name(params.policy)),
             log::field("crop", core::debug_string(params.crop)), log::field("range", range_name(params.range)),
             log::field("ring", count)});
  return c;
}

std::optional<Compositor::Geometry> Compositor::geometry_for(std::uint32_t sw, std::uint32_t sh) const {
  core::Rect source{0, 0, sw, sh};
  if (params_.crop) {
    source = params_.crop->clamp_to(sw, sh);
    if (source.width == 0 || source.height == 0) return std::nullopt;
  }
  return Geometry{{sw, sh}, source, place(params_.policy, params_.width, params_.height, source.width, source.height)};
}

std::optional<Point> Compositor::map_point(std::uint32_t sw, std::uint32_t sh, std::int32_t px,
                                           std::int32_t py) const {
  const auto g = geometry_for(sw, sh);
  if (!g) return std::nullopt;
  const core::Rect& s = g->source;
  if (px < s.x || std::int64_t{px} >= std::int64_t{s.x} + s.width) return std::nullopt;
  if (py < s.y || std::int64_t{py} >= std::int64_t{s.y} + s.height) return std::nullopt;
  const double kx = static_cast<double>(std::int64_t{g->dest.right} - g->dest.left) / s.width;
  const double ky = static_cast<double>(std::int64_t{g->dest.bottom} - g->dest.top) / s.height;
  return Point{saturate32(std::round(g->dest.left + static_cast<double>(std::int64_t{px} - s.x) * kx)),
               saturate32(std::round(g->dest.top + static_cast<double>(std::int64_t{py} - s.y) * ky))};
}

void Compositor::warn_over_capacity(std::size_t wanted) {
  // Once per change of the layer count, then at most once a minute: a recording that keeps asking
  // for too many layers must not flood the log at frame rate.
  if (wanted == last_warned_wanted_ && frame_count_ - last_warned_frame_ < kWarnEveryFrames) return;
  last_warned_wanted_ = wanted;
  last_warned_frame_ = frame_count_;
  log::warn(kLog, "疊圖層數超過顯卡能力，多出來的層不會畫出來",
            {log::field("wanted", wanted), log::field("max", max_overlays_)});
}

core::Result<const Compositor::Geometry*> Compositor::geometry_of(const source::CapturedFrame& frame, bool& rebuilt) {
  const bool has_content = frame.width != 0 && frame.height != 0;
  std::uint32_t in_w = has_content ? frame.width : frame.texture_width();
  std::uint32_t in_h = has_content ? frame.height : frame.texture_height();
  if (in_w == 0 || in_h == 0) return core::fail(core::EngineError::other("畫格內容與材質尺寸皆為零"));
  // Content reported larger than its buffer (one frame after a resize) is cut to the buffer.
  const bool has_buffer = frame.texture.bytes != nullptr;
  in_w = has_buffer ? std::min(in_w, frame.texture_width()) : 0;
  in_h = has_buffer ? std::min(in_h, frame.texture_height()) : 0;
  if (in_w == 0 || in_h == 0) return core::fail(core::EngineError::other("畫格內容與材質尺寸皆為零"));
  rebuilt = false;
  if (!geometry_ || geometry_->input != core::Size{in_w, in_h}) {
    log::debug(kLog, "重建 video processor",
               {log::field("input", core::Size{in_w, in_h}),
                log::field("canvas", core::Size{params_.width, params_.height})});
    geometry_.reset();
    auto g = geometry_for(in_w, in_h);
    if (!g) {
      return core::fail(core::EngineError::bad_config(fmt::format("裁切區域 {} 完全落在來源 {} 之外",
                                                                  core::debug_string(*params_.crop),
                                                                  core::Size{in_w, in_h})));
    }
    geometry_ = *g;
    rebuilt = true;
  }
  return &*geometry_;
}

std::vector<const OverlayLayer*> Compositor::layers_to_draw(std::span<const OverlayLayer> layers) {
  const std::size_t take = std::min(max_overlays_, layers.size());
  if (layers.size() > max_overlays_) warn_over_capacity(layers.size());
  std::vector<const OverlayLayer*> drawn;
  for (std::size_t i = 0; i < take; ++i) {
    const OverlayLayer& l = layers[i];
    if (l.rect.width == 0 || l.rect.height == 0 || !(l.alpha > 0.0f)) continue;
    drawn.push_back(&l);
  }
  return drawn;
}

core::Result<surface::Nv12Texture> Compositor::compose(const source::CapturedFrame& frame,
                                                       std::span<const OverlayLayer> layers) {
  bool rebuilt = false;
  auto geometry = geometry_of(frame, rebuilt);
  if (!geometry) return core::fail(geometry.error());
  const Geometry& g = **geometry;
  // The reported cursor belongs to the picture: it goes under every overlay layer.
  std::vector<OverlayLayer> with_cursor;
  if (auto cursor = params_.draw_cursor ? cursor_layer(frame, g) : std::nullopt) {
    with_cursor.reserve(layers.size() + 1);
    with_cursor.push_back(std::move(*cursor));
    with_cursor.insert(with_cursor.end(), layers.begin(), layers.end());
    layers = with_cursor;
  }
  const std::vector<const OverlayLayer*> drawn = layers_to_draw(layers);
  track_changes(frame, g, rebuilt, drawn);
  auto [canvas, previous] = pick_canvas();
  ++frame_count_;
  draw_bands(frame, g, drawn, *canvas, previous);
  return *canvas;
}

std::optional<OverlayLayer> Compositor::cursor_layer(const source::CapturedFrame& frame, const Geometry& g) {
  if (!frame.cursor || !frame.cursor->visible || !frame.cursor->image || !whole_image(*frame.cursor->image)) {
    return std::nullopt;
  }
  const source::CursorState& cursor = *frame.cursor;
  const core::Image& image = *cursor.image;
  bool redrawn = false;
  if (cursor.image != cursor_image_) {
    // A new shape may land at the address of the old one: the layer says it was redrawn.
    cursor_texture_ = surface::allocate_bgra(image.width, image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      std::memcpy(cursor_texture_.row(y), image.pixels.data() + std::size_t{y} * image.width * 4,
                  std::size_t{image.width} * 4);
    }
    cursor_image_ = cursor.image;
    redrawn = true;
  }
  // Cut to the recorded part of the picture, as a cursor drawn into the picture would be.
  const core::Rect& s = g.source;
  const Span64 at{cursor.x, cursor.y, std::int64_t{cursor.x} + image.width, std::int64_t{cursor.y} + image.height};
  const Span64 seen = intersect(at, {s.x, s.y, std::int64_t{s.x} + s.width, std::int64_t{s.y} + s.height});
  if (seen.empty()) return std::nullopt;
  // Placed and scaled with the picture.
  const double kx = static_cast<double>(std::int64_t{g.dest.right} - g.dest.left) / s.width;
  const double ky = static_cast<double>(std::int64_t{g.dest.bottom} - g.dest.top) / s.height;
  const auto canvas_x = [&](std::int64_t x) { return std::llround(g.dest.left + static_cast<double>(x - s.x) * kx); };
  const auto canvas_y = [&](std::int64_t y) { return std::llround(g.dest.top + static_cast<double>(y - s.y) * ky); };
  const std::int64_t left = canvas_x(seen.left), right = canvas_x(seen.right);
  const std::int64_t top = canvas_y(seen.top), bottom = canvas_y(seen.bottom);
  if (right <= left || bottom <= top) return std::nullopt;
  OverlayLayer layer;
  layer.rect = {saturate32(left), saturate32(top), static_cast<std::uint32_t>(std::min<std::int64_t>(right - left, UINT32_MAX)),
                static_cast<std::uint32_t>(std::min<std::int64_t>(bottom - top, UINT32_MAX))};
  layer.texture = cursor_texture_;
  layer.alpha = 1.0f;
  layer.source_rect = core::Rect{static_cast<std::int32_t>(seen.left - at.left), static_cast<std::int32_t>(seen.top - at.top),
                                 static_cast<std::uint32_t>(seen.right - seen.left),
                                 static_cast<std::uint32_t>(seen.bottom - seen.top)};
  layer.redrawn = redrawn;
  return layer;
}

void Compositor::track_changes(const source::CapturedFrame& frame, const Geometry& g, bool whole,
                               std::span<const OverlayLayer* const> drawn) {
  if (changes_.columns() == 0) changes_ = core::BlockChanges(params_.width, params_.height);
  std::vector<LayerState> now;
  now.reserve(drawn.size());
  for (const OverlayLayer* l : drawn) {
    now.push_back({l->rect, l->texture.bytes.get(), {l->texture.width, l->texture.height}, l->source_rect,
                   std::min(l->alpha, 1.0f)});
  }
  // Without a canvas to start from, after a new geometry, or when the source cannot say what it
  // changed, every block is drawn again.
  if (whole || !kept_ || !frame.dirty) {
    changes_.mark_all();
  } else {
    changes_ = core::BlockChanges(params_.width, params_.height);
    for (const core::Rect& r : *frame.dirty) mark_source_change(g, r);
    // A layer drawn differently changes where it was and where it is now. Layers are compared by
    // position in the list, so one that comes or goes also counts for every layer after it.
    for (std::size_t i = 0; i < std::max(now.size(), last_layers_.size()); ++i) {
      const LayerState* before = i < last_layers_.size() ? &last_layers_[i] : nullptr;
      const LayerState* after = i < now.size() ? &now[i] : nullptr;
      if (before && after && *before == *after && !drawn[i]->redrawn) continue;
      if (before) changes_.mark(before->rect);
      if (after) changes_.mark(after->rect);
    }
  }
  last_layers_ = std::move(now);
}

void Compositor::mark_source_change(const Geometry& g, const core::Rect& dirty) {
  const core::Rect& s = g.source;
  const Span64 source{s.x, s.y, std::int64_t{s.x} + s.width, std::int64_t{s.y} + s.height};
  Span64 r = intersect({dirty.x, dirty.y, std::int64_t{dirty.x} + dirty.width, std::int64_t{dirty.y} + dirty.height},
                       source);
  if (r.empty()) return;
  const std::int64_t dw = std::int64_t{g.dest.right} - g.dest.left, dh = std::int64_t{g.dest.bottom} - g.dest.top;
  Span64 out;
  if (dw == s.width && dh == s.height) {
    out = {g.dest.left + r.left - s.x, g.dest.top + r.top - s.y, g.dest.left + r.right - s.x,
           g.dest.top + r.bottom - s.y};
  } else {
    // The scaler's filter reads a source pixel's neighbours: a change reaches further than it spans.
    constexpr std::int64_t kSourceReach = 2, kDestReach = 1;
    r = intersect({r.left - kSourceReach, r.top - kSourceReach, r.right + kSourceReach, r.bottom + kSourceReach},
                  source);
    const double kx = static_cast<double>(dw) / s.width, ky = static_cast<double>(dh) / s.height;
    out = {static_cast<std::int64_t>(std::floor(g.dest.left + (r.left - s.x) * kx)) - kDestReach,
           static_cast<std::int64_t>(std::floor(g.dest.top + (r.top - s.y) * ky)) - kDestReach,
           static_cast<std::int64_t>(std::ceil(g.dest.left + (r.right - s.x) * kx)) + kDestReach,
           static_cast<std::int64_t>(std::ceil(g.dest.top + (r.bottom - s.y) * ky)) + kDestReach};
  }
  out = intersect(out, {0, 0, params_.width, params_.height});
  if (out.empty()) return;
  changes_.mark(core::Rect{static_cast<std::int32_t>(out.left), static_cast<std::int32_t>(out.top),
                           static_cast<std::uint32_t>(out.right - out.left),
                           static_cast<std::uint32_t>(out.bottom - out.top)});
}

std::pair<surface::Nv12Texture*, const surface::Nv12Texture*> Compositor::pick_canvas() {
  // Drawn into in place when no one else holds it any more: the bands that did not change are
  // already there.
  if (kept_ && only_ours(ring_[*kept_])) return {&ring_[*kept_], nullptr};
  const surface::Nv12Texture* previous = kept_ ? &ring_[*kept_] : nullptr;
  std::optional<std::size_t> slot;
  for (std::size_t i = 0; i < ring_.size() && !slot; ++i) {
    if (i != kept_ && (!ring_[i].bytes || only_ours(ring_[i]))) slot = i;
  }
  // Every other canvas is still held: a new one takes a place in the ring, the holders keep the old.
  if (!slot) slot = kept_ ? (*kept_ + 1) % ring_.size() : 0;
  if (!ring_[*slot].bytes || !only_ours(ring_[*slot])) ring_[*slot] = surface::allocate_nv12(params_.width, params_.height);
  kept_ = slot;
  return {&ring_[*slot], previous};
}

void Compositor::draw_bands(const source::CapturedFrame& frame, const Geometry& g,
                            std::span<const OverlayLayer* const> drawn, surface::Nv12Texture& canvas,
                            const surface::Nv12Texture* previous) {
  // Where nothing is placed or blended, a band converts straight from the frame.
  const bool fills_canvas = g.dest == Placed{0, 0, static_cast<std::int32_t>(params_.width),
                                             static_cast<std::int32_t>(params_.height)};
  const bool source_direct = fills_canvas && g.source.width == params_.width && g.source.height == params_.height;
  const std::uint8_t* src =
      frame.texture.row(0) + std::size_t(g.source.y) * frame.texture.pitch + std::size_t(g.source.x) * 4;
  const auto src_pitch = static_cast<std::int64_t>(frame.texture.pitch);
  // A band no layer reaches needs no blending either (a small cursor or watermark touches a few bands).
  const auto layer_free = [&](Span64 band) {
    return std::none_of(drawn.begin(), drawn.end(), [&](const OverlayLayer* l) {
      return !intersect(band, {l->rect.x, l->rect.y, std::int64_t{l->rect.x} + l->rect.width,
                               std::int64_t{l->rect.y} + l->rect.height})
                  .empty();
    });
  };
  const Coeffs coeffs = coeffs_for(params_.range);
  // Band by band, so each band is drawn, blended and converted while it is still in the cache; within
  // a band only the columns from its first to its last changed block.
  for (std::uint32_t row = 0; row < changes_.rows(); ++row) {
    const std::int64_t top = std::int64_t{row} * kBandRows;
    const std::int64_t bottom = std::min<std::int64_t>(top + kBandRows, params_.height);
    const auto columns = changed_columns(changes_, row);
    const bool whole_row = columns && columns->first == 0 && columns->second == changes_.columns();
    if (previous && !whole_row) copy_band(*previous, canvas, top, bottom);
    if (!columns) continue;
    const Span64 band{std::int64_t{columns->first} * kBandRows, top,
                      std::min<std::int64_t>(std::int64_t{columns->second} * kBandRows, params_.width), bottom};
    if (source_direct && layer_free(band)) {
      convert_rows(src + band.left * 4, src_pitch, band, canvas, coeffs);
      continue;
    }
    if (!band_.bytes) band_ = surface::allocate_bgra(params_.width, kBandRows);
    const Surface surface{offset_pointer(band_.row(0), -top * static_cast<std::int64_t>(band_.pitch)),
                          static_cast<std::int64_t>(band_.pitch)};
    draw_source(frame, g, surface, band);
    for (const OverlayLayer* l : drawn) draw_layer(*l, std::min(l->alpha, 1.0f), surface, band);
    convert_rows(surface.at(band.left, 0), surface.pitch, band, canvas, coeffs);
  }
}

void Compositor::draw_source(const source::CapturedFrame& frame, const Geometry& g, const Surface& surface,
                             Span64 band) {
  const Span64 dest{g.dest.left, g.dest.top, g.dest.right, g.dest.bottom};
  const Span64 clip = intersect(dest, band);
  if (clip.empty()) {
    fill(surface, band);
    return;
  }
  // Background only where the picture does not reach.
  fill(surface, {band.left, band.top, band.right, clip.top});
  fill(surface, {band.left, clip.bottom, band.right, band.bottom});
  fill(surface, {band.left, clip.top, clip.left, clip.bottom});
  fill(surface, {clip.right, clip.top, band.right, clip.bottom});
  const std::uint8_t* src =
      frame.texture.row(0) + std::size_t(g.source.y) * frame.texture.pitch + std::size_t(g.source.x) * 4;
  if (!scale_into(src, frame.texture.pitch, g.source.width, g.source.height, surface, dest, clip)) fill(surface, clip);
}

void Compositor::draw_layer(const OverlayLayer& layer, float alpha, const Surface& surface, Span64 band) {
  const auto& tex = layer.texture;
  if (!tex.bytes || tex.width == 0 || tex.height == 0) return;
  const core::Rect part = layer.source_rect ? layer.source_rect->clamp_to(tex.width, tex.height)
                                            : core::Rect{0, 0, tex.width, tex.height};
  if (part.width == 0 || part.height == 0) return;
  const Span64 dest{layer.rect.x, layer.rect.y, std::int64_t{layer.rect.x} + layer.rect.width,
                    std::int64_t{layer.rect.y} + layer.rect.height};
  const Span64 clip = intersect(dest, band);
  if (clip.empty()) return;

  // The layer's pixels for the clipped area, scaled first when the layer is drawn at another size.
  const std::uint8_t* src = tex.row(0) + std::size_t(part.y) * tex.pitch + std::size_t(part.x) * 4;
  const auto tex_pitch = static_cast<std::int64_t>(tex.pitch);
  Surface from{offset_pointer(const_cast<std::uint8_t*>(src), -dest.top * tex_pitch - dest.left * 4), tex_pitch};
  if (part.width != layer.rect.width || part.height != layer.rect.height) {
    const auto tw = static_cast<std::uint32_t>(clip.right - clip.left);
    const auto th = static_cast<std::uint32_t>(clip.bottom - clip.top);
    if (layer_temp_.width < tw || layer_temp_.height < th) {
      layer_temp_ = surface::allocate_bgra(std::max(tw, layer_temp_.width), std::max(th, layer_temp_.height));
    }
    const auto pitch = static_cast<std::int64_t>(layer_temp_.pitch);
    from = Surface{offset_pointer(layer_temp_.row(0), -clip.top * pitch - clip.left * 4), pitch};
    if (!scale_into(src, tex.pitch, part.width, part.height, from, dest, clip)) return;
  }

  const std::int32_t ap = static_cast<std::int32_t>(std::lround(alpha * 256.0f));
  for (std::int64_t y = clip.top; y < clip.bottom; ++y) {
    blend_span(from.at(clip.left, y), surface.at(clip.left, y), clip.right - clip.left, ap);
  }
}

}  // namespace qor::capture::compositor
