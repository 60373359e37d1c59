#pragma once
// The window manager's marker on the root window (_NET_SUPPORTING_WM_CHECK). A window manager that was
// killed leaves it behind naming a window that is gone; GLFW 3.3 then keeps its X error handler grabbed
// after start-up and aborts on the next window it makes. Start-up removes such a stale marker first.

namespace qor::capture::x11 {
class Connection;
}

namespace qor::ui::wm_check {

// Removes the root's marker when the window it names no longer names itself the same way (the window
// manager is gone). The server is grabbed meanwhile, so a window manager starting at that moment is
// never mistaken for a stale one. True when a stale marker was removed.
bool drop_stale_marker(const capture::x11::Connection& connection);

// The same on a connection of its own to $DISPLAY; nothing happens when no server answers.
bool drop_stale_marker();

}  // namespace qor::ui::wm_check
