#pragma once
// The private X server as a test fixture, with a connection of the test's own to draw with.
// Brings in Xlib: include it after every other header.

#include <optional>
#include <string>

#include "qor-capture/x11/x11_test_server.hpp"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace qor::capture::testing_x11 {

// Adds a RandR monitor without outputs to the server; its name atom.
inline Atom add_monitor(Display* dpy, const char* name, int x, int y, int width, int height, bool primary = false) {
  XRRMonitorInfo m{};
  m.name = XInternAtom(dpy, name, False);
  m.primary = primary;
  m.x = x;
  m.y = y;
  m.width = width;
  m.height = height;
  m.mwidth = width / 4;
  m.mheight = height / 4;
  XRRSetMonitor(dpy, DefaultRootWindow(dpy), &m);
  XSync(dpy, False);
  return m.name;
}

// A fixture with a private server and a connection of the test's own to draw with.
class PrivateXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QOR_REQUIRE_X_TEST_ENV();
    server_.emplace(fbdir_);
    ASSERT_TRUE(server_->ok()) << "Xvfb did not start";
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    root_ = DefaultRootWindow(dpy_);
  }

  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    server_.reset();
  }

  // True when SetUp did not get as far as a connection (skipped or failed).
  bool not_ready() const { return dpy_ == nullptr; }

  std::string fbdir_;  // set before SetUp: the screen's pixels lie in a file there too
  std::optional<PrivateXServer> server_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
};

}  // namespace qor::capture::testing_x11
