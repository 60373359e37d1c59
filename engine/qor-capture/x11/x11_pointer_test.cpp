#include "qor-capture/x11/x11_pointer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "qor-capture/x11/x11_test_server.hpp"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qor::capture::x11_pointer {
namespace {

using namespace std::chrono_literals;

TEST(X11Pointer, ReadsThePointerAndWindowOrigins) {
  QOR_REQUIRE_X_TEST_ENV();
  testing_x11::PrivateXServer server;  // the pointer moves on a server of its own
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(std::system("xdotool mousemove 321 123"), 0);
  auto pointer = open();
  ASSERT_NE(pointer, nullptr);
  const auto sample = pointer->read();
  EXPECT_EQ(sample.screen, (std::optional<core::Point>{core::Point{321, 123}}));
  EXPECT_FALSE(sample.left);

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 123, 45, 200, 100, 0, 0, 0);
  XMapWindow(d, w);
  XSync(d, False);
  EXPECT_EQ(window_origin(w), (std::optional<core::Point>{core::Point{123, 45}}));
  XDestroyWindow(d, w);
  XSync(d, False);
  // A window that is gone gives nothing, and its X error does not end the process.
  EXPECT_EQ(window_origin(w), std::nullopt);
  XCloseDisplay(d);
}

TEST(X11Pointer, CountsClicksShorterThanALook) {
  QOR_REQUIRE_X_TEST_ENV();
  testing_x11::PrivateXServer server;  // the buttons are pressed on a server of its own
  ASSERT_TRUE(server.ok());
  auto pointer = open();
  ASSERT_NE(pointer, nullptr);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // Each button pressed and released in one go, between two looks: twice the left, once the right.
  for (unsigned int button : {1u, 3u, 1u}) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
  XSync(d, False);
  // The server may handle the fake input a moment after the request that made it.
  pointer::ButtonPresses seen;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((seen.left < 2 || seen.right < 1) && std::chrono::steady_clock::now() < until) {
    const auto s = pointer->read();
    EXPECT_FALSE(s.left);
    EXPECT_FALSE(s.right);
    seen.left += s.presses.left;
    seen.right += s.presses.right;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen.left, 2u);
  EXPECT_EQ(seen.right, 1u);
  // Pressed and not yet released: the state shows it, and the press is counted once.
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  pointer::PointerSample held;
  while (!held.left && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    held = pointer->read();
    seen.left += held.presses.left;
  }
  EXPECT_TRUE(held.left);
  seen.left += pointer->read().presses.left;
  EXPECT_EQ(seen.left, 3u);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace qor::capture::x11_pointer
