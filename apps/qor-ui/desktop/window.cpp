#include "qor-ui/desktop/window.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

// Before Xlib: its macros (Status) clash with the engine's names.
#include "qor-capture/x11.hpp"

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <GL/gl.h>
#include <X11/Xatom.h>

#include "qor-core/log.hpp"
#include "qor-ui/desktop/fonts.hpp"
#include "qor-ui/desktop/wm_check.hpp"
#include "qor-ui/desktop/x11_window_props.hpp"

namespace qor::ui::window {
namespace {

// Frames run after any input, so hover and click state settles without further events.
constexpr int kFramesAfterInput = 3;

// One native window with its own ImGui context.
struct Slot {
  GLFWwindow* window = nullptr;
  ImGuiContext* imgui = nullptr;
  bool shown = false;  // shown in the current frame (viewports)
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

Loop* g_loop = nullptr;

void note_input() {
  if (g_loop) g_loop->frames_pending = kFramesAfterInput;
}

// Every callback switches to the window's own ImGui context before the backend sees the event.
class ContextSwitch {
 public:
  explicit ContextSwitch(GLFWwindow* w) : previous_(ImGui::GetCurrentContext()) {
    if (auto* slot = static_cast<Slot*>(glfwGetWindowUserPointer(w)); slot && slot->imgui) {
      ImGui::SetCurrentContext(slot->imgui);
      ok_ = true;
    }
  }
  ~ContextSwitch() { ImGui::SetCurrentContext(previous_); }
  bool ok() const { return ok_; }

 private:
  ImGuiContext* previous_;
  bool ok_ = false;
};

void on_focus(GLFWwindow* w, int focused) {
  ContextSwitch cs(w);
  if (cs.ok()) ImGui_ImplGlfw_WindowFocusCallback(w, focused);
  note_input();
}
void on_enter(GLFWwindow* w, int entered) {
  ContextSwitch cs(w);
  if (cs.ok()) ImGui_ImplGlfw_CursorEnterCallback(w, entered);
  note_input();
}
void on_button(GLFWwindow* w, int button, int action, int mods) {
  ContextSwitch cs(w);
  if (cs.ok()) ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
  note_input();
}
void on_scroll(GLFWwindow* w, double dx, double dy) {
  ContextSwitch cs(w);
  if (cs.ok()) ImGui_ImplGlfw_ScrollCallback(w, dx, dy);
  note_input();
}
void on_key(GLFWwindow* w, int key, int scancode, int action, int mods) {
  if (auto* slot = static_cast<Slot*>(glfwGetWindowUserPointer(w)); slot && action == GLFW_PRESS) {
    slot->presses.push_back(KeyStroke{key, mods});
  }
  ContextSwitch cs(w);
  if (cs.ok()) ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
  note_input();
}
void on_char(GLFWwindow* w, unsigned int c) {
  ContextSwitch cs(w);
  if (cs.ok()) ImGui_ImplGlfw_CharCallback(w, c);
  note_input();
}
void on_motion(GLFWwindow*, double, double) { note_input(); }
void on_refresh(GLFWwindow*) { note_input(); }
void on_size(GLFWwindow*, int, int) { note_input(); }
void on_close(GLFWwindow*) { note_input(); }

void install_callbacks(GLFWwindow* w) {
  glfwSetWindowFocusCallback(w, on_focus);
  glfwSetCursorEnterCallback(w, on_enter);
  glfwSetMouseButtonCallback(w, on_button);
  glfwSetScrollCallback(w, on_scroll);
  glfwSetKeyCallback(w, on_key);
  glfwSetCharCallback(w, on_char);
  glfwSetCursorPosCallback(w, on_motion);
  glfwSetWindowRefreshCallback(w, on_refresh);
  glfwSetFramebufferSizeCallback(w, on_size);
  glfwSetWindowCloseCallback(w, on_close);
}

void set_icon(GLFWwindow* w, const std::optional<IconPixels>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0) return;
  if (icon->rgba.size() < std::size_t{icon->width} * icon->height * 4) return;
  GLFWimage image{static_cast<int>(icon->width), static_cast<int>(icon->height),
                  const_cast<unsigned char*>(icon->rgba.data())};
  glfwSetWindowIcon(w, 1, &image);
}

// The desktop's pixels per point before a window exists.
float desktop_scale() {
  float x = 1.0f, y = 1.0f;
  if (GLFWmonitor* m = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(m, &x, &y);
  return std::clamp(std::max(x, y), 1.0f, 4.0f);
}

std::pair<int, int> to_pixels(std::pair<int, int> size, float scale) {
  return {static_cast<int>(std::lround(size.first * scale)), static_cast<int>(std::lround(size.second * scale))};
}

GLFWwindow* make_window(const WindowOptions& o, GLFWwindow* share) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_DECORATED, o.decorated ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, o.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, o.always_on_top ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, o.focus_on_show ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUSED, o.focus_on_show ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  if (!o.wm_class.empty()) {
    glfwWindowHintString(GLFW_X11_CLASS_NAME, o.wm_class.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, o.wm_class.c_str());
  }
  const float scale = o.size_in_points ? desktop_scale() : 1.0f;
  const auto [w, h] = to_pixels(o.inner_size, scale);
  GLFWwindow* win = glfwCreateWindow(std::max(1, w), std::max(1, h), o.title.c_str(), nullptr, share);
  capture::x11::install_error_handler();
  if (!win) return nullptr;
  if (o.min_inner_size) {
    const auto [mw, mh] = to_pixels(*o.min_inner_size, scale);
    glfwSetWindowSizeLimits(win, mw, mh, GLFW_DONT_CARE, GLFW_DONT_CARE);
  }
  if (o.position) glfwSetWindowPos(win, o.position->first, o.position->second);
  set_icon(win, o.icon);
  // All of these before the window is first mapped (it is made hidden): a window manager reads them then.
  if (o.unmanaged) x11_window_props::set_unmanaged(win);
  if (o.tool) x11_window_props::set_window_type(win, "_NET_WM_WINDOW_TYPE_UTILITY");
  if (!o.taskbar) {
    x11_window_props::add_states_before_mapping(win, {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"});
  }
  return win;
}

// A new ImGui context on the shared atlas, with the main context's style and both backends bound to `w`.
ImGuiContext* make_context(GLFWwindow* w, const ImGuiStyle* style) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* ctx = ImGui::CreateContext(g_loop->fonts.atlas());
  ImGui::SetCurrentContext(ctx);
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().LogFilename = nullptr;
  if (style) ImGui::GetStyle() = *style;
  glfwMakeContextCurrent(w);
  ImGui_ImplGlfw_InitForOpenGL(w, false);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  ImGui::SetCurrentContext(previous);
  return ctx;
}

void destroy_context(Slot& slot) {
  ImGuiContext* ctx = std::exchange(slot.imgui, nullptr);
  if (!ctx) return;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(ctx);
  glfwMakeContextCurrent(slot.window);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(ctx);
  ImGui::SetCurrentContext(previous == ctx ? nullptr : previous);
  // A backend's shutdown may clear the shared atlas's texture id: give it the main one back.
  if (g_loop && g_loop->fonts.texture()) g_loop->fonts.bind_texture();
}

// Starts a frame in the current context. A secondary context's backend makes its own font texture on its
// first frame; it is dropped at once and the main one, which all contexts share, is drawn with instead.
// The interface is laid out in points: ImGui sees the window in points and the renderer draws each point
// as `scale` pixels, so the pointer is turned into points as well.
void begin_frame(bool first_secondary_frame, float scale) {
  ImGui_ImplOpenGL3_NewFrame();
  if (first_secondary_frame) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    g_loop->fonts.bind_texture();
  }
  ImGui_ImplGlfw_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(io.DisplaySize.x / scale, io.DisplaySize.y / scale);
  io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * scale, io.DisplayFramebufferScale.y * scale);
  if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);
  // Fonts are baked at points × the atlas's scale; the widgets' own text is wanted in points.
  io.FontGlobalScale = 1.0f / g_loop->fonts.scale();
  ImGui::NewFrame();
}

// Draws the frame and shows it, unless it drew characters the atlas lacks (the next frame, drawn with
// them, follows at once). True when it was shown.
bool end_frame(Slot& slot, float r, float g, float b) {
  ImGui::Render();
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(slot.window, &fw, &fh);
  glViewport(0, 0, fw, fh);
  glClearColor(r, g, b, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (g_loop->fonts.lacks_glyphs()) {
    g_loop->frames_pending = std::max(g_loop->frames_pending, 1);
    return false;
  }
  glfwSwapBuffers(slot.window);
  return true;
}

// The X server paints a window's background itself wherever the window is exposed, before the program
// draws there: in the interface's own colour, a window is never seen black (or showing what lay below)
// while its first frame is made, nor in the strip a resize uncovers.
void set_x11_background(GLFWwindow* w, const ImVec4& c) {
  Display* dpy = glfwGetX11Display();
  const ::Window xw = glfwGetX11Window(w);
  XWindowAttributes attrs{};
  if (!dpy || !xw || !XGetWindowAttributes(dpy, xw, &attrs) || !attrs.visual) return;
  const Visual& v = *attrs.visual;
  auto channel = [](float value, unsigned long mask) -> unsigned long {
    if (mask == 0) return 0;
    const int shift = __builtin_ctzl(mask);
    const unsigned long top = mask >> shift;
    return (static_cast<unsigned long>(std::lround(std::clamp(value, 0.0f, 1.0f) * static_cast<float>(top))) << shift) &
           mask;
  };
  unsigned long pixel = channel(c.x, v.red_mask) | channel(c.y, v.green_mask) | channel(c.z, v.blue_mask);
  if (attrs.depth == 32) pixel |= 0xFFFFFFFFul & ~(v.red_mask | v.green_mask | v.blue_mask);  // opaque
  XSetWindowBackground(dpy, xw, pixel);
}

// CPU time the process has used so far, all threads.
std::int64_t cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The window's pixels per point as the desktop gives it (Xft.dpi on X11).
float content_scale(GLFWwindow* w) {
  float x = 1.0f, y = 1.0f;
  if (w) glfwGetWindowContentScale(w, &x, &y);
  return std::clamp(std::max(x, y), 1.0f, 4.0f);
}

// Follows the desktop's scale: a window sized in points keeps its size in points.
void follow_scale(Slot& slot, bool sized_in_points) {
  const float now = content_scale(slot.window);
  if (now == slot.scale) return;
  if (sized_in_points) {
    int w = 0, h = 0;
    glfwGetWindowSize(slot.window, &w, &h);
    const float k = now / slot.scale;
    glfwSetWindowSize(slot.window, static_cast<int>(std::lround(w * k)), static_cast<int>(std::lround(h * k)));
    if (slot.applied.min_inner_size) {
      glfwSetWindowSizeLimits(slot.window, static_cast<int>(std::lround(slot.applied.min_inner_size->first * now)),
                              static_cast<int>(std::lround(slot.applied.min_inner_size->second * now)),
                              GLFW_DONT_CARE, GLFW_DONT_CARE);
    }
  }
  slot.scale = now;
}

}  // namespace

// ---- GuiHandle ------------------------------------------------------------------------------------------

struct GuiHandle::State {
  std::mutex mu;
  bool alive = true;  // false once GLFW is gone
  bool close_requested = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

void GuiHandle::request_repaint() const { request_repaint_after(std::chrono::nanoseconds{0}); }

void GuiHandle::request_repaint_after(std::chrono::nanoseconds delay) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->alive) return;
  const auto when = std::chrono::steady_clock::now() + delay;
  if (!state_->deadline || when < *state_->deadline) state_->deadline = when;
  glfwPostEmptyEvent();
}

void GuiHandle::request_close() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->alive) return;
  state_->close_requested = true;
  glfwPostEmptyEvent();
}

// ---- Viewports ------------------------------------------------------------------------------------------

namespace {

// The window and ImGui context of a new viewport, made hidden; null when the window cannot be made.
std::unique_ptr<Slot> open_viewport(const WindowOptions& options) {
  auto slot = std::make_unique<Slot>();
  slot->window = make_window(options, g_loop->main.window);
  if (!slot->window) {
    glfwMakeContextCurrent(g_loop->main.window);
    log::warn("Quorin::app", "視窗建立失敗", {log::field("title", options.title)});
    return nullptr;
  }
  if (options.transient_for_main) {
    // Before the window is first mapped, when a window manager reads it.
    x11_window_props::set_transient_for(slot->window, g_loop->main.window);
  }
  glfwSetWindowUserPointer(slot->window, slot.get());
  install_callbacks(slot->window);
  slot->scale = content_scale(slot->window);
  const ImGuiStyle main_style = ImGui::GetStyle();  // the main context is current during its update
  slot->imgui = make_context(slot->window, &main_style);
  glfwSwapInterval(0);
  slot->applied = options;
  return slot;
}

// Follows changes of position and size. The title follows once a frame is shown (`follow_title`).
void follow_options(Slot& slot, const WindowOptions& options, bool created) {
  if (options.position && options.position != slot.applied.position) {
    glfwSetWindowPos(slot.window, options.position->first, options.position->second);
  }
  follow_scale(slot, options.size_in_points);
  if (!created && options.inner_size != slot.applied.inner_size) {
    const auto [w, h] = to_pixels(options.inner_size, options.size_in_points ? slot.scale : 1.0f);
    glfwSetWindowSize(slot.window, std::max(1, w), std::max(1, h));
  }
  if (options.always_on_top != slot.applied.always_on_top) {
    glfwSetWindowAttrib(slot.window, GLFW_FLOATING, options.always_on_top ? GLFW_TRUE : GLFW_FALSE);
  }
  const std::string shown_title = std::move(slot.applied.title);
  slot.applied = options;
  slot.applied.title = shown_title;
}

// A new title (a switch of language) goes with the frame that shows the new texts: a frame that waits
// for glyphs is not shown, and the title bar must not run ahead of the window's content.
void follow_title(Slot& slot, const std::string& title, bool frame_shown) {
  if (!frame_shown || title == slot.applied.title) return;
  glfwSetWindowTitle(slot.window, title.c_str());
  slot.applied.title = title;
}

// Runs `body` in a frame of the viewport's own context, then makes the main window's context current
// again. True when the frame was shown.
bool draw_viewport(Slot& slot, const ViewportFrame& frame, const std::function<void(const ViewportFrame&)>& body) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(slot.imgui);
  glfwMakeContextCurrent(slot.window);
  g_loop->fonts.bind_texture();
  begin_frame(frame.created, slot.scale);
  body(frame);
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  const bool shown = end_frame(slot, bg.x, bg.y, bg.z);
  slot.presses.clear();
  if (frame.created) {
    set_x11_background(slot.window, bg);
    glfwShowWindow(slot.window);
  }
  ImGui::SetCurrentContext(previous);
  glfwMakeContextCurrent(g_loop->main.window);
  g_loop->fonts.bind_texture();
  return shown;
}

}  // namespace

ViewportFrame show_viewport(std::string_view key, const WindowOptions& options,
                            const std::function<void(const ViewportFrame&)>& body) {
  ViewportFrame frame;
  if (!g_loop) return frame;
  auto it = g_loop->viewports.find(key);
  if (it == g_loop->viewports.end()) {
    auto slot = open_viewport(options);
    if (!slot) return frame;
    it = g_loop->viewports.emplace(std::string(key), std::move(slot)).first;
    frame.created = true;
  }
  Slot& slot = *it->second;
  slot.shown = true;
  follow_options(slot, options, frame.created);

  frame.native = slot.window;
  frame.x11_window = x11_window_props::x11_window(slot.window);
  frame.pixels_per_point = slot.scale;
  frame.close_requested = glfwWindowShouldClose(slot.window) != 0;
  if (frame.close_requested) glfwSetWindowShouldClose(slot.window, GLFW_FALSE);
  follow_title(slot, options.title, draw_viewport(slot, frame, body));
  return frame;
}

std::vector<unsigned long> native_x11_windows() {
  std::vector<unsigned long> out;
  if (!g_loop) return out;
  out.push_back(x11_window_props::x11_window(g_loop->main.window));
  for (const auto& [key, slot] : g_loop->viewports) out.push_back(x11_window_props::x11_window(slot->window));
  return out;
}

std::vector<KeyStroke> frame_key_presses() {
  if (!g_loop) return {};
  ImGuiContext* current = ImGui::GetCurrentContext();
  if (current == g_loop->main.imgui) return g_loop->main.presses;
  for (const auto& [key, slot] : g_loop->viewports) {
    if (slot->imgui == current) return slot->presses;
  }
  return {};
}

void* x11_display() { return g_loop ? static_cast<void*>(glfwGetX11Display()) : nullptr; }

bool loop_running() { return g_loop != nullptr; }

std::uint64_t frames_shown() { return g_loop ? g_loop->frames_shown : 0; }

std::optional<WindowPlace> main_window_place() {
  if (!g_loop || !g_loop->main.window) return std::nullopt;
  WindowPlace p;
  glfwGetWindowPos(g_loop->main.window, &p.x, &p.y);
  glfwGetWindowSize(g_loop->main.window, &p.width, &p.height);
  glfwGetWindowFrameSize(g_loop->main.window, &p.left, &p.top, &p.right, &p.bottom);
  return p;
}

float main_pixels_per_point() { return g_loop ? g_loop->main.scale : 1.0f; }

std::optional<std::array<int, 4>> work_area() {
  Display* dpy = g_loop ? glfwGetX11Display() : nullptr;
  if (!dpy) return std::nullopt;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::array<int, 4>> area;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_WORKAREA", False), 0, 4, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && format == 32 && count == 4) {
    const auto* v = reinterpret_cast<const long*>(data);  // 32-bit items arrive as longs
    area = std::array<int, 4>{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                              static_cast<int>(v[3])};
  }
  if (data) XFree(data);
  return area;
}

// ---- The loop -------------------------------------------------------------------------------------------

namespace {

// Starts GLFW, its errors going to the log; an error text when it cannot start.
std::optional<std::string> start_glfw() {
  glfwSetErrorCallback([](int code, const char* text) {
    log::warn("Quorin", "GLFW", {log::field("code", code), log::field("error", text ? text : "")});
  });
  wm_check::drop_stale_marker();
  if (!glfwInit()) {
    const char* text = nullptr;
    glfwGetError(&text);
    return std::string("GLFW could not start: ") + (text ? text : "no display");
  }
  return std::nullopt;
}

// Makes the main window, hidden, with its ImGui context, the faces baked at its scale; an error text
// when the window cannot be made.
std::optional<std::string> open_main_window(Loop& loop, const MainOptions& options) {
  loop.main.window = make_window(options.window, nullptr);
  if (!loop.main.window) {
    const char* text = nullptr;
    glfwGetError(&text);
    return std::string("the main window could not be made: ") + (text ? text : "unknown error");
  }
  glfwSetWindowUserPointer(loop.main.window, &loop.main);
  install_callbacks(loop.main.window);
  glfwMakeContextCurrent(loop.main.window);
  glfwSwapInterval(options.swap_interval);
  loop.main.scale = content_scale(loop.main.window);
  loop.fonts.bake(loop.main.scale);
  loop.main.imgui = make_context(loop.main.window, nullptr);
  ImGui::SetCurrentContext(loop.main.imgui);
  return std::nullopt;
}

// Maps the main window once the application has set its style: from then on the X server shows it in the
// interface's background colour, and the first frame follows at once.
void show_main_window(Loop& loop) {
  ImGui::SetCurrentContext(loop.main.imgui);
  set_x11_background(loop.main.window, ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
  glfwShowWindow(loop.main.window);
  log::debug("Quorin::window", "主視窗已顯示", {log::field("cpu_ms", cpu_ms())});
}

// Ends every window and GLFW; handles kept by other threads ask nothing of them from then on.
void close_windows(Loop& loop) {
  {
    std::lock_guard lock(loop.state->mu);
    loop.state->alive = false;
  }
  for (auto& [key, slot] : loop.viewports) {
    destroy_context(*slot);
    glfwDestroyWindow(slot->window);
  }
  loop.viewports.clear();
  if (loop.main.window) {
    destroy_context(loop.main);
    glfwDestroyWindow(loop.main.window);
  }
  g_loop = nullptr;
  glfwTerminate();
}

// A close asked for through the handle closes the main window.
void forward_close_request(Loop& loop) {
  std::lock_guard lock(loop.state->mu);
  if (loop.state->close_requested) glfwSetWindowShouldClose(loop.main.window, GLFW_TRUE);
}

// Waits for input, a repaint request, or the earliest requested frame time.
void wait_for_events(Loop& loop) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  {
    std::lock_guard lock(loop.state->mu);
    deadline = loop.state->deadline;
  }
  const auto now = std::chrono::steady_clock::now();
  if (loop.frames_pending > 0 || (deadline && *deadline <= now)) {
    glfwPollEvents();
  } else if (deadline) {
    glfwWaitEventsTimeout(std::chrono::duration<double>(*deadline - now).count());
  } else {
    glfwWaitEvents();
  }
}

// A requested frame time that has come is used up by a frame.
void take_due_deadline(Loop& loop) {
  std::lock_guard lock(loop.state->mu);
  if (loop.state->deadline && *loop.state->deadline <= std::chrono::steady_clock::now()) {
    loop.state->deadline.reset();
    loop.frames_pending = std::max(loop.frames_pending, 1);
  }
}

// Viewports not shown in this frame close.
void close_unshown_viewports(Loop& loop) {
  for (auto it = loop.viewports.begin(); it != loop.viewports.end();) {
    if (!it->second->shown) {
      destroy_context(*it->second);
      glfwDestroyWindow(it->second->window);
      glfwMakeContextCurrent(loop.main.window);
      ImGui::SetCurrentContext(loop.main.imgui);
      it = loop.viewports.erase(it);
      note_input();
    } else {
      ++it;
    }
  }
}

// One frame: the application's update in the main window's context, the viewports it showed drawn within it.
void run_frame(Loop& loop, Application& app, bool sized_in_points) {
  for (auto& [key, slot] : loop.viewports) slot->shown = false;
  ImGui::SetCurrentContext(loop.main.imgui);
  glfwMakeContextCurrent(loop.main.window);
  follow_scale(loop.main, sized_in_points);
  loop.fonts.rebuild_if_needed(loop.main.scale);
  const auto frame_start = std::chrono::steady_clock::now();
  begin_frame(false, loop.main.scale);
  loop.fonts.adopt_first_texture(frame_start);
  app.update();
  ImGui::SetCurrentContext(loop.main.imgui);
  glfwMakeContextCurrent(loop.main.window);
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  if (end_frame(loop.main, bg.x, bg.y, bg.z) && ++loop.frames_shown == 1) {
    log::debug("Quorin::window", "主視窗第一個畫面", {log::field("cpu_ms", cpu_ms())});
  }
  loop.main.presses.clear();
  close_unshown_viewports(loop);
}

}  // namespace

std::optional<std::string> run(const MainOptions& options,
                               const std::function<std::unique_ptr<Application>(GuiHandle)>& create) {
  if (auto error = start_glfw()) return error;
  Loop loop;
  loop.state = std::make_shared<GuiHandle::State>();
  g_loop = &loop;
  if (auto error = open_main_window(loop, options)) {
    close_windows(loop);
    return error;
  }

  std::unique_ptr<Application> app = create(GuiHandle(loop.state));
  show_main_window(loop);
  while (true) {
    forward_close_request(loop);
    if (glfwWindowShouldClose(loop.main.window)) {
      app->on_exit();
      break;
    }
    wait_for_events(loop);
    if (glfwWindowShouldClose(loop.main.window)) continue;
    take_due_deadline(loop);
    if (loop.frames_pending <= 0) continue;
    --loop.frames_pending;
    run_frame(loop, *app, options.window.size_in_points);
  }
  glfwMakeContextCurrent(loop.main.window);
  ImGui::SetCurrentContext(loop.main.imgui);
  app.reset();
  close_windows(loop);
  return std::nullopt;
}

}  // namespace qor::ui::window
