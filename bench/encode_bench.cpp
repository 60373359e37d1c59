// Software H.264 encoding speed of the preset the recorder uses, with the encoder held to two CPUs
// (the machine the pipeline must keep 60 fps on).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qor-capture/surface.hpp"
#include "qor-core/frame.hpp"
#include "qor-encode/video.hpp"
#include "qor-encode/x264_encoder.hpp"

namespace {

using qor::capture::surface::Nv12Texture;
using qor::encode::video::EncodedPacket;
using qor::encode::video::VideoEncoder;
using qor::encode::x264_encoder::X264Encoder;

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

// 60 fps on the software encoder.
qor::core::VideoConfig software_config(std::uint32_t width, std::uint32_t height, qor::core::RateControl rate) {
  qor::core::VideoConfig config;
  config.width = width;
  config.height = height;
  config.fps_num = 60;
  config.fps_den = 1;
  config.rate_control = rate;
  config.backend = qor::core::EncoderBackend::Software;
  return config;
}

void BM_EncodeX264(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  if (!pin_to_two_cpus()) {
    state.SkipWithError("cannot pin to two CPUs");
    return;
  }
  const auto frames = moving_frames(width, height, 60);
  auto encoder = VideoEncoder::create(qor::capture::surface::RenderDevice{"CPU", {1, 0}, ""},
                                      software_config(width, height, qor::core::RateCqp{23}));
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

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr std::uint32_t kStillWidth = 1920;
constexpr std::uint32_t kStillHeight = 1080;
constexpr std::uint32_t kAreaX = 720;
constexpr std::uint32_t kAreaY = 400;
constexpr std::uint32_t kAreaWidth = 480;
constexpr std::uint32_t kAreaHeight = 270;
constexpr int kAreaPictures = 30;

// Screen text: lines 16 pixels high of 8-pixel-wide glyphs, dark on light, picked by a hash of
// their place; `seed` gives another text.
std::uint8_t text_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  const std::uint32_t line = y / 16;
  const std::uint32_t gx = x % 8;
  const std::uint32_t gy = y % 16;
  if (gx >= 5 || gy < 3 || gy >= 12) return 225;
  std::uint32_t h = (line * 0x9e3779b1u) ^ ((x / 8) * 0x85ebca6bu) ^ seed;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  if (h % 5 == 0) return 225;  // a space
  return (h >> (gx + 5 * (gy - 3) % 27)) & 1 ? 35 : 225;
}

// A still desktop (a page of text that never changes) with one 480x270 window whose text scrolls
// by 6 rows per picture: `kAreaPictures` distinct pictures.
std::vector<Nv12Texture> still_frames() {
  std::vector<Nv12Texture> frames;
  for (int n = 0; n < kAreaPictures; ++n) {
    Nv12Texture t = qor::capture::surface::allocate_nv12(kStillWidth, kStillHeight);
    for (std::uint32_t y = 0; y < kStillHeight; ++y) {
      std::uint8_t* row = t.y_plane() + y * t.y_pitch;
      for (std::uint32_t x = 0; x < kStillWidth; ++x) row[x] = text_pixel(x, y, 1);
    }
    for (std::uint32_t y = 0; y < kAreaHeight; ++y) {
      std::uint8_t* row = t.y_plane() + (kAreaY + y) * t.y_pitch + kAreaX;
      for (std::uint32_t x = 0; x < kAreaWidth; ++x) row[x] = text_pixel(x, y + 6 * static_cast<std::uint32_t>(n), 2);
    }
    for (std::uint32_t y = 0; y < kStillHeight / 2; ++y) {
      std::uint8_t* row = t.uv_plane() + y * t.uv_pitch;
      for (std::uint32_t x = 0; x < kStillWidth; x += 2) {
        row[x] = static_cast<std::uint8_t>(120 + (x / 64) % 16);
        row[x + 1] = static_cast<std::uint8_t>(120 + (y / 32) % 16);
      }
    }
    frames.push_back(std::move(t));
  }
  return frames;
}

// What changed in frame n of the still desktop: everything at first, then the area on every new
// picture (even frames), nothing on the repeats between them.
qor::core::BlockChanges still_changes(std::int64_t n) {
  qor::core::BlockChanges changes(kStillWidth, kStillHeight);
  if (n == 0) {
    changes.mark_all();
  } else if (n % 2 == 0) {
    changes.mark(qor::core::Rect{static_cast<std::int32_t>(kAreaX), static_cast<std::int32_t>(kAreaY), kAreaWidth,
                                 kAreaHeight});
  }
  return changes;
}

// One frame into the encoder under test and its packets out (dropped).
bool feed(VideoEncoder& encoder, const Nv12Texture& frame, std::int64_t time, const qor::core::BlockChanges* changes,
          std::vector<EncodedPacket>& packets) {
  packets.clear();
  return encoder.submit(frame, time, changes) && encoder.poll(packets);
}
bool feed(std::unique_ptr<X264Encoder>& encoder, const Nv12Texture& frame, std::int64_t time,
          const qor::core::BlockChanges* changes, std::vector<EncodedPacket>& packets) {
  packets.clear();
  return encoder->submit(frame, time, false, changes) && encoder->poll(packets);
}
void drain(VideoEncoder& encoder, std::vector<EncodedPacket>& packets) { (void)encoder.finish(packets); }
void drain(std::unique_ptr<X264Encoder>& encoder, std::vector<EncodedPacket>& packets) {
  (void)encoder->finish(packets);
}

// 1080p60 of the still desktop whose area changes at 30 fps (every other frame repeats the one
// before), with changed-block maps or without, on the encoder `open()` gives; or, without `still`,
// full motion. Reports the process's CPU time per frame, encoder threads included.
template <class Open>
void encode_desktop(benchmark::State& state, bool still, bool maps, Open&& open) {
  if (!pin_to_two_cpus()) {
    state.SkipWithError("cannot pin to two CPUs");
    return;
  }
  const auto frames = still ? still_frames() : moving_frames(kStillWidth, kStillHeight, kAreaPictures);
  auto encoder = open();
  if (!encoder) {
    state.SkipWithError(encoder.error().to_string().c_str());
    return;
  }
  const std::int64_t step = qor::encode::video::frame_duration(60, 1);
  std::vector<EncodedPacket> packets;
  std::int64_t n = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    const auto changes = still_changes(n);
    const auto& frame = frames[static_cast<std::size_t>((still ? n / 2 : n) % kAreaPictures)];
    if (!feed(*encoder, frame, n * step, still && maps ? &changes : nullptr, packets)) {
      state.SkipWithError("encoding failed");
      break;
    }
    ++n;
  }
  const double cpu = process_cpu_seconds() - cpu_start;
  drain(*encoder, packets);
  if (n == 0) return;
  state.counters["cpu_ms_per_frame"] = cpu * 1000 / static_cast<double>(n);
  state.counters["cpu_s_per_s_at_60"] = cpu * 60 / static_cast<double>(n);
}

// Through `VideoEncoder`, as the recorder uses it; argument: with maps (1) or without (0).
void BM_EncodeStillDesktop(benchmark::State& state) {
  encode_desktop(state, true, state.range(0) != 0, [] {
    return VideoEncoder::create(qor::capture::surface::RenderDevice{"CPU", {1, 0}, ""},
                                software_config(kStillWidth, kStillHeight, qor::core::RateCqp{20}));
  });
}
BENCHMARK(BM_EncodeStillDesktop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

// The x264 encoder with a given number of frame threads (0: x264's own choice), with maps (1) or
// without (0).
void BM_EncodeStillDesktopThreads(benchmark::State& state) {
  encode_desktop(state, true, state.range(1) != 0, [&] {
    return X264Encoder::create(software_config(kStillWidth, kStillHeight, qor::core::RateCqp{20}),
                               qor::encode::video::KeyframePlacement::EveryInterval, static_cast<int>(state.range(0)));
  });
}
BENCHMARK(BM_EncodeStillDesktopThreads)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0)
    ->UseRealTime();

// Full motion on the x264 encoder with a given number of frame threads (0: x264's own choice): what
// each thread costs in CPU beyond the coding itself.
void BM_EncodeMotionThreads(benchmark::State& state) {
  encode_desktop(state, false, false, [&] {
    return X264Encoder::create(software_config(kStillWidth, kStillHeight, qor::core::RateCqp{20}),
                               qor::encode::video::KeyframePlacement::EveryInterval, static_cast<int>(state.range(0)));
  });
}
BENCHMARK(BM_EncodeMotionThreads)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

}  // namespace
