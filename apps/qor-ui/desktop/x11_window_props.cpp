#include "qor-ui/desktop/x11_window_props.hpp"

#include <algorithm>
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

}  // namespace qor::ui::x11_window_props
