#include "qor-capture/wayland/pipewire_intake.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <utility>

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

namespace qor::capture::pipewire_intake {
namespace {

template <class T>
const T* meta_data(const spa_buffer& buffer, std::uint32_t type) {
  return static_cast<const T*>(spa_buffer_find_meta_data(const_cast<spa_buffer*>(&buffer), type, sizeof(T)));
}

// The first data's chunk as it is now; nothing when the buffer has no data.
std::optional<spa_chunk> chunk_of(const spa_buffer& buffer) {
  if (buffer.n_datas == 0 || !buffer.datas || !buffer.datas[0].chunk) return std::nullopt;
  spa_chunk chunk;
  std::memcpy(&chunk, buffer.datas[0].chunk, sizeof chunk);
  return chunk;
}

}  // namespace

Mapped::Mapped(const spa_data& d) {
  if (d.type == SPA_DATA_MemPtr || (d.type == SPA_DATA_MemFd && d.data)) {
    base_ = static_cast<const std::uint8_t*>(d.data);
    size_ = base_ ? d.maxsize : 0;
    return;
  }
  // Never a DMA-BUF: reading one through a mapping is undefined without its synchronisation.
  if (d.type != SPA_DATA_MemFd || d.fd < 0 || d.fd > INT_MAX || d.maxsize == 0) return;
  const int fd = static_cast<int>(d.fd);
  const std::uint64_t end = std::uint64_t{d.mapoffset} + d.maxsize;
  // Reading a mapping past its file's end is a SIGBUS, not an error code.
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0 || end > static_cast<std::uint64_t>(st.st_size)) return;
  void* p = mmap(nullptr, end, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return;
  own_ = p;
  own_size_ = end;
  base_ = static_cast<const std::uint8_t*>(p) + d.mapoffset;
  size_ = d.maxsize;
}

Mapped::~Mapped() {
  if (own_) munmap(own_, own_size_);
}

Intake::Intake(bool cursor_meta, std::optional<core::Rect> region) : cursor_meta_(cursor_meta), region_(region) {}

void Intake::set_format(std::optional<pipewire_frames::PixelFormat> format, core::Size size) {
  format_ = format;
  size_ = size;
  damage_unknown_ = true;
}

bool Intake::arrive(const spa_buffer& buffer) {
  if (const auto* header = meta_data<spa_meta_header>(buffer, SPA_META_Header)) {
    if (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) {
      damage_unknown_ = true;
      return false;
    }
  }
  if (cursor_meta_) {
    if (const spa_meta* m = spa_buffer_find_meta(const_cast<spa_buffer*>(&buffer), SPA_META_Cursor)) {
      cursor_moved_ |= cursor_.apply(m->data, m->size);
    }
  }
  const auto chunk = chunk_of(buffer);
  if (!chunk) return false;
  if (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) {
    damage_unknown_ = true;
    return false;
  }
  // A buffer of size 0 carries only the cursor.
  if (chunk->size == 0) return false;
  const auto* crop = meta_data<spa_meta_region>(buffer, SPA_META_VideoCrop);
  crop_ = crop ? pipewire_frames::crop_of(*crop) : std::nullopt;
  const core::Rect area = pipewire_frames::content_area(size_, crop_, region_);
  const spa_meta* d = spa_buffer_find_meta(const_cast<spa_buffer*>(&buffer), SPA_META_VideoDamage);
  auto reported = d ? pipewire_frames::damage_of(*d, area) : std::nullopt;
  if (!reported) {
    damage_unknown_ = true;
  } else if (!damage_ || damage_->size() != reported->size()) {
    // Damage of another size belongs to another place of the stream: it cannot join the one kept.
    if (damage_) damage_unknown_ = true;
    damage_ = std::move(reported);
  } else {
    damage_->mark(*reported);
  }
  return true;
}

std::optional<Located> Intake::locate(const spa_buffer& buffer, const Mapped& memory) const {
  const auto chunk = chunk_of(buffer);
  if (!chunk || !format_ || !memory.base()) return std::nullopt;
  const core::Rect area = pipewire_frames::content_area(size_, crop_, region_);
  if (area.width == 0 || area.height == 0) return std::nullopt;
  // Rows running upwards are no layout a compositor sends for these formats.
  if (chunk->stride < 0 || chunk->offset > memory.size()) return std::nullopt;
  const std::size_t stride = chunk->stride > 0 ? static_cast<std::size_t>(chunk->stride) : std::size_t{size_.width} * 4;
  const std::size_t available = std::min<std::size_t>(chunk->size, memory.size() - chunk->offset);
  if (!pipewire_frames::fits(area, stride, available)) return std::nullopt;
  return Located{pipewire_frames::Picture{memory.base() + chunk->offset, stride, *format_}, area,
                 damage_unknown_ ? std::nullopt : damage_};
}

void Intake::stored() {
  damage_.reset();
  damage_unknown_ = false;
}

}  // namespace qor::capture::pipewire_intake
