#pragma once
// What the PipeWire capture reads from each buffer the stream hands it: the cursor, crop and damage
// metadata, which buffer holds the newest usable picture, and that picture's raw bytes, copied out of
// the buffer in the cycle that brought it. Everything here comes from another process, which can still
// write the shared memory while we read it, or shrink the file behind it: values are copied once, then
// checked, then used, and memory is read only while its file is known to hold it.
//
// This runs on the stream's real-time thread: once the copies have room for the stream's size,
// nothing here allocates, logs or waits.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "qor-capture/compose/changed_area.hpp"
#include "qor-capture/wayland/pipewire_frames.hpp"
#include "qor-core/frame.hpp"

struct spa_buffer;
struct spa_data;

namespace qor::capture::pipewire_intake {

// A buffer's memory as we may read it. Memory shared through a file is read only when the file holds
// all the buffer claims, since reading a mapping past its file's end raises SIGBUS. A file sealed against
// shrinking keeps holding it; the mapping of any other is read under a guard that turns a SIGBUS into a
// failed copy (the file shrank meanwhile), and a file PipeWire did not map is read with read calls.
// Nothing for memory we cannot read whole: a DMA-BUF, or a file shorter than the buffer claims.
class BufferMemory {
 public:
  explicit BufferMemory(const spa_data& data);
  BufferMemory(const BufferMemory&) = delete;
  BufferMemory& operator=(const BufferMemory&) = delete;

  // Bytes that may be read; 0 when none may.
  std::size_t size() const { return size_; }
  // Whether reads go through a mapping (else through read calls), and whether they need the guard.
  bool mapped() const { return base_ != nullptr; }
  bool guarded() const { return guarded_; }
  // Copies `length` bytes from `offset` to `to`; false when they are not all there.
  bool copy(std::size_t offset, std::size_t length, std::uint8_t* to) const;

 private:
  const std::uint8_t* base_ = nullptr;
  bool guarded_ = false;
  int fd_ = -1;
  off_t file_offset_ = 0;
  std::size_t size_ = 0;
};

// A picture copied out of the compositor's buffer as it was sent, waiting to be converted.
class RawPicture {
 public:
  RawPicture() = default;
  RawPicture(const RawPicture&) = delete;
  RawPicture& operator=(const RawPicture&) = delete;

  // Room for `bytes` bytes, kept from earlier pictures when it is enough; null when none could be had.
  std::uint8_t* reserve(std::size_t bytes);

  // The rows of the content: `within` of the rows at `picture`, which point into this picture's room.
  pipewire_frames::Picture picture;
  core::Rect within;
  // Where the content lies in the stream.
  core::Rect area;
  // What changed since the picture copied out before this one, in content coordinates; all of it
  // counts as changed when `damage_known` is false.
  bool damage_known = false;
  changed_area::ChangedArea damage;
  // The cursor moved or changed since that picture.
  bool cursor_moved = false;
  std::int64_t time_ns = 0;

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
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
  // Copies the newest picture (`buffer`, whose first data is `memory`) into `into`, with what changed
  // since the last picture stored; false when it cannot be read whole, and then what it changed still
  // counts for the next one.
  bool copy_out(const spa_buffer& buffer, const BufferMemory& memory, RawPicture& into) const;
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
  // What changed since the last picture stored, when `has_damage_`; `reported_` is room for one
  // buffer's report, swapped with it rather than allocated anew.
  changed_area::ChangedArea damage_;
  changed_area::ChangedArea reported_;
  bool has_damage_ = false;
  bool damage_unknown_ = true;
  bool cursor_moved_ = false;
};

}  // namespace qor::capture::pipewire_intake
