#pragma once
// The buffers a capture grabs into and hands out as frames. A frame's pixels are its buffer's own (the
// server writes straight into them); a buffer is written again only after the last holder of its frame
// has let go, which returns it to the pool and wakes a grab that waits for one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qor-capture/compose/changed_area.hpp"
#include "qor-capture/surface.hpp"
#include "qor-core/frame.hpp"

// Brings Xlib: last, its macros clash with other headers.
#include "qor-capture/x11/x11_rows.hpp"

namespace qor::capture::x11_pool {

struct Slot {
  x11_rows::Memory memory;          // made on first use
  changed_area::ChangedArea stale;  // what changed on screen since the slot was last written
  core::Rect cursor;                // where the cursor is drawn into it
  std::vector<std::uint8_t> under_cursor;  // the screen's pixels there, rows of cursor.width × 4 bytes
};

class BufferPool {
 public:
  BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // Fresh slots of `size`, every one wholly stale. Frames handed out before keep their memory.
  void rebuild(std::size_t count, core::Size size);
  core::Size size() const { return size_; }
  std::size_t count() const { return slots_.size(); }
  Slot& operator[](std::size_t i) { return slots_[i]; }
  const Slot& operator[](std::size_t i) const { return slots_[i]; }

  // A slot no frame holds, any other before `last`; none while every one is held.
  std::optional<std::size_t> free_slot(std::optional<std::size_t> last) const;
  // The slot's picture as a frame's texture; the slot is held until the last copy of it is dropped.
  surface::BgraTexture hand_out(std::size_t i);
  // Becomes readable when a held slot comes free; `clear_wake` reads it empty.
  int wake_fd() const;
  void clear_wake();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<Slot> slots_;
  core::Size size_;
};

// Where content rows [first, first + count), read into `fresh` from its row `fresh_row` on, differ from
// the picture `shown` holds (under its cursor: the screen's own pixels), leaving out what `known` already
// counts as changed. A rectangle per 16 rows, spanning the columns that differ in them.
std::vector<core::Rect> differences(const Slot& shown, const surface::BgraTexture& fresh, std::uint32_t fresh_row,
                                    std::uint32_t first, std::uint32_t count, const changed_area::ChangedArea& known);

}  // namespace qor::capture::x11_pool
