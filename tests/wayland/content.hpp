// What the Wayland test client draws, shared with the tests that check recordings of it: a still
// picture, and counter bands that show a number in binary, so that every recorded frame can be read
// back as the one screen state it shows (or found to be a mix of two).
#pragma once

#include <cstdint>
#include <optional>

namespace qor::testenv {

// Counter bands: kBits columns, most significant bit left; in the top half a set bit is white, in the
// bottom half the same bit is drawn inverted. A frame torn between two counters shows some column
// equal in both halves.
inline constexpr int kBits = 12;

// 0xAARRGGBB, opaque.
inline uint32_t bands_pixel(uint32_t counter, int x, int y, int width, int height) {
  const int column = x * kBits / width;
  const bool bit = (counter >> (kBits - 1 - column)) & 1u;
  const bool white = (y < height / 2) ? bit : !bit;
  return white ? 0xFFFFFFFFu : 0xFF000000u;
}

// Eight colour bars over the top two thirds, a grey ramp below: every region differs from its
// neighbours, so a shifted or scaled picture does not match.
inline uint32_t still_pixel(int x, int y, int width, int height) {
  static constexpr uint32_t kBars[8] = {0xFFC0C0C0u, 0xFFC0C000u, 0xFF00C0C0u, 0xFF00C000u,
                                        0xFFC000C0u, 0xFFC00000u, 0xFF0000C0u, 0xFF101010u};
  if (y < height * 2 / 3) return kBars[x * 8 / width];
  const uint32_t grey = uint32_t(x * 255 / (width > 1 ? width - 1 : 1));
  return 0xFF000000u | grey << 16 | grey << 8 | grey;
}

// Full motion: every pixel changes from one step to the next.
inline uint32_t motion_pixel(uint32_t step, int x, int y) {
  const uint32_t a = uint32_t(x) + step * 7u, b = uint32_t(y) + step * 5u;
  return 0xFF000000u | ((a ^ b) & 255u) << 16 | ((a + b) & 255u) << 8 | ((a * 3u + step) & 255u);
}

// The pointer's picture while it is over the client: a 16x16 square, red with a 2-pixel blue border,
// hot spot at its top-left corner.
inline constexpr int kCursorSize = 16;
inline uint32_t cursor_pixel(int x, int y) {
  const bool border = x < 2 || y < 2 || x >= kCursorSize - 2 || y >= kCursorSize - 2;
  return border ? 0xFF0000FFu : 0xFFFF0000u;
}

// Reads the counter from an RGB24 picture of the bands (as decoded from a recording of the whole
// client); nullopt when some column is neither clearly white nor black, or its halves agree.
inline std::optional<uint32_t> decode_bands(const uint8_t* rgb, int width, int height, int stride) {
  auto luma = [&](int x, int y) {
    const uint8_t* p = rgb + size_t(y) * size_t(stride) + size_t(x) * 3;
    return (int(p[0]) + int(p[1]) + int(p[2])) / 3;
  };
  uint32_t counter = 0;
  for (int column = 0; column < kBits; ++column) {
    const int x = (2 * column + 1) * width / (2 * kBits);
    const int top = luma(x, height / 4);
    const int bottom = luma(x, height * 3 / 4);
    const bool top_white = top > 192, top_black = top < 64;
    const bool bottom_white = bottom > 192, bottom_black = bottom < 64;
    if (!(top_white && bottom_black) && !(top_black && bottom_white)) return std::nullopt;
    counter = counter << 1 | (top_white ? 1u : 0u);
  }
  return counter;
}

}  // namespace qor::testenv
