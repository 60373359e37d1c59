#pragma once
// The X server's monitors (RandR 1.5) and top-level windows (EWMH), in the order the server gives them.

#include <cstdint>
#include <string>
#include <vector>

#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::x11_enumerate {

// RandR monitors; the platform handle is the monitor's name atom.
core::Result<std::vector<core::MonitorInfo>> list_monitors();
// Capturable top-level windows, the topmost first; the platform handle is the window's id.
core::Result<std::vector<core::WindowInfo>> list_windows();
// The class part of WM_CLASS; empty when it cannot be read.
std::string class_name(std::uint64_t window);
// The base name of the executable of the window's _NET_WM_PID; empty when it cannot be read.
std::string process_name(std::uint64_t window);

}  // namespace qor::capture::x11_enumerate
