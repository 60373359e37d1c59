#pragma once
// A plain window of a test's own, shown and minimized as a window manager shows and minimizes an
// application's (mapped or unmapped, its WM_STATE normal or iconic), so the test waits on no window
// manager. Include it after every other header: it brings Xlib, whose macros clash.

#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qor::testing_windows {

// WM_STATE as a window manager sets it.
enum class WmState : long { Normal = 1, Iconic = 3 };

inline void set_wm_state(Display* d, Window w, WmState state) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const long value[2] = {static_cast<long>(state), 0};
  XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value), 2);
}

// A window titled `title` of class "XLogo" at (x, y), 320x240: shown, or minimized from the start.
inline Window open_client_window(Display* d, const std::string& title, int x, int y, bool minimized = false) {
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, 320, 240, 0, 0, 0x3366cc);
  XStoreName(d, w, title.c_str());
  XClassHint hint{const_cast<char*>("source"), const_cast<char*>("XLogo")};
  XSetClassHint(d, w, &hint);
  if (!minimized) XMapWindow(d, w);
  set_wm_state(d, w, minimized ? WmState::Iconic : WmState::Normal);
  XSync(d, False);
  return w;
}

inline void minimize_client_window(Display* d, Window w) {
  XUnmapWindow(d, w);
  set_wm_state(d, w, WmState::Iconic);
  XSync(d, False);
}

}  // namespace qor::testing_windows
