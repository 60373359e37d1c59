#pragma once
// The region viewport's native X window: the outline cut to a three-pixel frame that lets the pointer
// through (X Shape extension), and the pointer shapes of the selector.

#include <cstdint>

#include "qor-ui/region/region.hpp"

namespace qor::ui::region::native {

// `display` is a Display*, `window` an X window id.

// Shows only the frame of a window of the given size and lets pointer input through everywhere.
// False (nothing changed) when the window is too small for a frame or the server lacks the extension.
bool shape_as_frame(void* display, unsigned long window, std::uint32_t width, std::uint32_t height);
// The whole window shown and taking input again.
void clear_shape(void* display, unsigned long window);
// Nothing of the window shown and no input taken; done on the server when this returns.
void hide(void* display, unsigned long window);
// Sets the window's pointer shape (X cursor font).
void set_cursor(void* display, unsigned long window, Cursor cursor);

}  // namespace qor::ui::region::native
