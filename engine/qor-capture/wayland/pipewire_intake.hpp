#pragma once
// What the PipeWire capture reads from each buffer the stream hands it: the cursor, crop and damage
// metadata, which buffer holds the newest usable picture, and that picture's raw bytes, copied out of
// the buffer in the cycle that brought it. Everything here comes from another process, which can still
// write the shared memory while we read it, or shrink the file behind it: values are copied once, then
// checked, then used, and memory is read only while its file is known to hold it.
//
// This runs on the stream's real-time thread: nothing here allocates, logs or waits. The room pictures
// are copied into is made on another thread when the stream's format and buffers are set.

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
struct spa_meta;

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
  // Whether a copy found the file shrunk under its mapping: the guard has put zeros in its place there,
  // so the mapping reads wrong for as long as PipeWire keeps it, whatever the file holds later.
  bool cut() const { return cut_; }

 private:
  const std::uint8_t* base_ = nullptr;
  bool guarded_ = false;
  mutable bool cut_ = false;
  int fd_ = -1;
  off_t file_offset_ = 0;
  std::size_t size_ = 0;
};

// Memory the stream's thread copies into without allocating: made beforehand on another thread and
// given as a spare, which the stream's thread switches to once it needs more than it has.
class Room {
 public:
  // At least `bytes` bytes; null when neither the room nor its spare holds that many.
  std::uint8_t* take(std::size_t bytes);
  // Makes `bytes` bytes at `spare` the spare, and returns the one it replaces for the caller to free.
  // Never while the stream's thread may call `take`.
  std::unique_ptr<std::uint8_t[]> give(std::unique_ptr<std::uint8_t[]> spare, std::size_t bytes);

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::unique_ptr<std::uint8_t[]> spare_;
  std::size_t spare_capacity_ = 0;
};

// A picture copied out of the compositor's buffer as it was sent, waiting to be converted.
class RawPicture {
 public:
  // With room for the most rectangles a damage list keeps.
  RawPicture();
  RawPicture(const RawPicture&) = delete;
  RawPicture& operator=(const RawPicture&) = delete;

  // Where the bytes are copied; given room before the stream's first picture of a size.
  Room room;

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
};

// The buffer's cursor metadata; nothing when it has none, or its header marks the buffer corrupted.
const spa_meta* cursor_meta(const spa_buffer& buffer);

// The stream's buffers as they arrive, on the stream's thread. Damage is relative to the compositor's
// previous buffer: what dropped buffers changed is kept (or known to be unknown) until a picture is stored.
// The cursor is not read here (cursor_meta).
class Intake {
 public:
  explicit Intake(std::optional<core::Rect> region);

  // The format the stream agreed; nothing for one we do not take.
  void set_format(std::optional<pipewire_frames::PixelFormat> format, core::Size size);
  // Reads a buffer's metadata: true when it holds a picture, which is then the newest. A buffer whose
  // memory is known to read wrong (not `readable`) holds none, and what it changed counts as unknown.
  bool arrive(const spa_buffer& buffer, bool readable = true);
  // Copies the newest picture (`buffer`, whose first data is `memory`) into `into`, with what changed
  // since the last picture stored; false when it cannot be read whole, and then what it changed still
  // counts for the next one.
  bool copy_out(const spa_buffer& buffer, const BufferMemory& memory, RawPicture& into) const;
  // A picture was stored: later damage is relative to it.
  void stored();

  core::Size size() const { return size_; }

 private:
  std::optional<core::Rect> region_;
  std::optional<pipewire_frames::PixelFormat> format_;
  core::Size size_;
  std::optional<core::Rect> crop_;
  // What changed since the last picture stored, when `has_damage_`; `reported_` is room for one
  // buffer's report, swapped with it rather than allocated anew.
  changed_area::ChangedArea damage_;
  changed_area::ChangedArea reported_;
  bool has_damage_ = false;
  bool damage_unknown_ = true;
};

}  // namespace qor::capture::pipewire_intake
