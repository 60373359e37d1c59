// What the PipeWire stream's real-time callback costs per picture at 3840x2160, which must stay well
// within a cycle (16.7 ms at 60 Hz) or the compositor runs out of buffers: a BGRx picture in a shared
// file, as mutter sends it (no damage), read as the callback reads it. Arg 0: converted into a texture in
// the callback and compared with the previous picture, as the callback did before, the frame taken and
// dropped at once (the previous texture is rewritten in place); 3: the same while the last frame taken
// is still held, as the video thread holds it while it composes (another texture is written whole);
// 1: only copied out for the converting thread, from a file sealed against shrinking; 2: the same from a
// file that is not sealed (the copy runs under the SIGBUS guard). No compositor needed: the picture is
// made here.
//
// BM_CycleWhileOwnerWaits: the whole cycle as the stream runs it, while another thread holds the owner's
// lock throughout (as a thread stuck logging under it would): arg 0, the pointer moved alone; 1, the
// pointer moved over a 1920x1080 picture from a sealed file.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <mutex>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/stream.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#pragma GCC diagnostic pop

#include "qor-capture/wayland/pipewire_frames.hpp"
#include "qor-capture/wayland/pipewire_handoff.hpp"
#include "qor-capture/wayland/pipewire_intake.hpp"
#include "qor-capture/wayland/pipewire_receive.hpp"

namespace {

using namespace qor::capture;

constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;
constexpr std::size_t kStride = std::size_t{kWidth} * 4;
constexpr std::size_t kBytes = kStride * kHeight;

// The compositor's buffer: a file holding a picture of `width` × `height`, mapped as PipeWire maps it,
// with the cursor's metadata.
struct SharedPicture {
  std::uint32_t width;
  std::uint32_t height;
  std::size_t bytes = std::size_t{width} * 4 * height;
  int fd = memfd_create("quorin-bench", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  std::uint8_t* map = nullptr;
  spa_chunk chunk{};
  spa_data data{};
  spa_meta_header header{};
  std::vector<std::uint8_t> cursor = std::vector<std::uint8_t>(pipewire_frames::cursor_meta_size(64));
  std::array<spa_meta, 2> metas{};
  spa_buffer buffer{};
  pw_buffer pw{};

  explicit SharedPicture(bool sealed, std::uint32_t w = kWidth, std::uint32_t h = kHeight) : width(w), height(h) {
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) return;
    if (sealed) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    map = static_cast<std::uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    for (std::size_t i = 0; i < bytes; ++i) map[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    chunk.size = static_cast<std::uint32_t>(bytes);
    chunk.stride = static_cast<std::int32_t>(std::size_t{width} * 4);
    data.type = SPA_DATA_MemFd;
    data.fd = fd;
    data.maxsize = static_cast<std::uint32_t>(bytes);
    data.data = map;
    data.chunk = &chunk;
    metas[0] = spa_meta{SPA_META_Header, sizeof header, &header};
    metas[1] = spa_meta{SPA_META_Cursor, static_cast<std::uint32_t>(cursor.size()), cursor.data()};
    buffer.n_metas = static_cast<std::uint32_t>(metas.size());
    buffer.metas = metas.data();
    buffer.n_datas = 1;
    buffer.datas = &data;
    pw.buffer = &buffer;
  }
  ~SharedPicture() {
    munmap(map, bytes);
    close(fd);
  }
  void pointer_at(std::int32_t x, std::int32_t y) {
    spa_meta_cursor c{};
    c.id = 1;
    c.position = {x, y};
    std::memcpy(cursor.data(), &c, sizeof c);
  }
};

// The stream's queue holding one buffer.
struct OneBuffer final : pipewire_receive::BufferQueue {
  pw_buffer* waiting = nullptr;
  pw_buffer* dequeue() override { return std::exchange(waiting, nullptr); }
  void queue(pw_buffer*) override {}
};

void BM_ProcessCycle4K(benchmark::State& state) {
  const auto mode = state.range(0);
  SharedPicture shared(mode != 2);
  pipewire_intake::Intake intake(std::nullopt);
  intake.set_format(pipewire_frames::PixelFormat::Bgrx, {kWidth, kHeight});
  pipewire_frames::FrameStore store(7, true, false);
  pipewire_handoff::Handoff handoff;
  auto rooms = pipewire_handoff::make_rooms(kBytes);
  if (!rooms) return state.SkipWithError("no memory");
  handoff.give_rooms(*rooms, kBytes);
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

void BM_CycleWhileOwnerWaits(benchmark::State& state) {
  const bool picture = state.range(0) == 1;
  SharedPicture shared(true, 1920, 1080);
  pipewire_receive::Receiver rx(true, std::nullopt, 7, true);
  if (!rx.start("bench")) return state.SkipWithError("no converting thread");
  rx.set_format(pipewire_frames::PixelFormat::Bgrx, {shared.width, shared.height});
  rx.add_buffer(shared.pw);
  shared.chunk.size = picture ? static_cast<std::uint32_t>(shared.bytes) : 0;
  std::int32_t n = 0;
  OneBuffer queue;
  std::unique_lock held(rx.mu);
  for (auto _ : state) {
    shared.pointer_at(n % 1920, 500);
    ++n;
    queue.waiting = &shared.pw;
    rx.process(queue);
  }
  held.unlock();
}
BENCHMARK(BM_CycleWhileOwnerWaits)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
