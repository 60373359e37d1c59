#pragma once
// Helpers shared by this component's tests: moving NV12 pictures, temporary folders, child commands.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "qor-capture/surface.hpp"

namespace qor::encode::testing {

// A picture that moves with `n`: diagonal luma ramp, a travelling bright block, drifting chroma.
inline capture::surface::Nv12Texture moving_frame(std::uint32_t w, std::uint32_t h, int n) {
  capture::surface::Nv12Texture t = capture::surface::allocate_nv12(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = t.y_plane() + y * t.y_pitch;
    for (std::uint32_t x = 0; x < w; ++x) row[x] = static_cast<std::uint8_t>(16 + (x + y + 3 * n) % 200);
  }
  const std::uint32_t bx = static_cast<std::uint32_t>(n * 7) % (w - 32);
  for (std::uint32_t y = h / 3; y < h / 3 + 32; ++y) std::fill_n(t.y_plane() + y * t.y_pitch + bx, 32, 235);
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    std::uint8_t* row = t.uv_plane() + y * t.uv_pitch;
    for (std::uint32_t x = 0; x < w; x += 2) {
      row[x] = static_cast<std::uint8_t>(64 + (x + n) % 128);
      row[x + 1] = static_cast<std::uint8_t>(64 + (y + 2 * n) % 128);
    }
  }
  return t;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char pattern[] = "/tmp/qor-encode-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) path = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Standard output of a shell command built by the test from fixed text and its own temporary paths.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace qor::encode::testing
