// Viewports: the program's further windows (settings, region), each a GLFW window with its own ImGui
// context, made on first use and closed after a frame that did not show them.
#include "qor-ui/desktop/window.hpp"

#include <algorithm>

#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "qor-core/log.hpp"
#include "qor-ui/desktop/gl_window.hpp"
#include "qor-ui/desktop/texture.hpp"
#include "qor-ui/desktop/x11_window_props.hpp"

namespace qor::ui::window {

using namespace gl_window;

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
  const ImVec4 bg = main_style.Colors[ImGuiCol_WindowBg];
  if (!options.unmanaged) x11_window_props::set_background(slot->window, bg.x, bg.y, bg.z);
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

// Runs `draw` in a frame of the viewport's own context, then makes the main window's context current
// again; returns what `draw` returns.
template <class Draw>
auto in_viewport_context(Slot& slot, Draw&& draw) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(slot.imgui);
  glfwMakeContextCurrent(slot.window);
  g_loop->fonts.bind_texture();
  begin_frame(!slot.drawn, slot.scale);
  slot.drawn = true;
  const auto result = draw();
  ImGui::SetCurrentContext(previous);
  glfwMakeContextCurrent(g_loop->main.window);
  g_loop->fonts.bind_texture();
  return result;
}

// Runs `body` in a frame of the viewport's own context and shows it. A window made or hidden goes on the
// screen first: what is drawn into a window that is not mapped is lost, so this frame is its first
// picture. True when the frame was shown.
bool draw_viewport(Slot& slot, const ViewportFrame& frame, const std::function<void(const ViewportFrame&)>& body) {
  return in_viewport_context(slot, [&] {
    body(frame);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    if (!slot.mapped) {
      slot.mapped = true;
      // No window manager gives an unmanaged window the focus: the region code takes the keyboard itself
      // once the window is up, so nothing needs to wait for it here.
      if (slot.applied.unmanaged) x11_window_props::map_now(slot.window);
      else glfwShowWindow(slot.window);
    }
    const bool shown = end_frame(slot, bg.x, bg.y, bg.z);
    slot.presses.clear();
    return shown;
  });
}

// A frame drawn while the window is off the screen, where it is lost: the renderer makes its objects,
// compiles its shaders and sets up its buffers at the window's size now instead of in the frame that
// first shows the window.
void draw_hidden(Slot& slot) {
  in_viewport_context(slot, [&] {
    ImDrawList* draw = ImGui::GetBackgroundDrawList();
    draw->AddRectFilled({0, 0}, {1, 1}, IM_COL32_WHITE);
    // A picture of ours is sampled unlike the font atlas (another size class, clamped at its edges): the
    // renderer compiles its shaders for each kind of texture on first use.
    const auto picture = Texture::blank(3, 3);
    if (picture) draw->AddImage(reinterpret_cast<ImTextureID>(picture->id()), {0, 0}, {3, 3});
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    return end_frame(slot, bg.x, bg.y, bg.z);
  });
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
  frame.appeared = !slot.mapped;
  follow_options(slot, options, frame.created);

  frame.native = slot.window;
  frame.x11_window = x11_window_props::x11_window(slot.window);
  frame.pixels_per_point = slot.scale;
  frame.close_requested = glfwWindowShouldClose(slot.window) != 0;
  if (frame.close_requested) glfwSetWindowShouldClose(slot.window, GLFW_FALSE);
  follow_title(slot, options.title, draw_viewport(slot, frame, body));
  return frame;
}

void prepare_viewport(std::string_view key, const WindowOptions& options) {
  if (!g_loop || g_loop->viewports.contains(key)) return;
  IM_ASSERT(options.keep_when_hidden);
  auto slot = open_viewport(options);
  if (!slot) return;
  draw_hidden(*slot);
  g_loop->viewports.emplace(std::string(key), std::move(slot));
}

std::vector<unsigned long> native_x11_windows() {
  std::vector<unsigned long> out;
  if (!g_loop) return out;
  out.push_back(x11_window_props::x11_window(g_loop->main.window));
  for (const auto& [key, slot] : g_loop->viewports) {
    if (slot->mapped || slot->shown) out.push_back(x11_window_props::x11_window(slot->window));
  }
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

}  // namespace qor::ui::window
