#pragma once
// The region viewport's native X window: the outline cut to a three-pixel frame that lets the pointer
// through (X Shape extension), the pointer shapes of the selector, and its hold on the keyboard.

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
// Sets the window's pointer shape (X cursor font). Nothing is kept for later: the window holds the shape.
void set_cursor(void* display, unsigned long window, Cursor cursor);
// Focuses a mapped window (unless `focus` is false) and sends it every key press until it closes; false
// when another client holds the keyboard (the focus is moved all the same).
bool take_keyboard(void* display, unsigned long window, bool focus = true);

}  // namespace qor::ui::region::native
