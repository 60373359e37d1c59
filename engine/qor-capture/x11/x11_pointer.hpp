#pragma once
// The pointer and its clicks as the X server reports them, and where a window lies on the screen.

#include <cstdint>
#include <memory>
#include <optional>

#include "qor-capture/pointer.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::x11_pointer {

// A reader on its own connection to the X display; none when the display cannot be opened. Presses
// come from the input extension's raw button events, so a click shorter than a frame still counts.
std::unique_ptr<pointer::PointerReader> open();
// Root-window position of a window's top-left corner; none when the window or display is gone.
std::optional<core::Point> window_origin(std::uint64_t window);

}  // namespace qor::capture::x11_pointer
