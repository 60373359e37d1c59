#pragma once
// Inside the window loop: one GLFW window with its own Dear ImGui context (a slot), the loop's state all
// windows share, and what making, feeding and drawing such a window takes. For the loop (window.cpp) and
// the viewports (viewport.cpp) only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor-ui/desktop/fonts.hpp"
#include "qor-ui/desktop/window.hpp"

struct ImGuiContext;
struct ImGuiStyle;

namespace qor::ui::window {

struct GuiHandle::State {
  std::mutex mu;
  bool alive = true;  // false once GLFW is gone
  bool close_requested = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

namespace gl_window {

// Frames run after any input, so hover and click state settles without further events.
inline constexpr int kFramesAfterInput = 3;

// One native window with its own ImGui context.
struct Slot {
  GLFWwindow* window = nullptr;
  ImGuiContext* imgui = nullptr;
  bool shown = false;  // shown in the current frame (viewports)
  bool drawn = false;  // has drawn a frame (the first one drops the context's own font texture)
  bool mapped = false;  // on the screen, or asked to be (viewports)
  WindowOptions applied;
  std::vector<KeyStroke> presses;  // since the window's previous frame
  float scale = 1.0f;              // pixels per point the window is laid out at
};

struct Loop {
  std::shared_ptr<GuiHandle::State> state;
  fonts::FontSet fonts;
  Slot main;
  std::map<std::string, std::unique_ptr<Slot>, std::less<>> viewports;
  int frames_pending = kFramesAfterInput;
  std::uint64_t frames_shown = 0;  // by the main window
};

// The loop that runs; null outside `run`.
extern Loop* g_loop;

// Input came: a few frames follow.
void note_input();
// Routes the window's input to its own ImGui context.
void install_callbacks(GLFWwindow* w);

// Sizes in points as pixels at `scale`.
std::pair<int, int> to_pixels(std::pair<int, int> size, float scale);
// A hidden window as `o` asks, sharing GL objects with `share`; null when it cannot be made.
GLFWwindow* make_window(const WindowOptions& o, GLFWwindow* share);
// Sanitizer builds only (nothing otherwise), once a GL context is current: keeps the GL driver loaded to
// the end of the process.
void pin_gl_driver();
// A new ImGui context on the shared atlas, with `style` (when given) and both backends bound to `w`.
ImGuiContext* make_context(GLFWwindow* w, const ImGuiStyle* style);
void destroy_context(Slot& slot);

// Starts a frame in the current context, laid out in points at `scale` pixels per point.
void begin_frame(bool first_secondary_frame, float scale);
// Draws the frame and shows it, unless it drew characters the atlas lacks (the next frame, drawn with
// them, follows at once). True when it was shown.
bool end_frame(Slot& slot, float r, float g, float b);

// The window's pixels per point as the desktop gives it (Xft.dpi on X11).
float content_scale(GLFWwindow* w);
// The same before a window exists, from the primary monitor (on X11 every window has the desktop's).
float desktop_scale();
// Follows the desktop's scale: a window sized in points keeps its size in points.
void follow_scale(Slot& slot, bool sized_in_points);

}  // namespace gl_window
}  // namespace qor::ui::window
