#include "qor-capture/wayland/pipewire_intake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include "qor-capture/wayland/shm_guard.hpp"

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

BufferMemory::BufferMemory(const spa_data& d) {
  if (d.type == SPA_DATA_MemPtr) {
    // PipeWire's own memory, which it mapped whole.
    base_ = static_cast<const std::uint8_t*>(d.data);
    size_ = base_ ? d.maxsize : 0;
    return;
  }
  // Never a DMA-BUF: reading one through a mapping is undefined without its synchronisation.
  if (d.type != SPA_DATA_MemFd || d.fd < 0 || d.fd > INT_MAX || d.maxsize == 0) return;
  const int fd = static_cast<int>(d.fd);
  const std::uint64_t end = std::uint64_t{d.mapoffset} + d.maxsize;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0 || end > static_cast<std::uint64_t>(st.st_size)) return;
  size_ = d.maxsize;
  if (d.data) {
    base_ = static_cast<const std::uint8_t*>(d.data);
    // Sealed against shrinking, the file holds what it holds now for good; any other may still shrink
    // under a read.
    const int seals = fcntl(fd, F_GET_SEALS);
    guarded_ = seals < 0 || !(seals & F_SEAL_SHRINK);
    return;
  }
  fd_ = fd;
  file_offset_ = static_cast<off_t>(d.mapoffset);
}

bool BufferMemory::copy(std::size_t offset, std::size_t length, std::uint8_t* to) const {
  if (offset > size_ || length > size_ - offset) return false;
  if (base_) {
    if (guarded_) {
      if (shm_guard::copy(to, base_ + offset, length)) return true;
      cut_ = true;
      return false;
    }
    std::memcpy(to, base_ + offset, length);
    return true;
  }
  off_t at = file_offset_ + static_cast<off_t>(offset);
  while (length > 0) {
    const ssize_t n = pread(fd_, to, length, at);
    if (n < 0 && errno == EINTR) continue;
    // Short of the end: the file shrank since it was checked.
    if (n <= 0) return false;
    to += n;
    at += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint8_t* Room::take(std::size_t bytes) {
  if (capacity_ < bytes && spare_capacity_ >= bytes) {
    // The room it had stays as the spare: freeing it here could wait on the allocator.
    std::swap(bytes_, spare_);
    std::swap(capacity_, spare_capacity_);
  }
  return capacity_ >= bytes ? bytes_.get() : nullptr;
}

std::unique_ptr<std::uint8_t[]> Room::give(std::unique_ptr<std::uint8_t[]> spare, std::size_t bytes) {
  std::swap(spare_, spare);
  spare_capacity_ = spare_ ? bytes : 0;
  return spare;
}

RawPicture::RawPicture() { damage.reset({}); }

const spa_meta* cursor_meta(const spa_buffer& buffer) {
  if (const auto* header = meta_data<spa_meta_header>(buffer, SPA_META_Header)) {
    if (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) return nullptr;
  }
  return spa_buffer_find_meta(const_cast<spa_buffer*>(&buffer), SPA_META_Cursor);
}

// The damage lists get their room here, so that the stream's thread never allocates for them.
Intake::Intake(std::optional<core::Rect> region) : region_(region) {
  damage_.reset({});
  reported_.reset({});
}

void Intake::set_format(std::optional<pipewire_frames::PixelFormat> format, core::Size size) {
  format_ = format;
  size_ = size;
  damage_unknown_ = true;
}

bool Intake::arrive(const spa_buffer& buffer, bool readable) {
  if (const auto* header = meta_data<spa_meta_header>(buffer, SPA_META_Header)) {
    if (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) {
      damage_unknown_ = true;
      return false;
    }
  }
  const auto chunk = chunk_of(buffer);
  if (!chunk) return false;
  // A buffer of size 0 carries only the cursor.
  if (chunk->size == 0 && !(chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return false;
  if (!readable || (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
    damage_unknown_ = true;
    return false;
  }
  const auto* crop = meta_data<spa_meta_region>(buffer, SPA_META_VideoCrop);
  crop_ = crop ? pipewire_frames::crop_of(*crop) : std::nullopt;
  const core::Rect area = pipewire_frames::content_area(size_, crop_, region_);
  const spa_meta* d = spa_buffer_find_meta(const_cast<spa_buffer*>(&buffer), SPA_META_VideoDamage);
  if (!d || !pipewire_frames::damage_of(*d, area, reported_)) {
    damage_unknown_ = true;
  } else if (!has_damage_ || damage_.size() != reported_.size()) {
    // Damage of another size belongs to another place of the stream: it cannot join the one kept.
    if (has_damage_) damage_unknown_ = true;
    std::swap(damage_, reported_);
    has_damage_ = true;
  } else {
    damage_.mark(reported_);
  }
  return true;
}

bool Intake::copy_out(const spa_buffer& buffer, const BufferMemory& memory, RawPicture& into) const {
  const auto chunk = chunk_of(buffer);
  if (!chunk || !format_ || memory.size() == 0) return false;
  const core::Rect area = pipewire_frames::content_area(size_, crop_, region_);
  if (area.width == 0 || area.height == 0) return false;
  // Rows running upwards are no layout a compositor sends for these formats.
  if (chunk->stride < 0 || chunk->offset > memory.size()) return false;
  const std::size_t stride = chunk->stride > 0 ? static_cast<std::size_t>(chunk->stride) : std::size_t{size_.width} * 4;
  const std::size_t available = std::min<std::size_t>(chunk->size, memory.size() - chunk->offset);
  if (!pipewire_frames::fits(area, stride, available)) return false;
  // From the start of the content's first row to the end of its last: one copy, whatever the crop.
  const std::size_t first = chunk->offset + std::size_t(area.y) * stride;
  const std::size_t length = std::size_t(area.height - 1) * stride + (std::size_t(area.x) + area.width) * 4;
  std::uint8_t* bytes = into.room.take(length);
  if (!bytes || !memory.copy(first, length, bytes)) return false;
  into.picture = pipewire_frames::Picture{bytes, stride, *format_};
  into.within = core::Rect{area.x, 0, area.width, area.height};
  into.area = area;
  into.damage_known = has_damage_ && !damage_unknown_;
  if (into.damage_known) {
    // Copied into room kept from earlier pictures.
    into.damage.reset(damage_.size());
    into.damage = damage_;
  }
  return true;
}

void Intake::stored() {
  damage_.clear();
  has_damage_ = false;
  damage_unknown_ = false;
}

}  // namespace qor::capture::pipewire_intake
