/*
 * Turns a captured BGRA frame and a list of overlay layers into one NV12 picture of the canvas
 * size, with all pixel work done on the CPU. compose takes the placement from a cache keyed by
 * input size, then either converts the frame directly or draws the picture and the layers into the
 * shared BGRA canvas_ and converts that. Results are written to a ring of buffers allocated by
 * create, so a returned picture holds only until the ring comes round to its slot again. map_point
 * uses the same geometry_for as the drawing, so mapped points agree with where the pixels go.
 */
#include "qor-capture/compositor.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include "qor-core/log.hpp"

namespace qor::capture::compositor {
namespace {

constexpr std::string_view kLog = "qor_capture::compositor";
// libyuv's ARGB is a little-endian 32-bit word, so this lies in memory as B, G, R, A = 0, 0, 0,
// 255.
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

// Casting an out-of-range double to int32 is undefined, so the limits are tested first. The
// negated comparison also catches NaN, which becomes INT32_MIN.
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

// Only the outer coefficients are rounded; green takes the remainder, which keeps each row's sum
// exact. For Limited, Y gets 11966, 40254 and 4064, which sum to 56284. White then gives (255 *
// 56284 + y_offset) >> 16 = 235, and black gives 16.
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
  // The added 1 << 15 is half a unit in 16.16, so the later shift rounds to nearest instead of
  // down.
  c.y_offset = (limited ? 16 << 16 : 0) + (1 << 15);
  c.ur = static_cast<std::int32_t>(std::lround(-kr / (2 * (1 - kb)) * cs * one));
  c.ub = static_cast<std::int32_t>(std::lround(0.5 * cs * one));
  c.ug = -(c.ur + c.ub);
  c.vr = static_cast<std::int32_t>(std::lround(0.5 * cs * one));
  c.vb = static_cast<std::int32_t>(std::lround(-kb / (2 * (1 - kr)) * cs * one));
  c.vg = -(c.vr + c.vb);
  return c;
}

// Two source rows into two Y rows and one CbCr row. Plain loops over 32-bit lanes that the compiler
// vectorises; the AVX2 clone roughly halves the time where the CPU has it.
[[gnu::target_clones("avx2", "default")]] void convert_row_pair(const std::uint8_t* __restrict s0,
                                                               const std::uint8_t* __restrict s1,
                                                               std::uint8_t* __restrict y0,
                                                               std::uint8_t* __restrict y1,
                                                               std::uint8_t* __restrict uv, std::uint32_t width,
                                                               const Coeffs& coeffs) {
  // A local copy cannot be changed by the byte writes below, so the coefficients can stay in
  // registers during the loops.
  const Coeffs c = coeffs;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::int32_t b = s0[4 * x], g = s0[4 * x + 1], r = s0[4 * x + 2];
    y0[x] = static_cast<std::uint8_t>((c.yr * r + c.yg * g + c.yb * b + c.y_offset) >> 16);
  }
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::int32_t b = s1[4 * x], g = s1[4 * x + 1], r = s1[4 * x + 2];
    y1[x] = static_cast<std::uint8_t>((c.yr * r + c.yg * g + c.yb * b + c.y_offset) >> 16);
  }
  // Chroma works on the sum of a 2×2 pixel block, four times one pixel's value, so the shift is 18
  // instead of 16. The offset is the neutral 128 plus half a unit at that scale.
  constexpr std::int32_t kChromaOffset = (128 << 18) + (1 << 17);
  for (std::uint32_t i = 0; i < width / 2; ++i) {
    const std::int32_t b = s0[8 * i] + s0[8 * i + 4] + s1[8 * i] + s1[8 * i + 4];
    const std::int32_t g = s0[8 * i + 1] + s0[8 * i + 5] + s1[8 * i + 1] + s1[8 * i + 5];
    const std::int32_t r = s0[8 * i + 2] + s0[8 * i + 6] + s1[8 * i + 2] + s1[8 * i + 6];
    const std::int32_t cb = (c.ur * r + c.ug * g + c.ub * b + kChromaOffset) >> 18;
    const std::int32_t cr = (c.vr * r + c.vg * g + c.vb * b + kChromaOffset) >> 18;
    // Only the top needs a clamp. Full-range pure blue gives 32768 * 1020 + kChromaOffset = 256 <<
    // 18, so cb is 256 and would wrap to 0 as a byte. The opposite extreme, full yellow, ends at
    // 1.
    uv[2 * i] = static_cast<std::uint8_t>(cb > 255 ? 255 : cb);
    uv[2 * i + 1] = static_cast<std::uint8_t>(cr > 255 ? 255 : cr);
  }
}

// A pointer `offset` bytes from `base`; the result may lie before the buffer, for libyuv's clipped
// scaler, which only ever touches the clipped part.
std::uint8_t* offset_pointer(std::uint8_t* base, std::int64_t offset) {
  // Goes through integers because pointer arithmetic outside the buffer is undefined. A negative
  // offset wraps when made unsigned, and the addition wraps back to the right address.
  return reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset));
}

// Half-open: right and bottom are the first column and row outside. The 64-bit fields let a 32-bit
// position plus a 32-bit size be added without overflow.
struct Span64 {
  std::int64_t left, top, right, bottom;
  bool empty() const { return right <= left || bottom <= top; }
};

// Areas that do not meet give right < left or bottom < top rather than a zero rectangle, so test
// empty() before using the result as a size.
Span64 intersect(Span64 a, std::int64_t width, std::int64_t height) {
  return {std::max<std::int64_t>(a.left, 0), std::max<std::int64_t>(a.top, 0), std::min(a.right, width),
          std::min(a.bottom, height)};
}

void fill(d3d::BgraTexture& t, std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom) {
  if (right <= left || bottom <= top) return;
  libyuv::ARGBRect(t.row(0), static_cast<int>(t.pitch), static_cast<int>(left), static_cast<int>(top),
                   static_cast<int>(right - left), static_cast<int>(bottom - top), kOpaqueBlack);
}

// Scales `src` (sw × sh at `src_pitch`) to a dw × dh picture whose top-left lies at (ox, oy) of `dst`,
// writing only `clip` (which lies inside both `dst` and the placed picture).
void scale_into(const std::uint8_t* src, std::size_t src_pitch, std::int64_t sw, std::int64_t sh,
                d3d::BgraTexture& dst, std::int64_t ox, std::int64_t oy, std::int64_t dw, std::int64_t dh,
                Span64 clip) {
  const auto pitch = static_cast<std::int64_t>(dst.pitch);
  // At equal size the pixels are copied unfiltered. The source start moves by the part of the
  // picture cut off: with ox = -180 and clip.left = 0, reading begins at source column 180.
  if (dw == sw && dh == sh) {
    const std::uint8_t* from = src + (clip.top - oy) * static_cast<std::int64_t>(src_pitch) + (clip.left - ox) * 4;
    libyuv::ARGBCopy(from, static_cast<int>(src_pitch), dst.row(static_cast<std::uint32_t>(clip.top)) + clip.left * 4,
                     static_cast<int>(pitch), static_cast<int>(clip.right - clip.left),
                     static_cast<int>(clip.bottom - clip.top));
    return;
  }
  if (dw > INT_MAX || dh > INT_MAX) return;  // beyond what the scaler can address; never a real size
  std::uint8_t* origin = offset_pointer(dst.row(0), oy * pitch + ox * 4);
  // The scaler gets the whole picture's size and origin, with the clip relative to that origin.
  // Sampling positions therefore follow from the full picture, and clipping does not shift or
  // stretch the visible part.
  libyuv::ARGBScaleClip(src, static_cast<int>(src_pitch), static_cast<int>(sw), static_cast<int>(sh), origin,
                        static_cast<int>(pitch), static_cast<int>(dw), static_cast<int>(dh),
                        static_cast<int>(clip.left - ox), static_cast<int>(clip.top - oy),
                        static_cast<int>(clip.right - clip.left), static_cast<int>(clip.bottom - clip.top),
                        libyuv::kFilterBilinear);
}

}  // namespace

// Centres the picture, so the result can reach past the canvas. For a 1440×1080 source on a
// 1920×1080 canvas, Fit scales by 1 and gives columns 240 to 1680, while Fill scales by 4/3 and
// gives rows -180 to 1260. Center keeps the source size.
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
  // The far edge is the rounded near edge plus the rounded size, so the placed size does not
  // depend on how the position was rounded.
  p.right = saturate32(std::int64_t{p.left} + saturate32(std::round(scaled_w)));
  p.bottom = saturate32(std::int64_t{p.top} + saturate32(std::round(scaled_h)));
  return p;
}

void bgra_to_nv12(const std::uint8_t* src, std::size_t src_pitch, std::uint32_t width, std::uint32_t height,
                  d3d::Nv12Texture& dst, ColorRange range) {
  const Coeffs c = coeffs_for(range);
  // Rows are taken in pairs because each CbCr row covers two Y rows. The even canvas size enforced
  // by create leaves no row or column without a partner.
  for (std::uint32_t y = 0; y + 1 < height; y += 2) {
    convert_row_pair(src + y * src_pitch, src + (y + 1) * src_pitch, dst.y_plane() + y * dst.y_pitch,
                     dst.y_plane() + (y + 1) * dst.y_pitch, dst.uv_plane() + (y / 2) * dst.uv_pitch, width, c);
  }
}

core::Result<Compositor> Compositor::create(d3d::DevicePtr device, const CompositorParams& params) {
  if (params.width == 0 || params.height == 0) {
    return core::fail(core::EngineError::bad_config("compositor 畫布尺寸不能為零"));
  }
  if (params.width % 2 != 0 || params.height % 2 != 0) {
    return core::fail(core::EngineError::bad_config("compositor 畫布必須是偶數尺寸（NV12 限制）"));
  }
  Compositor c;
  // At least two buffers, so the latest result is not overwritten by the very next frame. A
  // requested ring of 0 or 1 becomes 2, and 20 becomes 8.
  const std::size_t count = std::clamp<std::size_t>(params.ring, 2, 8);
  for (std::size_t i = 0; i < count; ++i) c.ring_.push_back(d3d::allocate_nv12(params.width, params.height));
  c.params_ = params;
  c.device_ = std::move(device);
  log::info(kLog, "compositor 建立完成",
            {log::field("canvas", core::Size{params.width, params.height}), log::field("policy", policy_name(params.policy)),
             log::field("crop", core::debug_string(params.crop)), log::field("range", range_name(params.range)),
             log::field("ring", count)});
  return c;
}

// source is in input pixels and dest in canvas pixels. The crop is cut to the input first; if
// nothing is left there is no geometry, which compose reports as an error and map_point as no
// point.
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
  // Points outside the cropped source have no place on the canvas. A source of zero width or
  // height fails these tests for every point, so the divisions below never see a zero size.
  if (px < s.x || std::int64_t{px} >= std::int64_t{s.x} + s.width) return std::nullopt;
  if (py < s.y || std::int64_t{py} >= std::int64_t{s.y} + s.height) return std::nullopt;
  const double kx = static_cast<double>(std::int64_t{g->dest.right} - g->dest.left) / s.width;
  const double ky = static_cast<double>(std::int64_t{g->dest.bottom} - g->dest.top) / s.height;
  // Scales the distance from the crop's corner and adds the placed corner: a 1280×720 source
  // fitted to 1920×1080 maps x = 100 to 150. The result is not cut to the canvas, so under Fill it
  // can be negative or lie past the edge.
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

core::Result<d3d::Nv12Texture> Compositor::compose(const source::CapturedFrame& frame,
                                                   std::span<const OverlayLayer> layers) {
  // If either reported dimension is zero, both are replaced by the texture's, so the two never
  // come from different sources.
  const bool has_content = frame.width != 0 && frame.height != 0;
  std::uint32_t in_w = has_content ? frame.width : frame.texture_width();
  std::uint32_t in_h = has_content ? frame.height : frame.texture_height();
  if (in_w == 0 || in_h == 0) return core::fail(core::EngineError::other("畫格內容與材質尺寸皆為零"));
  // Content reported larger than its buffer (one frame after a resize) is cut to the buffer.
  const bool has_buffer = frame.texture.bytes != nullptr;
  in_w = has_buffer ? std::min(in_w, frame.texture_width()) : 0;
  in_h = has_buffer ? std::min(in_h, frame.texture_height()) : 0;
  if (in_w == 0 || in_h == 0) return core::fail(core::EngineError::other("畫格內容與材質尺寸皆為零"));

  if (!geometry_ || geometry_->input != core::Size{in_w, in_h}) {
    log::debug(kLog, "重建 video processor",
               {log::field("input", core::Size{in_w, in_h}), log::field("canvas", core::Size{params_.width, params_.height})});
    // Cleared before recomputing, so a crop that misses the input leaves the cache empty and the
    // next frame computes its geometry again.
    geometry_.reset();
    auto g = geometry_for(in_w, in_h);
    if (!g) {
      return core::fail(core::EngineError::bad_config(fmt::format("裁切區域 {} 完全落在來源 {} 之外",
                                                                  core::debug_string(*params_.crop),
                                                                  core::Size{in_w, in_h})));
    }
    geometry_ = *g;
  }
  const Geometry& g = *geometry_;

  // The limit applies to list positions, before invisible layers are dropped, so a layer with zero
  // alpha within the first max_overlays_ entries still uses up a place.
  const std::size_t take = std::min(max_overlays_, layers.size());
  if (layers.size() > max_overlays_) warn_over_capacity(layers.size());
  std::vector<const OverlayLayer*> drawn;
  for (std::size_t i = 0; i < take; ++i) {
    const OverlayLayer& l = layers[i];
    // Written as a negated comparison so that a NaN alpha is skipped too.
    if (l.rect.width == 0 || l.rect.height == 0 || !(l.alpha > 0.0f)) continue;
    drawn.push_back(&l);
  }

  // Failed frames return above this point and use up no slot. With three buffers, the fourth
  // successful frame writes over the first one's bytes, which the returned texture shares.
  d3d::Nv12Texture& canvas = ring_[frame_count_ % ring_.size()];
  ++frame_count_;

  const std::uint8_t* src = frame.texture.row(0) + std::size_t(g.source.y) * frame.texture.pitch + std::size_t(g.source.x) * 4;
  const bool fills_canvas = g.dest == Placed{0, 0, static_cast<std::int32_t>(params_.width), static_cast<std::int32_t>(params_.height)};
  // With no layers and no scaling or offset, the frame can be converted without passing through
  // canvas_. Both size tests matter: a 960×540 source scaled up also fills a 1920×1080 canvas but
  // must be scaled first.
  if (drawn.empty() && fills_canvas && g.source.width == params_.width && g.source.height == params_.height) {
    bgra_to_nv12(src, frame.texture.pitch, params_.width, params_.height, canvas, params_.range);
    return canvas;
  }

  if (!canvas_.bytes) canvas_ = d3d::allocate_bgra(params_.width, params_.height);
  draw_source(frame, g);
  // Layers blend with what canvas_ already holds, so the source must be drawn first, and later
  // layers cover earlier ones. Capping alpha at 1 keeps the blend weights in draw_layer from going
  // negative.
  for (const OverlayLayer* l : drawn) draw_layer(*l, std::min(l->alpha, 1.0f));
  bgra_to_nv12(canvas_.row(0), canvas_.pitch, params_.width, params_.height, canvas, params_.range);
  return canvas;
}

void Compositor::draw_source(const source::CapturedFrame& frame, const Geometry& g) {
  const std::int64_t cw = params_.width, ch = params_.height;
  const Span64 dest{g.dest.left, g.dest.top, g.dest.right, g.dest.bottom};
  const Span64 clip = intersect(dest, cw, ch);
  // Happens when the scaled size rounds to nothing: an 8000×1 source fitted to 1920×1080 is 0.24
  // rows high, so the canvas is plain black.
  if (clip.empty()) {
    fill(canvas_, 0, 0, cw, ch);
    return;
  }
  // Background only where the picture does not reach.
  fill(canvas_, 0, 0, cw, clip.top);
  fill(canvas_, 0, clip.bottom, cw, ch);
  // The side bars span only the picture's rows, since the bands above and below already cover the
  // full width. Bars of no size are dropped inside fill.
  fill(canvas_, 0, clip.top, clip.left, clip.bottom);
  fill(canvas_, clip.right, clip.top, cw, clip.bottom);
  const std::uint8_t* src =
      frame.texture.row(0) + std::size_t(g.source.y) * frame.texture.pitch + std::size_t(g.source.x) * 4;
  scale_into(src, frame.texture.pitch, g.source.width, g.source.height, canvas_, dest.left, dest.top,
             dest.right - dest.left, dest.bottom - dest.top, clip);
}

void Compositor::draw_layer(const OverlayLayer& layer, float alpha) {
  const d3d::BgraTexture& tex = layer.texture;
  if (!tex.bytes || tex.width == 0 || tex.height == 0) return;
  const core::Rect part = layer.source_rect ? layer.source_rect->clamp_to(tex.width, tex.height)
                                            : core::Rect{0, 0, tex.width, tex.height};
  if (part.width == 0 || part.height == 0) return;
  const Span64 dest{layer.rect.x, layer.rect.y, std::int64_t{layer.rect.x} + layer.rect.width,
                    std::int64_t{layer.rect.y} + layer.rect.height};
  const Span64 clip = intersect(dest, params_.width, params_.height);
  if (clip.empty()) return;

  // The layer's pixels for the clipped area, scaled first when the layer is drawn at another size.
  const std::uint8_t* src = tex.row(0) + std::size_t(part.y) * tex.pitch + std::size_t(part.x) * 4;
  std::size_t src_pitch = tex.pitch;
  // How far the visible area lies inside the layer: a layer at x = -50 has sx = 50.
  std::int64_t sx = clip.left - dest.left, sy = clip.top - dest.top;
  if (part.width != layer.rect.width || part.height != layer.rect.height) {
    const std::uint32_t tw = static_cast<std::uint32_t>(clip.right - clip.left);
    const std::uint32_t th = static_cast<std::uint32_t>(clip.bottom - clip.top);
    // Grows in either direction but keeps the larger old dimension, so layers of alternating
    // shapes do not cause a new allocation each time.
    if (layer_temp_.width < tw || layer_temp_.height < th) {
      layer_temp_ = d3d::allocate_bgra(std::max(tw, layer_temp_.width), std::max(th, layer_temp_.height));
    }
    // The negative origin puts the first visible pixel at (0, 0) of layer_temp_, which is why sx
    // and sy return to zero afterwards.
    scale_into(src, tex.pitch, part.width, part.height, layer_temp_, -sx, -sy, layer.rect.width,
               layer.rect.height, Span64{0, 0, tw, th});
    src = layer_temp_.row(0);
    src_pitch = layer_temp_.pitch;
    sx = sy = 0;
  }

  // Straight alpha: Cd = Cs·As·Ap + Cd·(1 − As·Ap), with As·Ap in units of 1/65280.
  const std::int32_t ap = static_cast<std::int32_t>(std::lround(alpha * 256.0f));
  for (std::int64_t y = clip.top; y < clip.bottom; ++y) {
    const std::uint8_t* s = src + (sy + y - clip.top) * static_cast<std::int64_t>(src_pitch) + sx * 4;
    std::uint8_t* d = canvas_.row(static_cast<std::uint32_t>(y)) + clip.left * 4;
    for (std::int64_t x = 0; x < clip.right - clip.left; ++x, s += 4, d += 4) {
      const std::int32_t w = s[3] * ap;
      if (w == 0) continue;
      // The weights add up to 65280, and 32640 is half of it, for rounding. An opaque pixel at
      // alpha 0.5 has w = 32640, so 200 over 100 gives 150. The canvas's alpha byte stays as it
      // is, since the NV12 conversion does not read it.
      for (int k = 0; k < 3; ++k) d[k] = static_cast<std::uint8_t>((s[k] * w + d[k] * (65280 - w) + 32640) / 65280);
    }
  }
}

}  // namespace qor::capture::compositor
