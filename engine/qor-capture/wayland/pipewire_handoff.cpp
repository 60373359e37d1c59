#include "qor-capture/wayland/pipewire_handoff.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <spa/buffer/meta.h>

namespace qor::capture::pipewire_handoff {
namespace {

std::uint64_t pack(std::int32_t x, std::int32_t y) {
  return std::uint64_t{static_cast<std::uint32_t>(x)} << 32 | static_cast<std::uint32_t>(y);
}

}  // namespace

std::optional<Rooms> make_rooms(std::size_t bytes) {
  Rooms rooms;
  for (auto& room : rooms) {
    // The size comes from the compositor: too much for this machine is a failure, not an exception.
    room.reset(new (std::nothrow) std::uint8_t[bytes]);
    if (!room) return std::nullopt;
  }
  return rooms;
}

void Handoff::publish() {
  {
    std::lock_guard lock(mu_);
    pipewire_intake::RawPicture& now = *filling_;
    if (fresh_) {
      const pipewire_intake::RawPicture& replaced = *waiting_;
      now.cursor_moved |= replaced.cursor_moved;
      // The damage of another place of the stream cannot join this one's.
      if (!replaced.damage_known || replaced.area != now.area) {
        now.damage_known = false;
      } else if (now.damage_known) {
        now.damage.mark(replaced.damage);
      }
    }
    std::swap(filling_, waiting_);
    fresh_ = true;
  }
  cv_.notify_one();
}

void Handoff::cursor_moved(std::int64_t now_ns) {
  {
    std::lock_guard lock(mu_);
    if (cursor_moved_ns_) return;
    cursor_moved_ns_ = now_ns;
  }
  cv_.notify_one();
}

void Handoff::give_rooms(Rooms& rooms, std::size_t bytes) {
  for (std::size_t i = 0; i < slots_.size(); ++i) rooms[i] = slots_[i].room.give(std::move(rooms[i]), bytes);
}

std::optional<Handoff::Delivery> Handoff::take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fresh_ || cursor_moved_ns_ || closed_; });
  if (closed_) return std::nullopt;
  Delivery delivery;
  if (fresh_) {
    std::swap(converting_, waiting_);
    fresh_ = false;
    delivery.picture = converting_;
  }
  delivery.cursor_moved_ns = std::exchange(cursor_moved_ns_, std::nullopt);
  return delivery;
}

void Handoff::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool CursorHandoff::put(const void* data, std::size_t size) {
  if (!data || size < sizeof(spa_meta_cursor)) return false;
  // Copied before anything is checked: the compositor shares this memory and may change it meanwhile.
  spa_meta_cursor cursor;
  std::memcpy(&cursor, data, sizeof cursor);
  if (!spa_meta_cursor_is_valid(&cursor)) return false;
  // Before the shape is published, so that whoever takes that shape finds a position no older than its own.
  position_.store(pack(cursor.position.x, cursor.position.y), std::memory_order_release);
  positioned_.store(true, std::memory_order_release);
  const std::uint64_t at = cursor.bitmap_offset;
  if (at < sizeof(spa_meta_cursor) || at + sizeof(spa_meta_bitmap) > size) return true;
  spa_meta_bitmap bitmap;
  std::memcpy(&bitmap, static_cast<const std::uint8_t*>(data) + at, sizeof bitmap);
  // Format 0 carries no new shape.
  if (!spa_meta_bitmap_is_valid(&bitmap)) return true;
  // Up to the end of the bitmap's pixels; all of the metadata when it claims more, which the cache then refuses.
  std::uint64_t end = size;
  if (bitmap.stride >= 0) {
    end = at + std::max<std::uint64_t>(sizeof(spa_meta_bitmap),
                                       std::uint64_t{bitmap.offset} + std::uint64_t{bitmap.size.height} * std::uint64_t(bitmap.stride));
  }
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(end, size));
  Shape& shape = shapes_[back_];
  std::uint8_t* to = shape.room.take(length);
  if (!to) return true;
  std::memcpy(to, data, length);
  shape.data = to;
  shape.size = length;
  back_ = static_cast<std::uint8_t>(middle_.exchange(static_cast<std::uint8_t>(back_ | kFresh), std::memory_order_acq_rel) & ~kFresh);
  return true;
}

void CursorHandoff::give_rooms(Rooms& rooms, std::size_t bytes) {
  for (std::size_t i = 0; i < shapes_.size(); ++i) rooms[i] = shapes_[i].room.give(std::move(rooms[i]), bytes);
}

void CursorHandoff::apply_to(pipewire_frames::CursorCache& cache) {
  if (middle_.load(std::memory_order_acquire) & kFresh) {
    front_ = static_cast<std::uint8_t>(middle_.exchange(front_, std::memory_order_acq_rel) & ~kFresh);
    cache.apply(shapes_[front_].data, shapes_[front_].size);
  }
  if (!positioned_.load(std::memory_order_acquire)) return;
  const std::uint64_t p = position_.load(std::memory_order_acquire);
  spa_meta_cursor moved{};
  moved.id = 1;
  moved.position.x = static_cast<std::int32_t>(static_cast<std::uint32_t>(p >> 32));
  moved.position.y = static_cast<std::int32_t>(static_cast<std::uint32_t>(p));
  cache.apply(&moved, sizeof moved);
}

}  // namespace qor::capture::pipewire_handoff
