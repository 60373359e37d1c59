/*
 * Lists the X server's monitors and capturable top-level windows, and looks up a single window's
 * class or process name. Each public call opens its own connection and holds an error trap on it
 * while it queries, so no state survives between calls. For windows, the atoms are interned first,
 * the stacking order is read next, and each window then passes through filters before its title,
 * class and process are put into an entry. Properties go through one reader that copies Xlib's
 * buffer, so the helpers above it check format and count before using a value.
 */
#include "qor-capture/x11/x11_enumerate.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "qor-capture/enumerate.hpp"
#include "qor-capture/x11/x11.hpp"
#include "qor-core/log.hpp"
#include "qor-core/text.hpp"

// Xlib last: its macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace qor::capture::x11_enumerate {
namespace {

constexpr std::string_view kLog = "qor_capture::enumerate";
// Both limits count UTF-16 units, not bytes or characters: a character outside the basic plane
// uses two.
constexpr std::size_t kTitleUnits = 511;
constexpr std::size_t kClassUnits = 255;

// Latin-1 codes equal the first 256 Unicode code points, so two UTF-8 bytes are enough for the
// upper half: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The order must match the name table in intern_atoms, since an enumerator is the index of its
// atom; kAtomCount stays last because it sizes both arrays.
enum AtomIndex {
  kNetClientListStacking,
  kNetWmName,
  kUtf8String,
  kNetWmPid,
  kWmState,
  kNetWmState,
  kNetWmStateHidden,
  kNetWmWindowType,
  kTypeNormal,
  kTypeDialog,
  kAtomCount,
};

struct Atoms {
  Atom a[kAtomCount] = {};
  Atom operator[](AtomIndex i) const { return a[i]; }
};

Atoms intern_atoms(Display* d) {
  static const char* names[kAtomCount] = {
      "_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME",  "UTF8_STRING",
      "_NET_WM_PID",               "WM_STATE",      "_NET_WM_STATE",
      "_NET_WM_STATE_HIDDEN",      "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
      "_NET_WM_WINDOW_TYPE_DIALOG",
  };
  Atoms atoms;
  // One request fetches all the atoms. False makes the server create names it does not know yet,
  // so a property nobody has set simply reads as absent later.
  XInternAtoms(d, const_cast<char**>(names), kAtomCount, False, atoms.a);
  return atoms;
}

// One window property: its type, element format and raw items (`count` of them).
struct Property {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  std::vector<unsigned char> bytes;  // for format 32 the items are `long`s, as Xlib hands them out

  // Gives `count` zeros when the format is not 32, so callers test the format before they trust a
  // value.
  std::vector<unsigned long> longs() const {
    std::vector<unsigned long> out(count);
    if (format == 32 && !bytes.empty()) std::memcpy(out.data(), bytes.data(), count * sizeof(long));
    return out;
  }
};

// Nothing when the request fails or the property is not set. If the property exists with another
// type than asked for, Xlib still reports success but with zero items, which is why callers also
// look at the count. `max_longs` is in 32-bit units, so the default reads at most 16384 bytes of
// property data and anything beyond is dropped.
std::optional<Property> read_property(Display* d, Window w, Atom name, Atom type, long max_longs = 4096) {
  Atom actual_type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, max_longs, False, type, &actual_type, &format, &count, &after, &data) !=
          Success ||
      actual_type == 0) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p{actual_type, format, count, {}};
  // Xlib stores format 32 items as C longs whatever their width: where long is 8 bytes, 3 items
  // take 24 bytes here, not 12.
  const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
  if (data) p.bytes.assign(data, data + count * unit);
  if (data) XFree(data);
  return p;
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to WM_NAME, whose encoding decides how its bytes
// are converted. Empty when neither gives a title.
std::string title_of(Display* d, Window w, const Atoms& atoms) {
  if (auto p = read_property(d, w, atoms[kNetWmName], atoms[kUtf8String]); p && p->format == 8 && p->count > 0) {
    return core::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(p->bytes.data()), p->count));
  }
  XTextProperty text{};
  if (!XGetWMName(d, w, &text) || !text.value) return {};
  std::string out;
  const std::string_view raw(reinterpret_cast<const char*>(text.value), text.nitems);
  if (text.encoding == XA_STRING) {
    out = latin1_to_utf8(raw);
  } else if (text.encoding == atoms[kUtf8String]) {
    out = core::to_utf8_lossy(raw);
  } else {
    char** list = nullptr;
    int n = 0;
    // A positive result counts characters that could not be converted and still comes with a list,
    // so only negative results are refused. The list's strings are joined with no separator.
    if (Xutf8TextPropertyToTextList(d, &text, &list, &n) >= Success && list) {
      for (int i = 0; i < n; ++i) out += list[i];
      XFreeStringList(list);
    }
    out = core::to_utf8_lossy(out);
  }
  XFree(text.value);
  return out;
}

std::string class_of(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return {};
  std::string out = hint.res_class ? latin1_to_utf8(hint.res_class) : std::string();
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return enumerate::cut_to_utf16_units(out, kClassUnits);
}

// Depends on the client having set _NET_WM_PID and on /proc holding that process; a missing link
// or one that may not be read gives an empty name.
std::string process_of(Display* d, Window w, const Atoms& atoms) {
  const auto p = read_property(d, w, atoms[kNetWmPid], XA_CARDINAL, 1);
  if (!p || p->format != 32 || p->count < 1) return {};
  const unsigned long pid = p->longs()[0];
  if (pid == 0) return {};
  char path[PATH_MAX + 1];
  // readlink writes no terminating zero, so the length it returns bounds the string.
  const ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), path, PATH_MAX);
  if (n <= 0) return {};
  return enumerate::executable_name(core::to_utf8_lossy(std::string_view(path, static_cast<std::size_t>(n))));
}

// Either sign is enough: WM_STATE holding the iconic state as its first item, or _NET_WM_STATE
// listing the hidden atom.
bool is_minimized(Display* d, Window w, const Atoms& atoms) {
  constexpr unsigned long kIconicState = 3;
  if (auto p = read_property(d, w, atoms[kWmState], atoms[kWmState], 2); p && p->format == 32 && p->count >= 1) {
    if (p->longs()[0] == kIconicState) return true;
  }
  if (auto p = read_property(d, w, atoms[kNetWmState], XA_ATOM); p && p->format == 32) {
    for (const auto a : p->longs()) {
      if (a == atoms[kNetWmStateHidden]) return true;
    }
  }
  return false;
}

// Override-redirect windows, which bypass the window manager, count as tools. Otherwise only the
// first listed type decides, and a window that states no type is treated as an ordinary one.
bool is_tool_window(Display* d, Window w, const Atoms& atoms, const XWindowAttributes& attributes) {
  if (attributes.override_redirect) return true;
  const auto p = read_property(d, w, atoms[kNetWmWindowType], XA_ATOM, 64);
  if (!p || p->format != 32 || p->count == 0) return false;
  const unsigned long type = p->longs()[0];
  return type != atoms[kTypeNormal] && type != atoms[kTypeDialog];
}

// Top-level windows, the topmost first: the window manager's stacking list, else the root's children.
std::vector<Window> top_level_windows(Display* d, const Atoms& atoms) {
  const Window root = DefaultRootWindow(d);
  std::vector<Window> out;
  if (auto p = read_property(d, root, atoms[kNetClientListStacking], XA_WINDOW, 1 << 16);
      p && p->format == 32 && p->count > 0) {
    for (const auto w : p->longs()) out.push_back(static_cast<Window>(w));
  } else {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, root, &root_return, &parent, &children, &n) && children) {
      out.assign(children, children + n);
    }
    if (children) XFree(children);
  }
  // Both lists run bottom to top.
  std::reverse(out.begin(), out.end());
  return out;
}

// The window as a list entry; nothing when it is not capturable (or vanished meanwhile).
std::optional<core::WindowInfo> describe_window(Display* d, Window w, const Atoms& atoms) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(d, w, &attributes) || attributes.c_class == InputOnly) return std::nullopt;
  // Found before the map state is judged, because a minimized window is usually unmapped and would
  // otherwise be dropped as hidden.
  const bool minimized = is_minimized(d, w, atoms);
  if (attributes.map_state == IsUnmapped && !minimized) return std::nullopt;
  if (is_tool_window(d, w, atoms, attributes)) return std::nullopt;
  std::string title = enumerate::cut_to_utf16_units(title_of(d, w, atoms), kTitleUnits);
  if (title.empty()) return std::nullopt;
  if (!minimized && (attributes.width <= 0 || attributes.height <= 0)) return std::nullopt;
  core::WindowInfo info;
  info.title = std::move(title);
  info.class_name = class_of(d, w);
  info.process_name = process_of(d, w, atoms);
  info.platform_handle = w;
  info.width = static_cast<std::uint32_t>(std::max(attributes.width, 0));
  info.height = static_cast<std::uint32_t>(std::max(attributes.height, 0));
  info.minimized = minimized;
  return info;
}

}  // namespace

core::Result<std::vector<core::MonitorInfo>> list_monitors() {
  auto connection = x11::Connection::open();
  if (!connection) return core::fail(connection.error());
  Display* d = connection->get();
  // Declared after the connection, so it is destroyed first, while the connection is still open.
  x11::ErrorTrap trap(*connection);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
      major * 100 + minor < 105) {
    return core::fail(core::EngineError::platform(0, "X server has no RandR 1.5 monitors"));
  }
  int count = 0;
  // True asks for active monitors only.
  XRRMonitorInfo* raw = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  if (!raw) return core::fail(trap.to_error("XRRGetMonitors"));
  // Looked up once and shared by all entries. If it fails, each monitor is logged and skipped, so
  // the call succeeds with an empty list.
  auto adapter = enumerate::default_adapter_luid();
  std::vector<core::MonitorInfo> monitors;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = raw[i];
    char* name = XGetAtomName(d, m.name);
    core::MonitorInfo info;
    info.device_name = name ? core::to_utf8_lossy(name) : std::string();
    if (name) XFree(name);
    if (!adapter) {
      log::debug(kLog, "連預設顯卡都取不到，略過此螢幕",
                 {log::field("device_name", info.device_name), log::field("error", adapter.error().to_string())});
      continue;
    }
    info.platform_handle = m.name;
    info.rect = core::Rect{m.x, m.y, static_cast<std::uint32_t>(std::max(m.width, 0)),
                           static_cast<std::uint32_t>(std::max(m.height, 0))};
    info.adapter_luid = *adapter;
    info.primary = m.primary != 0;
    monitors.push_back(std::move(info));
  }
  XRRFreeMonitors(raw);
  return monitors;
}

core::Result<std::vector<core::WindowInfo>> list_windows() {
  auto connection = x11::Connection::open();
  if (!connection) return core::fail(connection.error());
  Display* d = connection->get();
  // Windows vanish while they are looked at; their errors only drop them from the list.
  x11::ErrorTrap trap(*connection);
  const Atoms atoms = intern_atoms(d);
  std::vector<core::WindowInfo> windows;
  for (const Window w : top_level_windows(d, atoms)) {
    if (auto info = describe_window(d, w, atoms)) windows.push_back(std::move(*info));
  }
  // A lost connection makes the remaining queries fail like vanished windows, so it is checked at
  // the end to avoid passing off a cut-short list as complete.
  if (connection->lost()) return core::fail(trap.to_error("list windows"));
  return windows;
}

std::string class_name(std::uint64_t window) {
  auto connection = x11::Connection::open();
  if (!connection) return {};
  x11::ErrorTrap trap(*connection);
  return class_of(connection->get(), static_cast<Window>(window));
}

std::string process_name(std::uint64_t window) {
  auto connection = x11::Connection::open();
  if (!connection) return {};
  x11::ErrorTrap trap(*connection);
  return process_of(connection->get(), static_cast<Window>(window), intern_atoms(connection->get()));
}

}  // namespace qor::capture::x11_enumerate
