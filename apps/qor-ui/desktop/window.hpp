#pragma once
// The desktop program's native windows: GLFW windows with OpenGL 3.3, one Dear ImGui context per window,
// all sharing one font atlas and one set of GL objects. The main window runs the loop; further windows
// ("viewports") exist for as long as they are shown in every frame.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


struct GLFWwindow;

namespace qor::ui::window {

// A handle on the GUI loop that any thread may copy and use to ask for a frame. A default-made handle
// belongs to no loop; its requests go nowhere (tests).
class GuiHandle {
 public:
  GuiHandle() = default;

  // A frame as soon as possible; wakes the loop when it waits.
  void request_repaint() const;
  // A frame no later than `delay` from now.
  void request_repaint_after(std::chrono::nanoseconds delay) const;
  // Closes the main window as if the user had: the application's exit runs, then the loop ends.
  void request_close() const;

  struct State;
  explicit GuiHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// A window icon: straight-alpha RGBA, rows top to bottom.
struct IconPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// How a window is made. Positions are in screen pixels; sizes too, unless `size_in_points`.
struct WindowOptions {
  std::string title;
  std::optional<std::pair<int, int>> position;
  std::pair<int, int> inner_size{640, 480};
  std::optional<std::pair<int, int>> min_inner_size;
  // Sizes are in points: the window is made (and kept, when the desktop's scale changes) that many
  // points large at the desktop's pixels per point.
  bool size_in_points = false;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  bool focus_on_show = true;
  bool taskbar = true;  // false: the window manager is asked to keep it off the task bar and pager
  // A helper window of the program (region selector): typed as a utility window, which window lists
  // and capture source lists leave out, like a tool window.
  bool tool = false;
  // Never handed to the window manager (override-redirect): it stays exactly where it is put and is not
  // moved into the work area or restacked, but it gets no focus and no decorations (click-through outline).
  bool unmanaged = false;
  std::optional<IconPixels> icon;
  // WM_CLASS (class and instance) of the window; empty: the title, as GLFW does. A desktop groups the
  // windows of one class together.
  std::string wm_class;
  // A window of the main window's (settings): a window manager places it with its owner.
  bool transient_for_main = false;
  // A viewport not shown in a frame is only taken off the screen, not destroyed, and comes back at once
  // when shown again: making a window with its own GL context takes a good tenth of a second (and more)
  // with a software renderer.
  bool keep_when_hidden = false;
};

// What the body of a shown viewport learns about its window this frame.
struct ViewportFrame {
  GLFWwindow* native = nullptr;
  unsigned long x11_window = 0;  // the X window id
  float pixels_per_point = 1.0f;  // screen pixels per ImGui unit (the desktop's scale)
  bool close_requested = false;  // the user asked to close the window this frame
  bool created = false;          // the window was made this frame
  bool appeared = false;         // it goes on the screen after this frame: made, or shown again after hidden
};

// Shows the viewport `key` in this frame: makes its window on first use (mapped just before its first
// frame is drawn, so that frame is on the screen), applies `options.title`, position and size when they
// change, and runs `body` with the viewport's ImGui context current, inside a frame of its own. A viewport
// that was not shown in a frame is destroyed when the frame ends (only unmapped, when it is kept).
// Must run on the UI thread during the main window's update.
ViewportFrame show_viewport(std::string_view key, const WindowOptions& options,
                            const std::function<void(const ViewportFrame&)>& body);

// Makes the viewport `key` now, hidden, with a first frame drawn off the screen, unless it exists: its
// first `show_viewport` then only shows it. `options` must keep it when hidden (it is not shown in this
// frame). On the UI thread during the main window's update, like `show_viewport`.
void prepare_viewport(std::string_view key, const WindowOptions& options);

// A key press as GLFW reported it (key code, GLFW_MOD_* bits); repeats are not included.
struct KeyStroke {
  int key = 0;
  int mods = 0;
};
// The key presses of the current window since its previous frame, in order; cleared after each frame.
std::vector<KeyStroke> frame_key_presses();

// Every native window of the program on the screen or about to be (main first), as X window ids; windows
// kept hidden are not among them.
std::vector<unsigned long> native_x11_windows();
// The X display the windows live on (a `Display*`), null before the loop runs.
void* x11_display();
// True while the loop runs, i.e. while its GL objects exist.
bool loop_running();
// Where a window stands, in desktop pixels: its inside, and how far the window manager's frame reaches
// beyond it on each side (0 without one).
struct WindowPlace {
  int x = 0, y = 0, width = 0, height = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
};
// The main window's place and its screen pixels per point; none before the loop runs.
std::optional<WindowPlace> main_window_place();
float main_pixels_per_point();
// The desktop's work area (the screen less its panels, as the window manager names it in _NET_WORKAREA):
// x, y, width, height; none without one.
std::optional<std::array<int, 4>> work_area();

// How many frames the main window has shown since the loop began (a frame that waited for glyphs is not
// shown; the viewports' frames are shown or held back with it).
std::uint64_t frames_shown();


// The program object the loop drives: the update once per frame with the main window's ImGui context
// current, the exit callback once when the main window is being closed.
class Application {
 public:
  virtual ~Application() = default;
  virtual void update() = 0;
  virtual void on_exit() = 0;
};

struct MainOptions {
  WindowOptions window;
  int swap_interval = 1;
  // The texts the first frames draw, when known before the window exists: the fonts are then baked for
  // them on a worker while the window and its GL context are made, instead of in the first frame.
  std::optional<std::vector<std::string_view>> first_texts;
};

// Opens the main window, calls `create` with the loop's handle, then runs frames until the main window
// is closed; the application is released before this returns. An error text when GLFW, the window or
// its GL context cannot be made.
std::optional<std::string> run(const MainOptions& options,
                               const std::function<std::unique_ptr<Application>(GuiHandle)>& create);

}  // namespace qor::ui::window
