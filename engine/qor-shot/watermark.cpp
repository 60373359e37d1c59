/*
 * Works out where a watermark goes on a picture and how large it is, then blends it into the
 * pixels in place. watermark_layer turns size, anchor and margins into a rectangle, or into
 * nothing when there is nothing to draw. blend_watermark asks it for that rectangle, clips it to
 * the picture and maps each remaining pixel back to the watermark image, mixing up to four
 * neighbours found by sample_axis. The small helpers at the top keep extreme or NaN settings from
 * reaching an undefined conversion.
 */
#include "qor-shot/watermark.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

// The blend is exact to the bit in single precision: this file is built with -ffp-contract=off so the
// compiler never fuses a multiply and an add.

namespace qor::shot {
namespace {

// Float → integer conversions truncate toward zero and saturate; NaN becomes 0.
std::uint32_t to_u32(float v) {
  // Written as a negation so that NaN, for which each comparison is false, is caught too.
  if (!(v > 0.0f)) return 0;
  // 2^32 is exact as a float, while the largest 32-bit value is not and would round up to it.
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::int32_t to_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// fmax returns the other operand for NaN, giving 0. The cast drops the fraction: 150.5 becomes
// 150.
std::uint8_t to_u8(float v) { return static_cast<std::uint8_t>(std::fmin(std::fmax(v, 0.0f), 255.0f)); }

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// A NaN opacity becomes 0 here, so no layer is drawn.
float opacity_of(const Watermark& wm) { return std::fmin(std::fmax(wm.opacity, 0.0f), 1.0f); }

enum class Side { Start, Middle, End };

Side side_of(core::AnchorColumn c) {
  return c == core::AnchorColumn::Left ? Side::Start : c == core::AnchorColumn::Right ? Side::End : Side::Middle;
}
Side side_of(core::AnchorRow r) {
  return r == core::AnchorRow::Top ? Side::Start : r == core::AnchorRow::Bottom ? Side::End : Side::Middle;
}

// The left (or top) edge of the layer along one axis; a layer that fits stays wholly inside.
std::int32_t place(Side side, std::int32_t free_space, std::int32_t margin) {
  // Held in 64 bits so that subtracting a large margin cannot overflow.
  std::int64_t pos = 0;
  switch (side) {
    case Side::Start: pos = margin; break;
    case Side::Middle: pos = free_space / 2; break;
    case Side::End: pos = std::int64_t{free_space} - margin; break;
  }
  // With 100 pixels free, an end margin of 20 gives 80, and one of 150 gives -50, which is pulled
  // to 0. A layer larger than the picture is not clamped: with -40 free the middle position is -20
  // and both sides are cut.
  if (free_space >= 0) pos = std::clamp<std::int64_t>(pos, 0, free_space);
  return saturate_i32(pos);
}

// The two neighbouring source positions of layer position `k` along one axis and the weight of the second.
struct AxisSample {
  std::int64_t first, second;
  float t;
};

AxisSample sample_axis(std::int64_t k, std::uint32_t source_len, float layer_len) {
  // Maps pixel centre to pixel centre. For 2 source pixels over 4 layer pixels, k 1 gives 0.25:
  // positions 0 and 1, the second with weight 0.25. k 0 gives -0.25, where both positions clamp to
  // 0, so the edge pixel is repeated.
  const float s = (static_cast<float>(k) + 0.5f) * static_cast<float>(source_len) / layer_len - 0.5f;
  const float f = std::floor(s);
  const std::int64_t last = std::int64_t{source_len} - 1;
  const auto at = static_cast<std::int64_t>(f);
  return {std::clamp<std::int64_t>(at, 0, last), std::clamp<std::int64_t>(at + 1, 0, last), s - f};
}

}  // namespace

std::optional<WatermarkLayer> watermark_layer(std::uint32_t W, std::uint32_t H, const Watermark& wm) {
  const std::uint32_t w = wm.image.width;
  const std::uint32_t h = wm.image.height;
  // Also keeps the divisions by the image size below, and the clamping in sample_axis, from seeing
  // a length of zero.
  if (W == 0 || H == 0 || w == 0 || h == 0) return std::nullopt;
  if (!(opacity_of(wm) > 0.0f)) return std::nullopt;

  const float Wf = static_cast<float>(W), Hf = static_cast<float>(H);
  const float wf = static_cast<float>(w), hf = static_cast<float>(h);
  std::uint32_t tw = 0, th = 0;
  if (const auto* pct = std::get_if<core::WatermarkSizePercent>(&wm.size)) {
    // The percentage refers to the picture's width, and the height follows the image's
    // proportions: 10 percent of 1920 is 192, which makes a 400x100 image 48 high. Neither side
    // gets smaller than 2.
    const float p = std::fmin(std::fmax(pct->percent, 1.0f), 100.0f);
    const float twf = std::fmax(std::round(Wf * p / 100.0f), 2.0f);
    const float thf = std::fmax(std::round(hf * twf / wf), 2.0f);
    tw = to_u32(twf);
    th = to_u32(thf);
  } else if (w <= W && h <= H) {
    // An image that fits keeps its own size.
    tw = w;
    th = h;
  } else {
    // Shrinks by the tighter of the two ratios: 200x50 on a 100x100 picture becomes 100x25. The
    // minimum of 1 keeps a very thin image from rounding to nothing.
    const float s = std::fmin(Wf / wf, Hf / hf);
    tw = std::max(to_u32(std::round(wf * s)), 1u);
    th = std::max(to_u32(std::round(hf * s)), 1u);
  }
  if (tw == 0 || th == 0) return std::nullopt;

  float mx = wm.placement.margin_x, my = wm.placement.margin_y;
  if (wm.placement.unit == core::MarginUnit::Percent) {
    // Horizontal margins are a share of the width, vertical ones of the height: 2 percent of 1920
    // is 38.4, rounded to 38.
    mx = wm.placement.margin_x * Wf / 100.0f;
    my = wm.placement.margin_y * Hf / 100.0f;
  }
  const std::int32_t mxi = to_i32(std::round(mx));
  const std::int32_t myi = to_i32(std::round(my));
  // Negative when the layer is larger than the picture, as a tall image sized by width can be;
  // place relies on the sign.
  const std::int32_t fx = saturate_i32(std::int64_t{W} - std::int64_t{tw});
  const std::int32_t fy = saturate_i32(std::int64_t{H} - std::int64_t{th});

  WatermarkLayer layer;
  layer.width = tw;
  layer.height = th;
  layer.x = place(side_of(core::anchor_column(wm.placement.anchor)), fx, mxi);
  layer.y = place(side_of(core::anchor_row(wm.placement.anchor)), fy, myi);
  return layer;
}

void blend_watermark(std::uint32_t W, std::uint32_t H, std::span<std::uint8_t> pixels, const Watermark& wm) {
  const auto layer = watermark_layer(W, H, wm);
  if (!layer) return;
  const float op = opacity_of(wm);
  const std::uint32_t w = wm.image.width;
  const std::uint32_t h = wm.image.height;
  const float twf = static_cast<float>(layer->width), thf = static_cast<float>(layer->height);
  const std::span<const std::uint8_t> src = wm.image.pixels;

  // Only the layer's rows and columns that fall inside the picture are visited.
  const std::int64_t j_begin = std::max<std::int64_t>(0, -std::int64_t{layer->y});
  // For a layer at y -20, 100 high, on a picture 60 high, rows 20 to 79 are visited. These bounds
  // also keep the sums cast to unsigned below from being negative.
  const std::int64_t j_end = std::min<std::int64_t>(layer->height, std::int64_t{H} - layer->y);
  const std::int64_t i_begin = std::max<std::int64_t>(0, -std::int64_t{layer->x});
  const std::int64_t i_end = std::min<std::int64_t>(layer->width, std::int64_t{W} - layer->x);

  for (std::int64_t j = j_begin; j < j_end; ++j) {
    const std::uint64_t Y = static_cast<std::uint64_t>(layer->y + j);
    const auto [r0, r1, ty] = sample_axis(j, h, thf);

    for (std::int64_t i = i_begin; i < i_end; ++i) {
      const std::uint64_t X = static_cast<std::uint64_t>(layer->x + i);
      const auto [c0, c1, tx] = sample_axis(i, w, twf);

      const struct {
        std::int64_t row, col;
        float weight;
      } taps[4] = {{r0, c0, (1.0f - ty) * (1.0f - tx)},
                   {r0, c1, (1.0f - ty) * tx},
                   {r1, c0, ty * (1.0f - tx)},
                   {r1, c1, ty * tx}};
      float sb = 0.0f, sg = 0.0f, sr = 0.0f, sa = 0.0f;
      for (const auto& tap : taps) {
        if (!(tap.weight > 0.0f)) continue;
        const std::uint64_t at = (static_cast<std::uint64_t>(tap.row) * w + static_cast<std::uint64_t>(tap.col)) * 4;
        // A source buffer shorter than its stated size only loses the missing neighbours.
        if (at + 4 > src.size()) continue;
        const float a = static_cast<float>(src[at + 3]) / 255.0f;
        // Colours are weighted by their alpha, so transparent neighbours do not tint the edges. An
        // opaque 200 and a transparent 0 at equal weight sum to 100 with sa 0.5, and dividing by
        // sa below restores 200.
        const float ka = tap.weight * a;
        sb += ka * static_cast<float>(src[at + 0]);
        sg += ka * static_cast<float>(src[at + 1]);
        sr += ka * static_cast<float>(src[at + 2]);
        sa += ka;
      }
      float cb = 0.0f, cg = 0.0f, cr = 0.0f;
      if (sa > 0.0f) {
        cb = sb / sa;
        cg = sg / sa;
        cr = sr / sa;
      } else {
        sa = 0.0f;
      }
      const float alpha = sa * op;
      const std::uint64_t at = (Y * W + X) * 4;
      // Skips pixels the watermark leaves unchanged, and those past the end of the given buffer.
      if (!(alpha > 0.0f) || at + 4 > pixels.size()) continue;
      const float keep = 1.0f - alpha;
      std::uint8_t* px = pixels.data() + at;
      px[0] = to_u8(alpha * cb + keep * static_cast<float>(px[0]));
      px[1] = to_u8(alpha * cg + keep * static_cast<float>(px[1]));
      px[2] = to_u8(alpha * cr + keep * static_cast<float>(px[2]));
      // Alpha moves toward opaque by the same share: 0 under an alpha of 0.5 becomes 127.
      px[3] = to_u8(alpha * 255.0f + keep * static_cast<float>(px[3]));
    }
  }
}

}  // namespace qor::shot
