#pragma once
// Reading rows of a picture from the X server into our memory: through shared memory when the server
// can write into it (no copy on our side), else over the connection.

#include <cstdint>
#include <memory>

#include "qor-capture/surface.hpp"
#include "qor-capture/x11/x11.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

// Xlib last: its macros clash with other headers. Every X header the capture uses comes in here, before
// Xlib's Status macro goes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's, not ours

namespace qor::capture::x11_rows {

// Where a picture lies on the server.
struct Geometry {
  Drawable drawable = 0;
  core::Rect area;        // the content's rectangle on the drawable; its size is the content's size
  core::Rect visible;     // the part of the drawable that holds pixels
  Window placed_on = 0;   // the window whose top-left corner the drawable's (0, 0) is: the cursor is placed from it
  Visual* visual = nullptr;
  int depth = 0;
  bool has_picture = true;  // false while there is nothing to read (an unmapped window)

  core::Size size() const { return {area.width, area.height}; }
  // The content lies whole on the drawable: the server can write whole rows into shared memory.
  bool whole() const;
  bool operator==(const Geometry&) const = default;
};

class ShmAttachment;

// A picture's memory, shared with the server when it can be.
struct Memory {
  Memory();
  Memory(Memory&&) noexcept;
  Memory& operator=(Memory&&) noexcept;
  ~Memory();
  surface::BgraTexture texture;
  std::unique_ptr<ShmAttachment> attachment;
};

// Memory for a picture of `size`; shared when `shm` is set and the server takes it (`shm` is cleared
// when it does not, and every later picture goes over the connection).
Memory make_memory(const x11::Connection& c, core::Size size, bool& shm);

// Whether the server's pictures of this visual come as 32-bit little-endian BGRX.
bool is_bgrx(Display* d, const Geometry& g);

// Reads the content's rows [first, first + count) into rows [to, to + count) of the memory. Parts of the
// content that lie off the drawable are left as they are.
core::Status read_rows(const x11::Connection& c, const Geometry& g, Memory& m, std::uint32_t first,
                       std::uint32_t count, std::uint32_t to);

}  // namespace qor::capture::x11_rows
