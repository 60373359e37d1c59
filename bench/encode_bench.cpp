// Software H.264 encoding speed of the preset the recorder uses, with the encoder held to two CPUs
// (the machine the pipeline must keep 60 fps on).

#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qor-capture/surface.hpp"
#include "qor-encode/video.hpp"

namespace {

using qor::capture::surface::Nv12Texture;
using qor::encode::video::EncodedPacket;
using qor::encode::video::VideoEncoder;

// Keeps this thread, and the encoder threads it starts, on the first two CPUs it may use.
bool pin_to_two_cpus() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  return taken == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
}

// Desktop-like motion: a detailed texture scrolling 4 rows per frame, a window-sized block sliding
// across it, and drifting chroma.
std::vector<Nv12Texture> moving_frames(std::uint32_t w, std::uint32_t h, int count) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> texture(static_cast<std::size_t>(w) * (h + 4 * static_cast<std::uint32_t>(count)));
  for (auto& b : texture) b = static_cast<std::uint8_t>(16 + rng() % 220);
  std::vector<Nv12Texture> frames;
  for (int n = 0; n < count; ++n) {
    Nv12Texture t = qor::capture::surface::allocate_nv12(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* src = texture.data() + static_cast<std::size_t>(y + 4 * static_cast<std::uint32_t>(n)) * w;
      std::copy_n(src, w, t.y_plane() + y * t.y_pitch);
    }
    const std::uint32_t bx = static_cast<std::uint32_t>(n * 16) % (w / 2);
    for (std::uint32_t y = h / 4; y < h / 4 + h / 3; ++y) std::fill_n(t.y_plane() + y * t.y_pitch + bx, w / 3, 200);
    for (std::uint32_t y = 0; y < h / 2; ++y) {
      std::uint8_t* row = t.uv_plane() + y * t.uv_pitch;
      for (std::uint32_t x = 0; x < w; x += 2) {
        row[x] = static_cast<std::uint8_t>(96 + (x / 8 + static_cast<std::uint32_t>(n)) % 64);
        row[x + 1] = static_cast<std::uint8_t>(96 + (y / 8 + 2 * static_cast<std::uint32_t>(n)) % 64);
      }
    }
    frames.push_back(std::move(t));
  }
  return frames;
}

void BM_EncodeX264(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  if (!pin_to_two_cpus()) {
    state.SkipWithError("cannot pin to two CPUs");
    return;
  }
  const auto frames = moving_frames(width, height, 60);
  qor::core::VideoConfig config;
  config.width = width;
  config.height = height;
  config.fps_num = 60;
  config.fps_den = 1;
  config.backend = qor::core::EncoderBackend::Software;
  auto encoder = VideoEncoder::create(qor::capture::surface::RenderDevice{"CPU", {1, 0}, ""}, config);
  if (!encoder) {
    state.SkipWithError(encoder.error().to_string().c_str());
    return;
  }
  const std::int64_t step = qor::encode::video::frame_duration(60, 1);
  std::vector<EncodedPacket> packets;
  std::int64_t n = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    if (!encoder->submit(frames[static_cast<std::size_t>(n % 60)], n * step) || !encoder->poll(packets)) {
      state.SkipWithError("encoding failed");
      break;
    }
    ++n;
    for (const auto& p : packets) bytes += p.data.size();
    packets.clear();
  }
  (void)encoder->finish(packets);  // after the timed loop
  state.counters["fps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["kbit_per_frame"] = n > 0 ? static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(n) : 0;
}
BENCHMARK(BM_EncodeX264)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0)
    ->UseRealTime();

}  // namespace
