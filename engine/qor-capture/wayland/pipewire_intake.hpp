#pragma once
// What the PipeWire capture reads from each buffer the stream hands it before a pixel is copied: the
// cursor, crop and damage metadata, which buffer holds the newest usable picture, and where that picture
// lies in the buffer's memory. Everything here comes from another process, which can still write the
// shared memory while we read it: values are copied once, then checked, then used.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "qor-capture/compose/changed_area.hpp"
#include "qor-capture/wayland/pipewire_frames.hpp"
#include "qor-core/frame.hpp"

struct spa_buffer;
struct spa_data;

namespace qor::capture::pipewire_intake {

// A buffer's memory as we may read it: mapped by PipeWire, or mapped here for the copy. Nothing (a null
// base) for memory we cannot read whole: a DMA-BUF, or a file shorter than the buffer claims.
class Mapped {
 public:
  explicit Mapped(const spa_data& data);
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped();
  const std::uint8_t* base() const { return base_; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  void* own_ = nullptr;
  std::size_t own_size_ = 0;
};

// The newest picture, ready to copy.
struct Located {
  pipewire_frames::Picture picture;
  // Where the content lies in the buffer.
  core::Rect area;
  // What changed since the last picture stored, in content coordinates; nothing when that is not known.
  std::optional<changed_area::ChangedArea> damage;
};

// The stream's buffers as they arrive, on the stream's thread. Damage is relative to the compositor's
// previous buffer: what dropped buffers changed is kept (or known to be unknown) until a picture is stored.
class Intake {
 public:
  Intake(bool cursor_meta, std::optional<core::Rect> region);

  // The format the stream agreed; nothing for one we do not take.
  void set_format(std::optional<pipewire_frames::PixelFormat> format, core::Size size);
  // Reads a buffer's metadata: true when it holds a picture, which is then the newest.
  bool arrive(const spa_buffer& buffer);
  // Whether buffers since the last call moved or changed the cursor.
  bool take_cursor_moved() { return std::exchange(cursor_moved_, false); }
  // Where the newest picture (`buffer`, with `memory` mapped from its first data) lies; nothing when it
  // cannot be read whole, and then what it changed still counts for the next one.
  std::optional<Located> locate(const spa_buffer& buffer, const Mapped& memory) const;
  // A picture was stored: later damage is relative to it.
  void stored();

  const pipewire_frames::CursorCache& cursor() const { return cursor_; }
  core::Size size() const { return size_; }

 private:
  bool cursor_meta_;
  std::optional<core::Rect> region_;
  std::optional<pipewire_frames::PixelFormat> format_;
  core::Size size_;
  pipewire_frames::CursorCache cursor_;
  std::optional<core::Rect> crop_;
  std::optional<changed_area::ChangedArea> damage_;
  bool damage_unknown_ = true;
  bool cursor_moved_ = false;
};

}  // namespace qor::capture::pipewire_intake
