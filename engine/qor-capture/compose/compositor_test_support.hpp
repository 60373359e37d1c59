#pragma once
// Helpers for tests that check canvases drawn in part: pictures of per-pixel noise, canvases as plain
// bytes, and the 16×16 blocks where two canvases differ.

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qor-capture/surface.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::compositor::test_support {

// Every pixel of `r` its own opaque colour, so any misplaced or stale pixel shows.
inline void scribble(surface::BgraTexture& t, core::Rect r, unsigned seed) {
  std::mt19937 rng(seed);
  const core::Rect c = r.clamp_to(t.width, t.height);
  for (std::uint32_t y = 0; y < c.height; ++y)
    for (std::uint32_t x = 0; x < c.width; ++x) {
      std::uint8_t* p = t.row(c.y + y) + (c.x + x) * 4;
      const std::uint32_t v = rng();
      std::memcpy(p, &v, 3);
      p[3] = 255;
    }
}

inline surface::BgraTexture noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  auto t = surface::allocate_bgra(w, h);
  scribble(t, {0, 0, w, h}, seed);
  return t;
}

// A deep copy, so that changing one picture leaves the other as it was.
inline surface::BgraTexture copy(const surface::BgraTexture& t) {
  auto out = surface::allocate_bgra(t.width, t.height);
  std::memcpy(out.row(0), t.row(0), t.pitch * t.height);
  return out;
}

using Planes = std::vector<std::uint8_t>;

// Both planes, row by row without the padding.
inline Planes planes(const surface::Nv12Texture& t) {
  Planes out;
  for (std::uint32_t y = 0; y < t.height; ++y)
    out.insert(out.end(), t.y_plane() + y * t.y_pitch, t.y_plane() + y * t.y_pitch + t.width);
  for (std::uint32_t y = 0; y < t.height / 2; ++y)
    out.insert(out.end(), t.uv_plane() + y * t.uv_pitch, t.uv_plane() + y * t.uv_pitch + t.width);
  return out;
}

using Blocks = std::set<std::pair<std::uint32_t, std::uint32_t>>;

// Blocks (column, row) where two canvases of w × h differ in luma or chroma.
inline Blocks differing_blocks(const Planes& a, const Planes& b, std::uint32_t w, std::uint32_t h) {
  Blocks out;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t yi = std::size_t{y} * w + x;
      const std::size_t ci = std::size_t{w} * h + std::size_t{y / 2} * w + (x & ~1u);
      if (a[yi] != b[yi] || a[ci] != b[ci] || a[ci + 1] != b[ci + 1]) out.insert({x / 16, y / 16});
    }
  return out;
}

// The blocks of `differ` that `changes` does not flag, as " (column,row)" each; empty when all are.
inline std::string unflagged(const core::BlockChanges& changes, const Blocks& differ) {
  std::string out;
  for (auto [c, r] : differ)
    if (!changes.changed(c, r)) out += " (" + std::to_string(c) + "," + std::to_string(r) + ")";
  return out;
}

}  // namespace qor::capture::compositor::test_support
