#include "qor-ui/desktop/wm_check.hpp"

#include <optional>

#include "qor-capture/x11/x11.hpp"
#include "qor-core/log.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qor::ui::wm_check {

namespace {

// The window a WINDOW-typed property names; none when it is missing, malformed, or the window is gone.
std::optional<Window> named_window(Display* dpy, Window w, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<Window> out;
  if (XGetWindowProperty(dpy, w, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
          Success &&
      type == XA_WINDOW && format == 32 && count == 1 && data) {
    out = static_cast<Window>(*reinterpret_cast<const unsigned long*>(data));
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

bool drop_stale_marker(const capture::x11::Connection& connection) {
  Display* dpy = connection.get();
  const Window root = DefaultRootWindow(dpy);
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  capture::x11::ErrorTrap trap(connection);
  XGrabServer(dpy);
  bool stale = false;
  if (const auto marker = named_window(dpy, root, check)) {
    const auto own = named_window(dpy, *marker, check);
    // A request on a vanished window fails with BadWindow; the trap keeps that from ending the process.
    stale = trap.sync() != 0 || own != marker;
    if (stale) XDeleteProperty(dpy, root, check);
  }
  XUngrabServer(dpy);
  trap.sync();
  if (stale) log::info("Quorin", "移除已結束的視窗管理員留下的標記");
  return stale;
}

bool drop_stale_marker() {
  auto connection = capture::x11::Connection::open();
  return connection && drop_stale_marker(*connection);
}

}  // namespace qor::ui::wm_check
