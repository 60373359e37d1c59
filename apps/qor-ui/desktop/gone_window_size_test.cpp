#include <dlfcn.h>

#include <gtest/gtest.h>

#include "qor-capture/x11/x11.hpp"
#include "qor-capture/x11/x11_test_server.hpp"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace {

// The GL driver, loaded at run time, finds the program's XGetGeometry; asked for a window that is gone,
// it answers one pixel, not the huge size the caller's stack held before (which Mesa then draws).
TEST(GoneWindowSize, TheGlDriverIsToldAWindowThatIsGoneHasOnePixel) {
  QOR_REQUIRE_X_TEST_ENV();
  auto connection = qor::capture::x11::Connection::open();
  ASSERT_TRUE(connection.has_value());
  Display* d = connection->get();
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 640, 480, 0, 0, 0);
  XDestroyWindow(d, w);
  XSync(d, False);

  Window root = 1;
  int x = 1 << 20, y = 1 << 20;
  unsigned width = 1u << 30, height = 1u << 30, border = 7, depth = 24;
  qor::capture::x11::ErrorTrap trap(*connection);
  auto* seen_by_a_loaded_library =
      reinterpret_cast<decltype(&XGetGeometry)>(::dlsym(RTLD_DEFAULT, "XGetGeometry"));
  ASSERT_NE(seen_by_a_loaded_library, nullptr);
  EXPECT_FALSE(seen_by_a_loaded_library(d, w, &root, &x, &y, &width, &height, &border, &depth));
  EXPECT_NE(trap.sync(), 0) << "the window was still there";
  EXPECT_EQ(width, 1u);
  EXPECT_EQ(height, 1u);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);

  // A window that is there is answered as Xlib answers it.
  const Window live = XCreateSimpleWindow(d, DefaultRootWindow(d), 3, 4, 640, 480, 0, 0, 0);
  ASSERT_TRUE(seen_by_a_loaded_library(d, live, &root, &x, &y, &width, &height, &border, &depth));
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(height, 480u);
  EXPECT_EQ(x, 3);
  EXPECT_EQ(y, 4);
  XDestroyWindow(d, live);
  XSync(d, False);
}

}  // namespace
