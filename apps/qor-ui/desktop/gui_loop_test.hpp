#pragma once
// Test support for tests that run the GUI loop: a small main window and an application whose frames run
// the test's steps. The loop needs an X display; the test environment always has one.

#include <cstdlib>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include "qor-ui/desktop/window.hpp"

namespace qor::ui::testing {

// An application whose frames run a test's steps; it closes the main window when `step` says so.
class Scripted final : public window::Application {
 public:
  explicit Scripted(std::function<bool(int frame)> step) : step_(std::move(step)) {}
  void update() override {
    if (step_(frames_++)) glfwSetWindowShouldClose(glfwGetCurrentContext(), GLFW_TRUE);
  }
  void on_exit() override { exited_ = true; }
  int frames_ = 0;
  bool exited_ = false;

 private:
  std::function<bool(int)> step_;
};

inline window::MainOptions small_window() {
  window::MainOptions o;
  o.window.title = "window-test";
  o.window.inner_size = {320, 240};
  o.swap_interval = 0;
  return o;
}

inline bool have_display() { return std::getenv("DISPLAY") != nullptr; }

}  // namespace qor::ui::testing

#define REQUIRE_DISPLAY()                                                                        \
  do {                                                                                           \
    if (!::qor::ui::testing::have_display()) {                                                   \
      if (std::getenv("QOR_TEST_ENV")) FAIL() << "no X display in the test environment";         \
      GTEST_SKIP() << "no X display";                                                            \
    }                                                                                            \
  } while (0)
