#include "qor-ui/desktop/wm_check.hpp"

#include <gtest/gtest.h>

#include "qor-capture/x11/x11.hpp"
#include "qor-capture/x11/x11_test_fixture.hpp"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qor::ui::wm_check {
namespace {

class StaleMarker : public capture::testing_x11::PrivateXTest {
 protected:
  void set_marker(Window on, Window names) {
    XChangeProperty(dpy_, on, check(), XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&names), 1);
    XSync(dpy_, False);
  }
  bool root_has_marker() {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, root_, check(), 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return count == 1;
  }
  Atom check() { return XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False); }
  Window make_window() {
    const Window w = XCreateSimpleWindow(dpy_, root_, 0, 0, 1, 1, 0, 0, 0);
    XSync(dpy_, False);
    return w;
  }
};

TEST_F(StaleMarker, OnlyAMarkerWhoseWindowNoLongerNamesItselfIsRemoved) {
  if (not_ready()) return;
  auto connection = capture::x11::Connection::open();
  ASSERT_TRUE(connection);

  // No window manager ever ran.
  EXPECT_FALSE(drop_stale_marker(*connection));

  // A running one: its window names itself.
  const Window live = make_window();
  set_marker(live, live);
  set_marker(root_, live);
  EXPECT_FALSE(drop_stale_marker(*connection));
  EXPECT_TRUE(root_has_marker());

  // A window without the marker of its own (a reused id, say).
  const Window other = make_window();
  set_marker(root_, other);
  EXPECT_TRUE(drop_stale_marker(*connection));
  EXPECT_FALSE(root_has_marker());

  // A killed one: its window is gone. The BadWindow this raises must not end the process.
  set_marker(root_, live);
  XDestroyWindow(dpy_, live);
  XSync(dpy_, False);
  EXPECT_TRUE(drop_stale_marker(*connection));
  EXPECT_FALSE(root_has_marker());
  EXPECT_FALSE(connection->lost());
}

}  // namespace
}  // namespace qor::ui::wm_check
