/*
 * Implements a GlobalShortcuts portal backend on an existing bus connection, plus a second
 * interface through which a test plays the desktop user. CreateSession registers a bus object for
 * each session, BindShortcuts fills that session's list, and Activate and Change search the lists
 * to decide which sessions get signals. The connection, the control folder and the session map are
 * globals shared by the handlers, so serve_global_shortcuts must run before the bus dispatches
 * calls to them. Control files carry settings in and a record of the binds out.
 */
#include "shortcuts_backend.hpp"

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include <systemd/sd-event.h>

#include "bus.hpp"

namespace qor::testenv {
namespace {

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kImplShortcuts = "org.freedesktop.impl.portal.GlobalShortcuts";
constexpr const char* kImplSession = "org.freedesktop.impl.portal.Session";
constexpr const char* kTestPath = "/org/quorin/test";
constexpr const char* kTestIface = "org.quorin.Test.GlobalShortcuts";

// Borrowed: no reference is taken here, so the caller must keep the connection open while sessions
// exist.
sd_bus* g_bus = nullptr;
std::filesystem::path g_control;

// preferred keeps the application's own notation and goes to last-bind; trigger is the text sent
// back to it, and the only field Change overwrites.
struct Bound {
  std::string id;
  std::string description;
  std::string preferred;
  std::string trigger;
};

// Its address is the userdata of its bus object, so it must not move while registered; the map
// therefore holds it by pointer. Destroying it drops the slot, which takes the object off the bus.
struct ShortcutSession {
  std::string handle;
  sd_bus_slot* object = nullptr;
  std::vector<Bound> shortcuts;
  ~ShortcutSession() { sd_bus_slot_unref(object); }
};

std::map<std::string, std::unique_ptr<ShortcutSession>> g_sessions;

// What the desktop shows for a trigger: "CTRL+ALT+r" is "Ctrl+Alt+R".
std::string trigger_text(const std::string& preferred) {
  static const std::map<std::string, std::string> kModifiers = {
      {"CTRL", "Ctrl"}, {"ALT", "Alt"}, {"SHIFT", "Shift"}, {"LOGO", "Super"}, {"NUM", "Num"}};
  std::string out;
  std::stringstream parts(preferred);
  // Modifiers match by exact case and single characters are upper-cased; longer names pass
  // unchanged. "LOGO+F5" gives "Super", then "+", then "F5": "Super+F5". An empty trigger gives an
  // empty text.
  for (std::string part; std::getline(parts, part, '+');) {
    if (!out.empty()) out += '+';
    if (auto it = kModifiers.find(part); it != kModifiers.end()) out += it->second;
    else if (part.size() == 1) out += char(std::toupper(static_cast<unsigned char>(part[0])));
    else out += part;
  }
  return out;
}

// The file is the only counter, so the count carries on from whatever it already holds; a file
// that is missing or holds no number counts as 0.
int count_binds() {
  std::ifstream in(g_control / "binds");
  int n = 0;
  in >> n;
  return n;
}

// Appends the session's shortcuts as a(sa{sv}) with their descriptions and trigger texts.
int append_shortcuts(sd_bus_message* m, const ShortcutSession& s) {
  int r = sd_bus_message_open_container(m, 'a', "(sa{sv})");
  for (const auto& b : s.shortcuts) {
    // The 2 is the number of dictionary entries that follow. sd-bus takes it from the arguments,
    // so adding a property here means raising it too.
    if (r >= 0) r = sd_bus_message_append(m, "(sa{sv})", b.id.c_str(), 2, "description", "s", b.description.c_str(),
                                          "trigger_description", "s", b.trigger.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int reply_with_shortcuts(sd_bus_message* call, const ShortcutSession& s) {
  MessageOwner reply;
  int r = sd_bus_message_new_method_return(call, &reply.m);
  if (r >= 0) r = sd_bus_message_append(reply.m, "u", 0u);
  if (r >= 0) r = sd_bus_message_open_container(reply.m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_open_container(reply.m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(reply.m, "s", "shortcuts");
  if (r >= 0) r = sd_bus_message_open_container(reply.m, 'v', "a(sa{sv})");
  if (r >= 0) r = append_shortcuts(reply.m, s);
  // Closes the variant, the dictionary entry and the array, innermost first; the message cannot be
  // sent with a container still open.
  for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(reply.m);
  if (r >= 0) r = sd_bus_send(nullptr, reply.m, nullptr);
  return r;
}

int on_closed_later(sd_event_source*, void* userdata) {
  // Takes over the string allocated in on_session_close, so it is freed on return. Erasing by
  // handle does nothing if an earlier Close already removed the session.
  std::unique_ptr<std::string> handle(static_cast<std::string*>(userdata));
  g_sessions.erase(*handle);
  return 0;
}

// Needs the connection to be attached to an sd-event loop, since the removal is queued there.
// Until it runs, the session can still be found and signalled.
int on_session_close(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const std::string handle = static_cast<ShortcutSession*>(userdata)->handle;
  std::fprintf(stderr, "shortcuts backend: session %s closed\n", handle.c_str());
  // Its object goes once this call, which belongs to it, is over.
  sd_event_add_defer(sd_bus_get_event(g_bus), nullptr, on_closed_later, new std::string(handle));
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", on_session_close, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Closed", "", 0),
    SD_BUS_VTABLE_END,
};

ShortcutSession* find_session(const char* handle) {
  auto it = g_sessions.find(handle);
  return it == g_sessions.end() ? nullptr : it->second.get();
}

int on_create_session(sd_bus_message* m, void*, sd_bus_error*) {
  const char *request = nullptr, *handle = nullptr, *app_id = nullptr;
  int r = sd_bus_message_read(m, "oos", &request, &handle, &app_id);
  if (r < 0) return r;
  std::string mode;
  // Read again on each call, so a test can switch the mode between sessions. A missing file leaves
  // the mode empty and the session is created.
  std::getline(std::ifstream(g_control / "shortcuts"), mode);
  if (mode == "refuse") {
    std::fprintf(stderr, "shortcuts backend: CreateSession refused\n");
    // A refusal is an ordinary reply with response 2 and no results, not a bus error.
    return sd_bus_reply_method_return(m, "ua{sv}", 2u, 0);
  }
  auto s = std::make_unique<ShortcutSession>();
  s->handle = handle;
  // Registered before it enters the map: if this fails, for instance because the handle is already
  // in use, the new session is discarded and the map stays as it was. Moving the unique_ptr
  // afterwards leaves the userdata address valid.
  r = sd_bus_add_object_vtable(g_bus, &s->object, handle, kImplSession, kSessionVtable, s.get());
  if (r < 0) return r;
  g_sessions[handle] = std::move(s);
  std::fprintf(stderr, "shortcuts backend: session %s for '%s'\n", handle, app_id);
  return sd_bus_reply_method_return(m, "ua{sv}", 0u, 1, "session_id", "s", handle);
}

int on_bind(sd_bus_message* m, void*, sd_bus_error* error) {
  const char *request = nullptr, *handle = nullptr;
  int r = sd_bus_message_read(m, "oo", &request, &handle);
  if (r < 0) return r;
  ShortcutSession* s = find_session(handle);
  if (!s) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such session");
  // Collected apart from the session, so a message that fails to parse halfway leaves the earlier
  // shortcuts in place.
  std::vector<Bound> bound;
  if ((r = sd_bus_message_enter_container(m, 'a', "(sa{sv})")) < 0) return r;
  // Returns 0 at the end of the array and a negative value on error; both end the loop, and the
  // check after it tells them apart.
  while ((r = sd_bus_message_enter_container(m, 'r', "sa{sv}")) > 0) {
    const char* id = nullptr;
    if ((r = sd_bus_message_read(m, "s", &id)) < 0) return r;
    Bound b{id, {}, {}, {}};
    r = read_vardict(m, [&](const std::string& key) {
      const char* text = nullptr;
      if (key == "description" && read_variant(m, "s", &text)) b.description = text;
      else if (key == "preferred_trigger" && read_variant(m, "s", &text)) b.preferred = text;
      else return false;
      return true;
    });
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    b.trigger = trigger_text(b.preferred);
    bound.push_back(std::move(b));
  }
  if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
  const char* parent = nullptr;
  if ((r = sd_bus_message_read(m, "s", &parent)) < 0) return r;
  // A new bind replaces the session's whole list rather than adding to it.
  s->shortcuts = std::move(bound);

  // First line the parent window, then one line per shortcut with id, preferred trigger and
  // description separated by tabs.
  std::string last = std::string("parent=") + parent;
  for (const auto& b : s->shortcuts) last += "\n" + b.id + "\t" + b.preferred + "\t" + b.description;
  // Written before the count and the reply, so a test that sees the count rise can then read the
  // matching text.
  write_control_file(g_control, "last-bind", last);
  write_control_file(g_control, "binds", std::to_string(count_binds() + 1));
  std::fprintf(stderr, "shortcuts backend: bound %zu shortcuts in %s\n", s->shortcuts.size(), handle);
  return reply_with_shortcuts(m, *s);
}

int on_list(sd_bus_message* m, void*, sd_bus_error* error) {
  const char *request = nullptr, *handle = nullptr;
  int r = sd_bus_message_read(m, "oo", &request, &handle);
  if (r < 0) return r;
  ShortcutSession* s = find_session(handle);
  if (!s) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such session");
  return reply_with_shortcuts(m, *s);
}

int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "u", 1u);
}

const sd_bus_vtable kShortcutsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", on_create_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("BindShortcuts", "ooa(sa{sv})sa{sv}", "ua{sv}", on_bind, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListShortcuts", "oo", "ua{sv}", on_list, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Activated", "osta{sv}", 0),
    SD_BUS_SIGNAL("Deactivated", "osta{sv}", 0),
    SD_BUS_SIGNAL("ShortcutsChanged", "oa(sa{sv})", 0),
    SD_BUS_PROPERTY("version", "u", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// The test's press of a shortcut: down and up at once, to every session that bound it.
int on_activate(sd_bus_message* m, void*, sd_bus_error*) {
  const char* id = nullptr;
  int r = sd_bus_message_read(m, "s", &id);
  if (r < 0) return r;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Microseconds since the Unix epoch, taken once so that both signals in all sessions carry the
  // same time.
  const auto stamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  uint32_t sent = 0;
  for (const auto& [handle, s] : g_sessions) {
    bool has = false;
    for (const auto& b : s->shortcuts) has = has || b.id == id;
    if (!has) continue;
    for (const char* signal : {"Activated", "Deactivated"}) {
      r = sd_bus_emit_signal(g_bus, kPortalPath, kImplShortcuts, signal, "osta{sv}", handle.c_str(), id, stamp, 0);
      if (r < 0) return r;
    }
    // Counts sessions, not signals: an id bound in two sessions sends four signals and returns 2,
    // and an id nobody bound returns 0.
    ++sent;
  }
  std::fprintf(stderr, "shortcuts backend: %s activated in %u sessions\n", id, sent);
  return sd_bus_reply_method_return(m, "u", sent);
}

// The user gives a shortcut another trigger in the desktop's settings.
int on_change(sd_bus_message* m, void*, sd_bus_error*) {
  const char *id = nullptr, *trigger = nullptr;
  int r = sd_bus_message_read(m, "ss", &id, &trigger);
  if (r < 0) return r;
  uint32_t sent = 0;
  for (const auto& [handle, s] : g_sessions) {
    // A temporary carrier for append_shortcuts, holding only the shortcuts that changed. Its slot
    // is null, so its destructor leaves the real session's object alone.
    ShortcutSession changed{handle, nullptr, {}};
    for (auto& b : s->shortcuts) {
      if (b.id != id) continue;
      // Stored as given, without trigger_text, and set before the copy so that the signal and
      // later ListShortcuts replies show the same text.
      b.trigger = trigger;
      changed.shortcuts.push_back(b);
    }
    if (changed.shortcuts.empty()) continue;
    MessageOwner signal;
    r = sd_bus_message_new_signal(g_bus, &signal.m, kPortalPath, kImplShortcuts, "ShortcutsChanged");
    if (r >= 0) r = sd_bus_message_append(signal.m, "o", handle.c_str());
    if (r >= 0) r = append_shortcuts(signal.m, changed);
    if (r >= 0) r = sd_bus_send(g_bus, signal.m, nullptr);
    if (r < 0) return r;
    ++sent;
  }
  return sd_bus_reply_method_return(m, "u", sent);
}

const sd_bus_vtable kTestVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Activate", "s", "u", on_activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Change", "ss", "u", on_change, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

void serve_global_shortcuts(sd_bus* bus, const std::filesystem::path& control) {
  // The globals are set before the vtables are added, because the handlers get no userdata and
  // depend on them.
  g_bus = bus;
  g_control = control;
  // Gives tests a number to read before the first bind, and keeps a count that is already there.
  if (!std::filesystem::exists(control / "binds")) write_control_file(control, "binds", "0");
  check(sd_bus_add_object_vtable(bus, nullptr, kPortalPath, kImplShortcuts, kShortcutsVtable, nullptr),
        "shortcuts vtable");
  check(sd_bus_add_object_vtable(bus, nullptr, kTestPath, kTestIface, kTestVtable, nullptr), "test vtable");
}

}  // namespace qor::testenv
