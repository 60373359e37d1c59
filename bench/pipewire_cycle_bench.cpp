// What the PipeWire stream's real-time callback costs per picture at 3840x2160, which must stay well
// within a cycle (16.7 ms at 60 Hz) or the compositor runs out of buffers: a BGRx picture in a shared
// file, as mutter sends it (no damage), read as the callback reads it. Arg 0: converted into a texture in
// the callback and compared with the previous picture, as the callback did before, the frame taken and
// dropped at once (the previous texture is rewritten in place); 3: the same while the last frame taken
// is still held, as the video thread holds it while it composes (another texture is written whole);
// 1: only copied out for the converting thread, from a file sealed against shrinking; 2: the same from a
// file that is not sealed (the copy runs under the SIGBUS guard). No compositor needed: the picture is
// made here.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include "qor-capture/wayland/pipewire_frames.hpp"
#include "qor-capture/wayland/pipewire_handoff.hpp"
#include "qor-capture/wayland/pipewire_intake.hpp"

namespace {

using namespace qor::capture;

constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;
constexpr std::size_t kStride = std::size_t{kWidth} * 4;
constexpr std::size_t kBytes = kStride * kHeight;

// The compositor's buffer: a file holding the picture, mapped as PipeWire maps it.
struct SharedPicture {
  int fd = memfd_create("quorin-bench", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  std::uint8_t* map = nullptr;
  spa_chunk chunk{};
  spa_data data{};
  spa_meta_header header{};
  spa_meta meta{};
  spa_buffer buffer{};

  explicit SharedPicture(bool sealed) {
    if (ftruncate(fd, static_cast<off_t>(kBytes)) != 0) return;
    if (sealed) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    map = static_cast<std::uint8_t*>(mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    for (std::size_t i = 0; i < kBytes; ++i) map[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    chunk.size = static_cast<std::uint32_t>(kBytes);
    chunk.stride = static_cast<std::int32_t>(kStride);
    data.type = SPA_DATA_MemFd;
    data.fd = fd;
    data.maxsize = static_cast<std::uint32_t>(kBytes);
    data.data = map;
    data.chunk = &chunk;
    meta = spa_meta{SPA_META_Header, sizeof header, &header};
    buffer.n_metas = 1;
    buffer.metas = &meta;
    buffer.n_datas = 1;
    buffer.datas = &data;
  }
  ~SharedPicture() {
    munmap(map, kBytes);
    close(fd);
  }
};

void BM_ProcessCycle4K(benchmark::State& state) {
  const auto mode = state.range(0);
  SharedPicture shared(mode != 2);
  pipewire_intake::Intake intake(false, std::nullopt);
  intake.set_format(pipewire_frames::PixelFormat::Bgrx, {kWidth, kHeight});
  pipewire_frames::FrameStore store(7, true, false);
  pipewire_handoff::Handoff handoff;
  const qor::core::Rect area{0, 0, kWidth, kHeight};
  std::uint64_t n = 0;
  qor::capture::source::CapturedFrame held;
  const auto cycle = [&] {
    // One pixel changes between pictures, as a clock on a still screen would.
    shared.map[(n++ % kHeight) * kStride + 400] ^= 1;
    benchmark::DoNotOptimize(intake.arrive(shared.buffer));
    const pipewire_intake::BufferMemory memory(shared.data);
    if (mode == 0 || mode == 3) {
      const pipewire_frames::Picture picture{shared.map, kStride, pipewire_frames::PixelFormat::Bgrx};
      benchmark::DoNotOptimize(store.put_picture(picture, area, std::nullopt, {}, 0));
      if (mode == 0) store.take();
      else held = store.take();
    } else {
      benchmark::DoNotOptimize(intake.copy_out(shared.buffer, memory, handoff.slot()));
      handoff.publish();
    }
    intake.stored();
    benchmark::ClobberMemory();
  };
  // The textures and copies are made, and their memory touched, with the stream's first pictures.
  for (int i = 0; i < 4; ++i) cycle();
  for (auto _ : state) cycle();
}
// A second's worth of pictures at 60 Hz.
BENCHMARK(BM_ProcessCycle4K)->Arg(0)->Arg(3)->Arg(1)->Arg(2)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
