#include "qor-capture/wayland/pipewire_intake.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

namespace qor::capture::pipewire_intake {
namespace {

using pipewire_frames::FrameStore;
using pipewire_frames::PixelFormat;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 40;
constexpr std::size_t kStride = kWidth * 4;

// The compositor's screen in BGRx, each pixel from its position.
struct Screen {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kStride * kHeight);
  Screen() {
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) set(x, y, static_cast<std::uint8_t>(x + y));
    }
  }
  void set(std::uint32_t x, std::uint32_t y, std::uint8_t v) {
    std::uint8_t* p = bytes.data() + y * kStride + x * 4;
    p[0] = v, p[1] = static_cast<std::uint8_t>(x), p[2] = static_cast<std::uint8_t>(y), p[3] = 0;
  }
};

// One buffer as the stream hands it over: a copy of the screen in plain memory (exactly its size, so that
// a read past it is seen by the sanitizers), a header and damage slots.
struct Buffer {
  std::vector<std::uint8_t> memory;
  spa_chunk chunk{};
  spa_data data{};
  spa_meta_header header{};
  std::array<spa_meta_region, 4> damage{};
  std::array<spa_meta, 2> metas{};
  spa_buffer buffer{};

  explicit Buffer(const Screen& screen) : memory(screen.bytes) {
    chunk.size = static_cast<std::uint32_t>(memory.size());
    chunk.stride = static_cast<std::int32_t>(kStride);
    data.type = SPA_DATA_MemPtr;
    data.maxsize = static_cast<std::uint32_t>(memory.size());
    data.data = memory.data();
    data.chunk = &chunk;
    metas[0] = spa_meta{SPA_META_Header, sizeof header, &header};
    metas[1] = spa_meta{SPA_META_VideoDamage, sizeof damage, damage.data()};
    buffer.n_metas = static_cast<std::uint32_t>(metas.size());
    buffer.metas = metas.data();
    buffer.n_datas = 1;
    buffer.datas = &data;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  Buffer& damaged(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
    damage[0].region = SPA_REGION(x, y, w, h);
    return *this;
  }
};

// A slot with room for the whole screen, as the capture gives it once the format is set.
struct Slot : RawPicture {
  Slot() { room.give(std::make_unique<std::uint8_t[]>(kStride * kHeight), kStride * kHeight); }
};

// What the capture's converting thread does with a picture copied out: false when no texture was free.
bool put(FrameStore& store, const RawPicture& raw) {
  auto write = store.begin_picture(raw.area, raw.damage_known ? std::optional(raw.damage) : std::nullopt);
  if (!write) return false;
  FrameStore::write_picture(*write, raw.picture, raw.within);
  store.end_picture(std::move(*write), {}, raw.time_ns);
  return true;
}

// What the capture's stream thread, then its converting thread, do with one buffer: true when its
// picture was stored.
bool deliver(Intake& intake, FrameStore& store, const Buffer& b) {
  if (!intake.arrive(b.buffer)) return false;
  const BufferMemory memory(b.data);
  Slot raw;
  if (!intake.copy_out(b.buffer, memory, raw)) return false;
  intake.stored();
  return put(store, raw);
}

bool covers(const std::vector<core::Rect>& rects, std::int32_t x, std::int32_t y) {
  return std::any_of(rects.begin(), rects.end(), [&](const core::Rect& r) {
    return x >= r.x && x < r.x + static_cast<std::int32_t>(r.width) && y >= r.y && y < r.y + static_cast<std::int32_t>(r.height);
  });
}

// The frame shows the screen as it is, opaque.
bool shows(const source::CapturedFrame& frame, const Screen& screen) {
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint8_t* want = screen.bytes.data() + y * kStride + x * 4;
      const std::uint8_t* got = frame.texture.row(y) + x * 4;
      if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2] || got[3] != 255) return false;
    }
  }
  return true;
}

TEST(PipeWireIntake, WhatADroppedPictureChangedCountsForTheNextOneStored) {
  struct Case {
    const char* what;
    void (*spoil)(Buffer&);
  };
  const Case cases[] = {
      {"chunk marked corrupted", [](Buffer& b) { b.chunk.flags |= SPA_CHUNK_FLAG_CORRUPTED; }},
      {"header marked corrupted", [](Buffer& b) { b.header.flags |= SPA_META_HEADER_FLAG_CORRUPTED; }},
      {"rows that cannot be read", [](Buffer& b) { b.chunk.stride = -static_cast<std::int32_t>(kStride); }},
      {"memory shorter than its picture", [](Buffer& b) { b.data.maxsize = 100; }},
      {"no memory mapped", [](Buffer& b) { b.data.data = nullptr; }},
  };
  for (const auto& c : cases) {
    Screen screen;
    Intake intake(std::nullopt);
    intake.set_format(PixelFormat::Bgrx, {kWidth, kHeight});
    FrameStore store(4, true, false);
    ASSERT_TRUE(deliver(intake, store, Buffer(screen))) << c.what;
    store.take();

    // A change the compositor reports with a picture we cannot take, then one elsewhere with a clean
    // picture whose damage names only its own change (relative to the dropped one).
    screen.set(10, 5, 200);
    Buffer dropped(screen);
    dropped.damaged(10, 5, 1, 1);
    c.spoil(dropped);
    EXPECT_FALSE(deliver(intake, store, dropped)) << c.what;
    screen.set(50, 30, 201);
    Buffer clean(screen);
    clean.damaged(50, 30, 1, 1);
    ASSERT_TRUE(deliver(intake, store, clean)) << c.what;

    const auto frame = store.take();
    EXPECT_TRUE(shows(frame, screen)) << c.what;
    // No list at all means the whole picture, which covers both.
    if (frame.dirty) {
      EXPECT_TRUE(covers(*frame.dirty, 10, 5) && covers(*frame.dirty, 50, 30)) << c.what;
    }
  }
}

TEST(PipeWireIntake, HostileChunksAreRefusedWithoutAReadOutside) {
  struct Case {
    const char* what;
    void (*spoil)(Buffer&);
    bool readable;
  };
  const Case cases[] = {
      {"as sent", [](Buffer&) {}, true},
      {"stride 0: rows packed", [](Buffer& b) { b.chunk.stride = 0; }, true},
      {"offset past the memory", [](Buffer& b) { b.chunk.offset = b.data.maxsize + 4; }, false},
      {"offset at the memory's end", [](Buffer& b) { b.chunk.offset = b.data.maxsize; }, false},
      {"offset leaving too little", [](Buffer& b) { b.chunk.offset = 4; }, false},
      {"huge offset", [](Buffer& b) { b.chunk.offset = UINT32_MAX; }, false},
      {"negative stride", [](Buffer& b) { b.chunk.stride = -4; }, false},
      {"huge stride", [](Buffer& b) { b.chunk.stride = INT32_MAX; }, false},
      {"stride shorter than a row", [](Buffer& b) { b.chunk.stride = kStride - 4; }, false},
      {"size past the memory", [](Buffer& b) { b.data.maxsize = static_cast<std::uint32_t>(b.memory.size() - 1); }, false},
      {"size short of the picture", [](Buffer& b) { b.chunk.size = kStride * (kHeight - 1); }, false},
  };
  for (const auto& c : cases) {
    Screen screen;
    Intake intake(std::nullopt);
    intake.set_format(PixelFormat::Bgrx, {kWidth, kHeight});
    Buffer b(screen);
    c.spoil(b);
    ASSERT_TRUE(intake.arrive(b.buffer)) << c.what;
    const BufferMemory memory(b.data);
    Slot raw;
    ASSERT_EQ(intake.copy_out(b.buffer, memory, raw), c.readable) << c.what;
    if (!c.readable) continue;
    // Read every row as the conversion does.
    FrameStore store(2, false, false);
    ASSERT_TRUE(put(store, raw));
    EXPECT_TRUE(shows(store.take(), screen)) << c.what;
  }
}

// A compositor's buffer memory: a file of `bytes` bytes, sealed against resizing when `sealed`, and
// mapped for `mapped` bytes from its start as PipeWire maps a buffer (a mapping may run past its file).
struct SharedFile {
  int fd = -1;
  void* map = MAP_FAILED;
  std::size_t mapped = 0;

  SharedFile(const std::vector<std::uint8_t>& content, std::size_t bytes, bool sealed, std::size_t mapped_bytes)
      : fd(memfd_create("quorin-test", MFD_CLOEXEC | MFD_ALLOW_SEALING)), mapped(mapped_bytes) {
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
    EXPECT_EQ(pwrite(fd, content.data(), std::min(bytes, content.size()), 0), static_cast<ssize_t>(std::min(bytes, content.size())));
    if (sealed) {
      EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    }
    if (mapped) map = mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0);
  }
  ~SharedFile() {
    if (map != MAP_FAILED) munmap(map, mapped);
    close(fd);
  }
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // As the stream hands it over: the file's descriptor, and the mapping when there is one.
  spa_data data(std::uint32_t maxsize) const {
    spa_data d{};
    d.type = SPA_DATA_MemFd;
    d.fd = fd;
    d.maxsize = maxsize;
    d.data = map == MAP_FAILED ? nullptr : map;
    return d;
  }
};

// A file shorter than the buffer claims raises SIGBUS where the mapping is read past its end: such a
// buffer is refused before any read, and a file that may still shrink fails the copy instead.
TEST(PipeWireIntake, AFileShorterThanItsBufferIsRefusedWithoutAReadPastItsEnd) {
  struct Case {
    const char* what;
    std::size_t file_bytes;
    bool sealed;
    bool mapped;
    bool shrunk_after_check;
    bool shown;
  };
  constexpr std::size_t kPicture = kStride * kHeight;
  const Case cases[] = {
      {"sealed, as long as it claims", kPicture, true, true, false, true},
      {"not sealed, as long as it claims", kPicture, false, true, false, true},
      {"not mapped, as long as it claims", kPicture, false, false, false, true},
      {"sealed, shorter than it claims", 4096, true, true, false, false},
      {"not sealed, shorter than it claims", 4096, false, true, false, false},
      {"not sealed, shrunk after it was checked", kPicture, false, true, true, false},
      {"not mapped, shrunk after it was checked", kPicture, false, false, true, false},
  };
  for (const auto& c : cases) {
    Screen screen;
    Intake intake(std::nullopt);
    intake.set_format(PixelFormat::Bgrx, {kWidth, kHeight});
    const SharedFile file(screen.bytes, c.file_bytes, c.sealed, c.mapped ? kPicture : 0);
    ASSERT_EQ(file.map != MAP_FAILED, c.mapped) << c.what;
    Buffer b(screen);
    b.data = file.data(static_cast<std::uint32_t>(kPicture));
    b.data.chunk = &b.chunk;
    ASSERT_TRUE(intake.arrive(b.buffer)) << c.what;
    const BufferMemory memory(b.data);
    EXPECT_EQ(memory.mapped(), c.mapped && c.file_bytes == kPicture) << c.what;
    EXPECT_EQ(memory.guarded(), memory.mapped() && !c.sealed) << c.what;
    if (c.shrunk_after_check) {
      ASSERT_EQ(ftruncate(file.fd, 4096), 0);
    }
    Slot raw;
    ASSERT_EQ(intake.copy_out(b.buffer, memory, raw), c.shown) << c.what;
    if (!c.shown) continue;
    FrameStore store(2, false, false);
    ASSERT_TRUE(put(store, raw));
    EXPECT_TRUE(shows(store.take(), screen)) << c.what;
  }
}

TEST(PipeWireIntake, UnmappedMemoryIsReadOnlyWithinItsFile) {
  struct Case {
    const char* what;
    std::uint32_t type;
    std::uint32_t mapoffset;
    std::uint32_t maxsize;
    bool readable;
  };
  const Case cases[] = {
      {"the whole file", SPA_DATA_MemFd, 0, 4096, true},
      {"its second half", SPA_DATA_MemFd, 2048, 2048, true},
      {"past the file's end", SPA_DATA_MemFd, 2048, 4096, false},
      {"an end beyond 32 bits", SPA_DATA_MemFd, 0xFFFFF000u, 0x2000, false},
      {"empty", SPA_DATA_MemFd, 0, 0, false},
      {"a DMA-BUF", SPA_DATA_DmaBuf, 0, 4096, false},
  };
  std::vector<std::uint8_t> content(4096);
  content[2047] = 7;
  content[4095] = 9;
  const SharedFile file(content, content.size(), false, 0);
  ASSERT_GE(file.fd, 0);
  for (const auto& c : cases) {
    spa_data d = file.data(c.maxsize);
    d.type = c.type;
    d.mapoffset = c.mapoffset;
    const BufferMemory memory(d);
    EXPECT_EQ(memory.size() != 0, c.readable) << c.what;
    if (!memory.size()) continue;
    EXPECT_EQ(memory.size(), c.maxsize) << c.what;
    std::uint8_t last = 0;
    ASSERT_TRUE(memory.copy(memory.size() - 1, 1, &last)) << c.what;
    EXPECT_EQ(last, 9) << c.what;
    EXPECT_FALSE(memory.copy(memory.size() - 1, 2, &last)) << c.what << ": a byte past the buffer";
  }
  spa_data closed{};
  closed.type = SPA_DATA_MemFd;
  closed.fd = INT_MAX + std::int64_t{1};
  closed.maxsize = 16;
  EXPECT_EQ(BufferMemory(closed).size(), 0u) << "an fd beyond int";
}

}  // namespace
}  // namespace qor::capture::pipewire_intake
