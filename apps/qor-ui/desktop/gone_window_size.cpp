// The size of a window that is no more.
//
// Mesa's software GL asks Xlib for the size of the window it draws into before each frame, and leaves the
// answer's width and height as they lay on its stack when the window is gone: another client may destroy
// the main window at any moment, also within a frame. It then draws a frame of whatever size that was,
// which has held the drawing thread, and with it the end of a recording, for 25 s. The program's own
// XGetGeometry stands before Xlib's (the link exports it to the GL driver the GL dispatcher loads later):
// it asks Xlib, and for a drawable that is gone answers a window of one pixel at the origin.

#include <dlfcn.h>

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace {

using GetGeometry = Status (*)(Display*, Drawable, Window*, int*, int*, unsigned*, unsigned*, unsigned*, unsigned*);

GetGeometry xlib_get_geometry() {
  static const auto real = reinterpret_cast<GetGeometry>(::dlsym(RTLD_NEXT, "XGetGeometry"));
  return real;
}

}  // namespace

extern "C" Status XGetGeometry(Display* display, Drawable drawable, Window* root, int* x, int* y, unsigned* width,
                               unsigned* height, unsigned* border, unsigned* depth) {
  const GetGeometry real = xlib_get_geometry();
  if (real && real(display, drawable, root, x, y, width, height, border, depth)) return True;
  *root = None;
  *x = 0;
  *y = 0;
  *width = 1;
  *height = 1;
  *border = 0;
  *depth = 0;
  return False;
}
