// Compositor throughput per 1080p canvas on one core: the BT.709 converter alone, scale + convert, a
// still screen where one 480×270 window changes, and the same work through libswscale (one thread,
// BT.709, bilinear) for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "qor-capture/compose/compositor.hpp"
#include "qor-capture/enumerate.hpp"
#include "qor-capture/surface.hpp"
#include "qor-capture/testpattern.hpp"

namespace {

using namespace qor::capture;

// A busy picture (gradients, bar, noise block) rather than a flat colour.
surface::BgraTexture picture(std::uint32_t w, std::uint32_t h) {
  auto t = surface::allocate_bgra(w, h);
  testpattern::draw(t, 37);
  return t;
}

void BM_ConvertBgraToNv12(benchmark::State& state) {
  const auto src = picture(1920, 1080);
  auto dst = surface::allocate_nv12(1920, 1080);
  for (auto _ : state) {
    compositor::bgra_to_nv12(src.row(0), src.pitch, 1920, 1080, dst, qor::core::ColorRange::Limited);
    benchmark::DoNotOptimize(dst.y_plane());
  }
}
BENCHMARK(BM_ConvertBgraToNv12)->Unit(benchmark::kMillisecond);

// A 1080p compositor and a frame of the benchmark's source size (its two arguments).
struct ComposeSetup {
  explicit ComposeSetup(const benchmark::State& state) {
    const auto sw = static_cast<std::uint32_t>(state.range(0));
    const auto sh = static_cast<std::uint32_t>(state.range(1));
    auto device = surface::create_device(enumerate::kSoftwareLuid);
    compositor.emplace(*compositor::Compositor::create(*device, {.width = 1920, .height = 1080, .ring = 8}));
    frame.texture = picture(sw, sh);
    frame.width = sw;
    frame.height = sh;
  }
  std::optional<compositor::Compositor> compositor;
  source::CapturedFrame frame;
};

// The compositor's full path for one frame of the given source size into a 1080p canvas.
void BM_Compose(benchmark::State& state) {
  ComposeSetup s(state);
  for (auto _ : state) {
    auto canvas = s.compositor->compose(s.frame, {});
    benchmark::DoNotOptimize(canvas);
  }
}
BENCHMARK(BM_Compose)->Args({1920, 1080})->Args({2560, 1440})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// A still screen of the given size into a 1080p canvas, where each frame only a 480×270 window changes
// (the capture reports it as the changed area); every frame draws a new picture into it.
void BM_ComposeStill(benchmark::State& state) {
  ComposeSetup s(state);
  benchmark::DoNotOptimize(s.compositor->compose(s.frame, {}));  // the whole picture once
  const qor::core::Rect window{700, 400, 480, 270};
  s.frame.dirty = std::vector{window};
  std::uint32_t n = 0;
  for (auto _ : state) {
    for (std::uint32_t y = 0; y < window.height; y += 8) s.frame.texture.row(window.y + y)[window.x * 4] = std::uint8_t(++n);
    auto canvas = s.compositor->compose(s.frame, {});
    benchmark::DoNotOptimize(canvas);
  }
}
BENCHMARK(BM_ComposeStill)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_Swscale(benchmark::State& state) {
  const int sw = static_cast<int>(state.range(0));
  const int sh = static_cast<int>(state.range(1));
  const auto src = picture(sw, sh);
  auto dst = surface::allocate_nv12(1920, 1080);
  SwsContext* ctx = sws_getContext(sw, sh, AV_PIX_FMT_BGRA, 1920, 1080, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const std::uint8_t* in[] = {src.row(0)};
  const int in_pitch[] = {static_cast<int>(src.pitch)};
  std::uint8_t* out[] = {dst.y_plane(), dst.uv_plane()};
  const int out_pitch[] = {static_cast<int>(dst.y_pitch), static_cast<int>(dst.uv_pitch)};
  for (auto _ : state) {
    sws_scale(ctx, in, in_pitch, 0, sh, out, out_pitch);
    benchmark::DoNotOptimize(dst.y_plane());
  }
  sws_freeContext(ctx);
}
BENCHMARK(BM_Swscale)->Args({1920, 1080})->Args({2560, 1440})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace
