#include "qor-ui/desktop/gl_window.hpp"

#include <algorithm>
#include <cmath>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>

#include <string>
#include <string_view>
#include <vector>
#endif

// Before Xlib: its macros (Status) clash with the engine's names.
#include "qor-capture/x11/x11.hpp"

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include "qor-ui/desktop/x11_window_props.hpp"

namespace qor::ui::window::gl_window {

Loop* g_loop = nullptr;

void note_input() {
  if (g_loop) g_loop->frames_pending = kFramesAfterInput;
}

namespace {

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

}  // namespace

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

namespace {

void set_icon(GLFWwindow* w, const std::optional<IconPixels>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0) return;
  if (icon->rgba.size() < std::size_t{icon->width} * icon->height * 4) return;
  GLFWimage image{static_cast<int>(icon->width), static_cast<int>(icon->height),
                  const_cast<unsigned char*>(icon->rgba.data())};
  glfwSetWindowIcon(w, 1, &image);
}

}  // namespace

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

// GLFW and libGL unload Mesa's driver (dri/<name>_dri.so) at exit, before LeakSanitizer looks. What the
// driver still holds then is reported from a module that is gone: unnamed, so no suppression can tell the
// driver's own allocations from ours, and its globals, which point at them, are no longer scanned. Pinned,
// the driver stays loaded and its allocations keep its name.
void pin_gl_driver() {
#if defined(__SANITIZE_ADDRESS__)
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        if (name.ends_with("_dri.so")) static_cast<std::vector<std::string>*>(out)->emplace_back(name);
        return 0;
      },
      &drivers);
  // Each handle is kept on purpose: it is the reference that holds the driver.
  for (const auto& path : drivers) dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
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
  ImGuiIO& io = ImGui::GetIO();
  const ImVec2 last_size = io.DisplaySize;  // the frame before's, in points
  const ImVec2 last_fb_scale = io.DisplayFramebufferScale;
  ImGui_ImplGlfw_NewFrame();
  // A window another client has destroyed has no size, and GLFW hands on whatever it read: such a frame
  // (drawn into nothing, until the close that follows) is laid out as the one before, so the widgets
  // never fail ImGui's own checks.
  const auto usable = [](ImVec2 v) { return std::isfinite(v.x) && std::isfinite(v.y) && v.x > 0.0f && v.y > 0.0f; };
  if (!usable(io.DisplaySize) || !usable(io.DisplayFramebufferScale)) {
    const bool known = usable(last_size) && usable(last_fb_scale);
    io.DisplaySize = known ? ImVec2(last_size.x * scale, last_size.y * scale) : ImVec2(scale, scale);
    io.DisplayFramebufferScale = known ? ImVec2(last_fb_scale.x / scale, last_fb_scale.y / scale) : ImVec2(1.0f, 1.0f);
  }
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
  // The size the frame was laid out for, as the renderer takes it: asking the X server instead would
  // wait for everything queued before, a window just mapped included.
  const ImDrawData* drawn = ImGui::GetDrawData();
  const int fw = static_cast<int>(drawn->DisplaySize.x * drawn->FramebufferScale.x);
  const int fh = static_cast<int>(drawn->DisplaySize.y * drawn->FramebufferScale.y);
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

}  // namespace qor::ui::window::gl_window
