// What a Wayland frame costs us once the compositor has handed it over: copying a 1920x1080 BGRx
// shared-memory picture into our own BGRA texture, alone (the compositor said what changed), and while
// comparing every row with the previous picture (it said nothing, as mutter 43 does). No compositor
// needed: the picture is made here.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "qor-capture/compose/changed_area.hpp"
#include "qor-capture/wayland/pipewire_frames.hpp"
#include "qor-capture/surface.hpp"

namespace {

using namespace qor::capture;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

std::vector<std::uint8_t> picture_bytes() {
  std::vector<std::uint8_t> bytes(std::size_t{kWidth} * kHeight * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return bytes;
}

// state.range(0): 0 = copy only, 1 = copy and compare with the previous picture in another texture,
// 2 = the same in place (the previous picture's texture is rewritten).
void BM_CopyPicture1080p(benchmark::State& state) {
  const auto mode = state.range(0);
  auto bytes = picture_bytes();
  const pipewire_frames::Picture picture{bytes.data(), std::size_t{kWidth} * 4, pipewire_frames::PixelFormat::Bgrx};
  const qor::core::Rect area{0, 0, kWidth, kHeight};
  auto before = surface::allocate_bgra(kWidth, kHeight);
  auto target = surface::allocate_bgra(kWidth, kHeight);
  pipewire_frames::copy_picture(picture, area, nullptr, before, nullptr);
  changed_area::ChangedArea changes({kWidth, kHeight});
  std::uint64_t n = 0;
  for (auto _ : state) {
    // One pixel changes between frames, as a clock on a still screen would.
    bytes[(n++ % kHeight) * kWidth * 4 + 400] ^= 1;
    changes.clear();
    if (mode == 0) {
      pipewire_frames::copy_picture(picture, area, nullptr, target, nullptr);
    } else if (mode == 1) {
      // The new picture becomes the one the next is compared with, as in the source.
      pipewire_frames::copy_picture(picture, area, &before, target, &changes);
      std::swap(before, target);
    } else {
      pipewire_frames::copy_picture(picture, area, &before, before, &changes);
    }
    benchmark::DoNotOptimize(changes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyPicture1080p)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
