#pragma once
// What the desktop program tells the X server and the window manager about its GLFW windows beyond what
// GLFW itself sets: EWMH window type and states, override-redirect, the transient owner (each read by a
// window manager when the window is first mapped, so all are set while the window is still hidden), the
// background the server paints, and what the desktop reserves for its panels. GLFW must be running.

#include <array>
#include <initializer_list>
#include <optional>
#include <span>

struct GLFWwindow;

namespace qor::ui::x11_window_props {

// The X window id of `w`; 0 for none.
unsigned long x11_window(GLFWwindow* w);

// Adds EWMH states (`_NET_WM_STATE_*` names) to a window that is not mapped yet, keeping those it has.
void add_states_before_mapping(GLFWwindow* w, std::initializer_list<const char*> names);

// Sets the EWMH window type (a `_NET_WM_WINDOW_TYPE_*` name).
void set_window_type(GLFWwindow* w, const char* type_name);

// Makes the window override-redirect: the window manager never sees it.
void set_unmanaged(GLFWwindow* w);

// Names `owner` the window `w` belongs to, so a window manager places and stacks it with its owner.
void set_transient_for(GLFWwindow* w, GLFWwindow* owner);

// The colour (0..1 each) the X server paints the window in wherever it is exposed, before the program
// draws there.
void set_background(GLFWwindow* w, float r, float g, float b);

// Maps the window above its siblings without waiting for the server to report it visible, as GLFW's show
// does (up to a tenth of a second, on the UI thread). For a window that needs no focus from the show.
void map_now(GLFWwindow* w);
// Takes the window off the screen; it keeps its place in the stack until it is mapped again.
void unmap(GLFWwindow* w);

// The desktop's work area as the window manager names it in _NET_WORKAREA (x, y, width, height); none
// without one.
std::optional<std::array<int, 4>> work_area();

// Asks the desktop's theme for dark title bars on these X windows (GTK's theme-variant property).
void ask_dark_title_bars(std::span<const unsigned long> windows);

}  // namespace qor::ui::x11_window_props
