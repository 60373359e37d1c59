#include "qor-ui/desktop/x11_window_props.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qor::ui::x11_window_props {

unsigned long x11_window(GLFWwindow* w) { return w ? static_cast<unsigned long>(glfwGetX11Window(w)) : 0; }

// Written as a property the list is replaced as a whole, so the states set before (GLFW's "above" for a
// floating window) are read and kept; a window manager takes the list only when the window is mapped.
void add_states_before_mapping(GLFWwindow* w, std::initializer_list<const char*> names) {
  Display* dpy = glfwGetX11Display();
  if (!dpy || !w) return;
  const Window xw = glfwGetX11Window(w);
  const Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
  std::vector<Atom> atoms;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, xw, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      type == XA_ATOM && format == 32 && data) {
    const auto* held = reinterpret_cast<const unsigned long*>(data);
    atoms.assign(held, held + count);
  }
  if (data) XFree(data);
  for (const char* name : names) {
    const Atom a = XInternAtom(dpy, name, False);
    if (std::find(atoms.begin(), atoms.end(), a) == atoms.end()) atoms.push_back(a);
  }
  XChangeProperty(dpy, xw, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(atoms.data()),
                  static_cast<int>(atoms.size()));
  XFlush(dpy);
}

void set_window_type(GLFWwindow* w, const char* type_name) {
  Display* dpy = glfwGetX11Display();
  if (!dpy || !w) return;
  Atom type = XInternAtom(dpy, type_name, False);
  XChangeProperty(dpy, glfwGetX11Window(w), XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
}

void set_unmanaged(GLFWwindow* w) {
  Display* dpy = glfwGetX11Display();
  if (!dpy || !w) return;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(dpy, glfwGetX11Window(w), CWOverrideRedirect, &attributes);
}

void set_transient_for(GLFWwindow* w, GLFWwindow* owner) {
  XSetTransientForHint(glfwGetX11Display(), x11_window(w), x11_window(owner));
}

// In the interface's own colour, a window is never seen black (or showing what lay below) while its first
// frame is made, nor in the strip a resize uncovers.
void set_background(GLFWwindow* w, float r, float g, float b) {
  Display* dpy = glfwGetX11Display();
  const Window xw = x11_window(w);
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
  unsigned long pixel = channel(r, v.red_mask) | channel(g, v.green_mask) | channel(b, v.blue_mask);
  if (attrs.depth == 32) pixel |= 0xFFFFFFFFul & ~(v.red_mask | v.green_mask | v.blue_mask);  // opaque
  XSetWindowBackground(dpy, xw, pixel);
}

void map_now(GLFWwindow* w) {
  Display* dpy = glfwGetX11Display();
  const Window xw = x11_window(w);
  if (!dpy || !xw) return;
  // Raised: a window shown again has kept its old place in the stack, below windows made since.
  XMapRaised(dpy, xw);
  XFlush(dpy);
}

void unmap(GLFWwindow* w) {
  Display* dpy = glfwGetX11Display();
  const Window xw = x11_window(w);
  if (!dpy || !xw) return;
  XUnmapWindow(dpy, xw);
  XFlush(dpy);
}

std::optional<std::array<int, 4>> work_area() {
  Display* dpy = glfwGetX11Display();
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

void ask_dark_title_bars(std::span<const unsigned long> windows) {
  Display* dpy = glfwGetX11Display();
  if (!dpy) return;
  const Atom variant = XInternAtom(dpy, "_GTK_THEME_VARIANT", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  static constexpr unsigned char kDark[] = "dark";
  for (const unsigned long w : windows) {
    if (w == 0) continue;
    XChangeProperty(dpy, w, variant, utf8, 8, PropModeReplace, kDark, 4);
  }
  XFlush(dpy);
}

}  // namespace qor::ui::x11_window_props
