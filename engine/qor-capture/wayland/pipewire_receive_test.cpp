#include "qor-capture/wayland/pipewire_receive.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/stream.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>
#pragma GCC diagnostic pop

// Allocations made on a thread while it counts them: the stream's cycle must make none, since the
// allocator can wait on a lock another thread holds. Replaced for the whole test program, so every form
// that could pair with these is replaced too.
namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t n) {
  if (counting) ++allocations;
  return std::malloc(n ? n : 1);
}
}  // namespace

// The compiler cannot tell that these forms pair with each other, and warns where it inlines a delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qor::capture::pipewire_receive {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 40;
constexpr std::size_t kStride = kWidth * 4;
constexpr std::size_t kPicture = kStride * kHeight;
constexpr std::uint32_t kCursorSide = 16;

// One of the stream's buffers as the compositor fills it: a BGRx picture whose pixels all hold `shade`,
// damage slots, and the cursor's metadata with room for a bitmap of kCursorSide pixels.
struct Buffer {
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(kPicture);
  std::vector<std::uint8_t> cursor = std::vector<std::uint8_t>(pipewire_frames::cursor_meta_size(kCursorSide));
  std::array<spa_meta_region, 4> damage{};
  spa_meta_header header{};
  spa_chunk chunk{};
  spa_data data{};
  std::array<spa_meta, 3> metas{};
  spa_buffer buffer{};
  pw_buffer pw{};

  Buffer() {
    chunk.stride = static_cast<std::int32_t>(kStride);
    data.type = SPA_DATA_MemPtr;
    data.maxsize = static_cast<std::uint32_t>(kPicture);
    data.data = memory.data();
    data.chunk = &chunk;
    metas[0] = spa_meta{SPA_META_Header, sizeof header, &header};
    metas[1] = spa_meta{SPA_META_VideoDamage, sizeof damage, damage.data()};
    metas[2] = spa_meta{SPA_META_Cursor, static_cast<std::uint32_t>(cursor.size()), cursor.data()};
    buffer.n_metas = static_cast<std::uint32_t>(metas.size());
    buffer.metas = metas.data();
    buffer.n_datas = 1;
    buffer.datas = &data;
    pw.buffer = &buffer;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  spa_meta_cursor& cursor_meta() { return *reinterpret_cast<spa_meta_cursor*>(cursor.data()); }

  // A new picture of one shade, all of it changed.
  Buffer& picture(std::uint8_t shade) {
    std::memset(memory.data(), shade, memory.size());
    chunk.size = static_cast<std::uint32_t>(kPicture);
    damage[0].region = SPA_REGION(0, 0, kWidth, kHeight);
    return *this;
  }
  // No picture: the cursor alone.
  Buffer& no_picture() {
    chunk.size = 0;
    return *this;
  }
  Buffer& pointer_at(std::int32_t x, std::int32_t y) {
    cursor_meta() = {};
    cursor_meta().id = 1;
    cursor_meta().position = {x, y};
    return *this;
  }
  // A new shape of side × side pixels with its hotspot at (hot, hot), in the cursor's metadata.
  Buffer& shape(std::uint32_t side, std::int32_t hot) {
    cursor_meta().hotspot = {hot, hot};
    cursor_meta().bitmap_offset = sizeof(spa_meta_cursor);
    auto& b = *reinterpret_cast<spa_meta_bitmap*>(cursor.data() + sizeof(spa_meta_cursor));
    b.format = SPA_VIDEO_FORMAT_BGRA;
    b.size = {side, side};
    b.stride = static_cast<std::int32_t>(side * 4);
    b.offset = sizeof(spa_meta_bitmap);
    std::memset(cursor.data() + sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap), 0x80, std::size_t{side} * side * 4);
    return *this;
  }
};

// The stream's queue in one cycle: the buffers waiting, each to be given back. Fixed arrays, so that
// the queue itself allocates nothing.
struct Queue final : BufferQueue {
  std::array<pw_buffer*, 4> waiting{};
  std::size_t count = 0;
  std::size_t next = 0;
  std::size_t given_back = 0;
  pw_buffer* dequeue() override { return next < count ? waiting[next++] : nullptr; }
  void queue(pw_buffer*) override { ++given_back; }
};

void cycle(Receiver& rx, std::initializer_list<Buffer*> buffers) {
  Queue queue;
  for (Buffer* b : buffers) queue.waiting[queue.count++] = &b->pw;
  rx.process(queue);
  EXPECT_EQ(queue.given_back, buffers.size()) << "every buffer goes back in its cycle";
}

// The receiver as the capture sets it up: a BGRx stream of kWidth × kHeight and its buffers.
void set_up(Receiver& rx, std::initializer_list<Buffer*> buffers) {
  ASSERT_TRUE(rx.start("test"));
  rx.set_format(pipewire_frames::PixelFormat::Bgrx, {kWidth, kHeight});
  for (Buffer* b : buffers) rx.add_buffer(b->pw);
}

std::optional<source::CapturedFrame> next_frame(Receiver& rx, std::chrono::milliseconds within = 10s) {
  std::unique_lock lock(rx.mu);
  if (!rx.cv.wait_for(lock, within, [&] { return rx.store.waiting(); })) return std::nullopt;
  return rx.store.take();
}

std::uint8_t shade_of(const source::CapturedFrame& frame) { return frame.texture.row(kHeight / 2)[kWidth / 2 * 4]; }

// The owner's lock is held while the converting thread logs, and the owner waits on it: the stream's
// cycle must go on without it, or the compositor runs out of buffers and the stream stops for good.
TEST(PipeWireReceive, TheCycleGoesOnWhileTheOwnersLockIsHeld) {
  struct Case {
    const char* what;
    bool picture;
    bool shape;
  };
  const Case cases[] = {
      {"a picture with the pointer moved", true, false},
      {"the pointer alone", false, false},
      {"a picture with a new cursor shape", true, true},
  };
  for (const auto& c : cases) {
    Receiver rx(true, std::nullopt, 4, true);
    Buffer first, b;
    set_up(rx, {&first, &b});
    cycle(rx, {&first.picture(10).pointer_at(5, 5).shape(8, 1)});
    ASSERT_TRUE(next_frame(rx)) << c.what;

    std::unique_lock held(rx.mu);
    std::atomic<bool> done{false};
    std::jthread stream([&] {
      for (std::int32_t i = 1; i <= 20; ++i) {
        b.pointer_at(5 + i, 6);
        if (c.picture) b.picture(static_cast<std::uint8_t>(10 + i));
        else b.no_picture();
        if (c.shape) b.shape(12, 3);
        cycle(rx, {&b});
      }
      done = true;
    });
    // Far longer than twenty cycles take on any machine: the cycles end while the lock is still held.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done) << c.what << ": the cycle waited for the owner's lock";
    held.unlock();
    stream.join();

    // What the last cycle brought, once the owner lets go.
    const std::int32_t hot = c.shape ? 3 : 1;
    std::optional<source::CapturedFrame> frame;
    while (auto f = next_frame(rx)) {
      frame = std::move(f);
      if (frame->cursor && frame->cursor->x == 25 - hot && shade_of(*frame) == (c.picture ? 30 : 10)) break;
    }
    ASSERT_TRUE(frame && frame->cursor) << c.what;
    EXPECT_EQ(frame->cursor->x, 25 - hot) << c.what;
    EXPECT_EQ(frame->cursor->y, 6 - hot) << c.what;
    ASSERT_TRUE(frame->cursor->image) << c.what;
    EXPECT_EQ(frame->cursor->image->width, c.shape ? 12u : 8u) << c.what;
    EXPECT_EQ(shade_of(*frame), c.picture ? 30 : 10) << c.what;
  }
}

// The cycle runs on the stream's real-time thread: the first picture of each slot, a new cursor shape
// and a bare pointer move are all taken into room made before.
TEST(PipeWireReceive, TheCycleAllocatesNothing) {
  Receiver rx(true, std::nullopt, 4, true);
  Buffer a, b;
  set_up(rx, {&a, &b});
  std::size_t frames = 0;
  for (std::int32_t i = 0; i < 8; ++i) {
    Buffer& now = i % 2 ? b : a;
    now.picture(static_cast<std::uint8_t>(i)).pointer_at(i, i);
    // Some pictures say only a part changed: their lists join those of pictures not yet taken.
    if (i % 2) now.damage[0].region = SPA_REGION(i * 4, i, 4, 4);
    if (i % 3 == 0) now.shape(kCursorSide - static_cast<std::uint32_t>(i), 0);
    Buffer& then = i % 2 ? a : b;
    then.no_picture().pointer_at(i + 1, i);
    counting = true;
    cycle(rx, {&now});
    cycle(rx, {&then});
    counting = false;
    // Taken at once or left waiting, so that the slots take turns.
    if (i % 4 != 3 && next_frame(rx)) ++frames;
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_GE(frames, 4u) << "the pictures came through";
}

// A compositor's buffer memory: a file that is not sealed against shrinking, mapped as PipeWire maps it.
// The file's length is checked through another descriptor, which stays whole: as if `fd` shrank between
// the check and the copy, without a race to win.
struct SharedFile {
  int fd = memfd_create("quorin-test", MFD_CLOEXEC);
  int checked = memfd_create("quorin-test-checked", MFD_CLOEXEC);
  std::uint8_t* map = nullptr;

  SharedFile() {
    EXPECT_EQ(ftruncate(fd, kPicture), 0);
    EXPECT_EQ(ftruncate(checked, kPicture), 0);
    map = static_cast<std::uint8_t*>(mmap(nullptr, kPicture, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    EXPECT_NE(map, MAP_FAILED);
  }
  ~SharedFile() {
    munmap(map, kPicture);
    close(fd);
    close(checked);
  }
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // The compositor writes the picture through its own descriptor.
  void fill(std::uint8_t shade) {
    const std::vector<std::uint8_t> bytes(kPicture, shade);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  void as_memory_of(Buffer& b) {
    b.data.type = SPA_DATA_MemFd;
    b.data.fd = checked;
    b.data.data = map;
  }
};

// A copy cut short by the file shrinking under it leaves zeros in our mapping, for as long as PipeWire
// keeps that mapping: the buffer's later pictures would pass for black ones. It is refused until
// PipeWire removes it and adds a buffer anew.
TEST(PipeWireReceive, ABufferCutUnderACopyIsNotReadAgainUntilItIsAddedAnew) {
  Receiver rx(false, std::nullopt, 4, true);
  SharedFile file;
  Buffer b;
  file.as_memory_of(b);
  set_up(rx, {&b});
  file.fill(50);
  cycle(rx, {&b.picture(50)});
  auto frame = next_frame(rx);
  ASSERT_TRUE(frame);
  EXPECT_EQ(shade_of(*frame), 50);

  ASSERT_EQ(ftruncate(file.fd, 4096), 0);
  cycle(rx, {&b.picture(60)});
  EXPECT_EQ(rx.unreadable(), 1u);

  // The compositor grows the file again and sends a picture in the same buffer.
  ASSERT_EQ(ftruncate(file.fd, kPicture), 0);
  file.fill(70);
  const std::uint64_t pictures = rx.pictures();
  cycle(rx, {&b.picture(70)});
  EXPECT_EQ(rx.pictures(), pictures) << "the cut buffer held no picture";
  EXPECT_EQ(rx.unreadable(), 1u) << "it was not read at all";
  EXPECT_FALSE(next_frame(rx, 100ms)) << "nothing came from it";

  // PipeWire removed it and mapped it anew.
  SharedFile fresh;
  fresh.fill(80);
  fresh.as_memory_of(b);
  rx.add_buffer(b.pw);
  cycle(rx, {&b.picture(80)});
  frame = next_frame(rx);
  ASSERT_TRUE(frame);
  EXPECT_EQ(shade_of(*frame), 80);
  EXPECT_FALSE(frame->dirty) << "what the cut buffer changed is not known";
}

}  // namespace
}  // namespace qor::capture::pipewire_receive
