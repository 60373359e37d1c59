#pragma once
// The watermark of screenshots: sized, placed and alpha-blended into the picture on the CPU.

#include <cstdint>
#include <optional>
#include <span>

#include "qor-core/frame.hpp"

namespace qor::shot {

struct Watermark {
  core::Image image;  // straight-alpha BGRA
  core::WatermarkSize size;
  core::Placement placement;
  float opacity = 1.0f;  // used clamped to 0..1
};

// Where the watermark lands in a picture; it may stick out of the picture when larger than it.
struct WatermarkLayer {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WatermarkLayer&) const = default;
};

// The layer for a width × height picture; none when nothing would be drawn.
std::optional<WatermarkLayer> watermark_layer(std::uint32_t width, std::uint32_t height, const Watermark& watermark);

// Draws the watermark into the top-down BGRA picture in place; never touches bytes outside `pixels`.
void blend_watermark(std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> pixels,
                     const Watermark& watermark);

}  // namespace qor::shot
