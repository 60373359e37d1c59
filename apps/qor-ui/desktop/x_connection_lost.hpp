#pragma once
// The GUI's own X connection lost under the program (a window manager's XKillClient on the main window,
// a server that ends): Xlib's default would print a line and exit() at once, leaving a recording as a
// kill -9 leaves it. Instead the loss is noted, every later request on that connection returns at once,
// and the GUI loop ends the program as a close does, touching X no more.

namespace qor::ui::x_connection_lost {

// Watches the connection `display` (an Xlib Display*): from then on its loss sets `lost()` instead of
// ending the process. Other connections' losses go to the handler that was there before.
void watch(void* display);

// True once the watched connection has been lost.
bool lost();

}  // namespace qor::ui::x_connection_lost
