#pragma once
// What the PipeWire capture does with a buffer once it has one: the pixel formats it accepts and their
// conversion to BGRA, the part of the buffer that is the picture, the changed parts (the compositor's
// damage, or our own comparison with the previous picture), the cursor the compositor sends beside the
// picture, and the textures the pictures are copied into. Nothing here talks to PipeWire.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qor-capture/compose/changed_area.hpp"
#include "qor-capture/source.hpp"
#include "qor-capture/surface.hpp"
#include "qor-core/frame.hpp"

// SPA's metadata records (spa/buffer/meta.h), named here so that users of the pure parts need no SPA headers.
struct spa_meta;
struct spa_meta_region;

namespace qor::capture::pipewire_frames {

// The 32-bit RGB layouts we accept, named by their byte order in memory.
enum class PixelFormat : std::uint8_t { Bgrx, Bgra, Rgbx, Rgba };

// The layout of a SPA video format; nothing for one we do not accept.
std::optional<PixelFormat> pixel_format(std::uint32_t spa_video_format);

// Converts `pixels` pixels to BGRA; the x layouts get an opaque alpha, since their fourth byte is undefined.
void convert_row(const std::uint8_t* src, PixelFormat format, std::uint32_t pixels, std::uint8_t* dst);

// The part of a buffer that is the picture: the compositor's crop (a window inside a monitor-sized
// buffer), then the region asked for, both within the buffer. Empty when they do not meet.
core::Rect content_area(core::Size buffer, std::optional<core::Rect> crop, std::optional<core::Rect> region);

// A crop from metadata; nothing when the region it carries is not valid.
std::optional<core::Rect> crop_of(const spa_meta_region& meta);

// What the compositor's damage metadata says changed, in content coordinates, written over `into`
// (whose room is reused): false when it says nothing usable (no valid entry), the whole picture when
// every slot is used (the list overflowed).
bool damage_of(const spa_meta& meta, const core::Rect& area, changed_area::ChangedArea& into);

// The picture a buffer holds: `area` of the rows `stride` bytes apart from `data`.
struct Picture {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  PixelFormat format = PixelFormat::Bgrx;
};

// Whether `area` lies within a buffer of `size` bytes with rows `stride` bytes apart (64-bit arithmetic).
bool fits(const core::Rect& area, std::size_t stride, std::size_t size);

// Copies `area` of the picture to the top-left corner of `dst`, converting to BGRA. When `before` is
// given (the previous picture, of the area's size; it may be `dst` itself) the parts that differ from it
// are marked in `changes`: a rectangle per 16 rows spanning the columns that differ there.
void copy_picture(const Picture& src, const core::Rect& area, const surface::BgraTexture* before,
                  surface::BgraTexture& dst, changed_area::ChangedArea* changes);

// The cursor as the compositor last described it. Position-only updates carry no bitmap and a hotspot
// of 0: the shape and its hotspot are kept from the last update that had them.
class CursorCache {
 public:
  // The largest bitmap taken; metadata announces room for this much.
  static constexpr std::uint32_t kMaxSide = 1024;

  // Takes a buffer's cursor metadata (`size` bytes at `data`); whether it said anything new.
  bool apply(const void* data, std::size_t size);
  // The cursor for a picture whose content is `area` of the stream.
  source::CursorState state(const core::Rect& area) const;

 private:
  bool known_ = false;
  std::int32_t x_ = 0;
  std::int32_t y_ = 0;
  std::int32_t hot_x_ = 0;
  std::int32_t hot_y_ = 0;
  std::shared_ptr<const core::Image> image_;
};

// Bytes of cursor metadata with room for a bitmap of `side` × `side` pixels.
std::int32_t cursor_meta_size(std::uint32_t side);

// Textures pictures are copied into. A texture handed out as a frame is held until the frame's last
// copy is dropped and is never written meanwhile; holders may drop frames on any thread.
class TexturePool {
 public:
  explicit TexturePool(std::size_t limit);
  TexturePool(const TexturePool&) = delete;
  TexturePool& operator=(const TexturePool&) = delete;

  // A slot no frame holds, of `size`, preferring `first` when it is free and of that size; nothing when
  // every slot is held and the pool is at its limit.
  std::optional<std::size_t> acquire(core::Size size, std::optional<std::size_t> first);
  surface::BgraTexture& texture(std::size_t i) { return slots_[i]; }
  bool held(std::size_t i) const;
  // The slot's texture as a frame's; the slot is held until the last copy is dropped.
  surface::BgraTexture hand_out(std::size_t i);
  std::size_t count() const { return slots_.size(); }

 private:
  struct Holds;
  std::size_t limit_;
  std::shared_ptr<Holds> holds_;
  std::vector<surface::BgraTexture> slots_;
};

// The newest picture and what changed since the last frame taken: pictures are copied in on the
// converting thread, frames are taken on the owner's. Not locked: its owner locks around every call.
class FrameStore {
 public:
  FrameStore(std::size_t textures, bool report_dirty, bool report_cursor);

  // Copies a picture in, its content being `area` of the buffer. `damage` is what the compositor said
  // changed since its previous picture, in content coordinates; without it the picture is compared with
  // the previous one. False when every texture is held by frames: the picture is lost, and the next
  // counts as wholly changed.
  bool put_picture(const Picture& picture, const core::Rect& area, const std::optional<changed_area::ChangedArea>& damage,
                   const source::CursorState& cursor, std::int64_t now_ns);
  // The same in three steps, so that the owner's lock is held only around the first and the last while
  // the picture is converted between them: `begin_picture` takes a texture (nothing when every one is
  // held: the picture is lost, the next counts as wholly changed), `write_picture` fills it, unlocked,
  // and `end_picture` makes it the newest. The texture written is never one a frame can be taken from
  // meanwhile.
  struct Write {
    std::size_t slot = 0;
    core::Rect area;
    surface::BgraTexture target;
    // The previous picture, compared with when nothing else says what changed.
    surface::BgraTexture before;
    bool whole = false;
    std::optional<changed_area::ChangedArea> damage;
    changed_area::ChangedArea found{core::Size{}};
  };
  std::optional<Write> begin_picture(const core::Rect& area, const std::optional<changed_area::ChangedArea>& damage);
  // The content is `from` of the picture's rows (of the area's size; the area itself when the picture is
  // the stream's whole buffer).
  static void write_picture(Write& write, const Picture& picture, const core::Rect& from);
  void end_picture(Write write, const source::CursorState& cursor, std::int64_t now_ns);
  // The cursor changed over the same picture; nothing before the first picture.
  void put_cursor(const source::CursorState& cursor, std::int64_t now_ns);

  bool waiting() const { return waiting_; }
  // Where the newest picture lies in the stream.
  const core::Rect& area() const { return area_; }
  // The waiting frame: the newest picture, the changes since the last frame taken, the cursor.
  source::CapturedFrame take();

 private:
  TexturePool pool_;
  bool report_dirty_;
  bool report_cursor_;
  std::optional<std::size_t> latest_;
  core::Rect area_;
  bool waiting_ = false;
  std::int64_t waiting_ns_ = 0;
  changed_area::ChangedArea changes_;
  source::CursorState cursor_;
};

}  // namespace qor::capture::pipewire_frames
