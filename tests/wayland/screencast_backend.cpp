// A ScreenCast portal backend for the Wayland test session: xdg-desktop-portal forwards each screen-cast
// request here (chosen by the `.portal` file scripts/test-env writes), and this program answers it
// without any dialog by asking mutter itself (org.gnome.Mutter.ScreenCast) for a stream:
//   - MONITOR: RecordMonitor with the connector org.gnome.Mutter.DisplayConfig names first;
//   - WINDOW: RecordWindow without a window id, which records the focused window.
// Restore data is honoured: a SelectSources carrying restore data this backend wrote skips the "dialog".
//
// Test controls, files in the control folder (`--control DIR`, $QOR_TEST_ENV_DIR/screencast under
// scripts/test-env). Files marked once are read and removed by the next Start that would show a dialog
// or, for close-after, by the next Start of any kind:
//   response      once: "cancel" answers the next dialog with response 1 (the user cancelled),
//                 "refuse" answers with response 2 (the desktop refused; counts no dialog).
//   close-after   once: seconds (decimal); that long after the next Start the session ends as when the
//                 user presses the desktop's Stop: mutter's session is stopped and Session::Closed sent.
//   dialog-delay  once: seconds (decimal) the next dialog stays open before it answers.
//   dialogs       written here: how many dialogs were shown (each Start without valid restore data,
//                 cancelled ones included).
//   last-start    written here after each Start: "types=U cursor_mode=U persist_mode=U restored=0|1
//                 response=U node=U".
//   sessions      written here: how many screen-cast sessions are open now (made and not yet closed).
// The same program answers for GlobalShortcuts; its controls and its test method are described in
// shortcuts_backend.hpp. The backend's own log goes to stderr.
#include "bus.hpp"
#include "shortcuts_backend.hpp"

#include <systemd/sd-event.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

namespace {

using namespace qor::testenv;

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kImplScreenCast = "org.freedesktop.impl.portal.ScreenCast";
constexpr const char* kImplSession = "org.freedesktop.impl.portal.Session";
constexpr const char* kMutterCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kVendor = "QuorinTest";
constexpr uint32_t kMonitor = 1;
constexpr uint32_t kWindow = 2;

std::filesystem::path g_control;
sd_bus* g_portal_bus = nullptr;  // where the portal calls us
sd_bus* g_mutter_bus = nullptr;  // where we call mutter: pumped while waiting for its stream
sd_event* g_event = nullptr;

std::optional<std::string> take_control(const char* name) {
  const auto path = g_control / name;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string value;
  std::getline(in, value);
  std::filesystem::remove(path);
  return value;
}

void write_control(const char* name, const std::string& value) { write_control_file(g_control, name, value); }

int dialogs_shown() {
  std::ifstream in(g_control / "dialogs");
  int n = 0;
  in >> n;
  return n;
}

struct Session {
  std::string handle;
  sd_bus_slot* object = nullptr;
  sd_bus_slot* closed_match = nullptr;
  sd_event_source* close_timer = nullptr;
  uint32_t types = kMonitor;
  uint32_t cursor_mode = 1;
  uint32_t persist_mode = 0;
  bool restored = false;
  bool ending = false;
  std::string mutter_session;

  ~Session() {
    sd_event_source_disable_unref(close_timer);
    sd_bus_slot_unref(closed_match);
    sd_bus_slot_unref(object);
  }
};

std::map<std::string, std::unique_ptr<Session>> g_sessions;

void count_sessions() { write_control("sessions", std::to_string(g_sessions.size())); }

int on_deferred_erase(sd_event_source* source, void* userdata) {
  std::unique_ptr<std::string> handle(static_cast<std::string*>(userdata));
  g_sessions.erase(*handle);
  count_sessions();
  (void)source;  // floating, one-shot: the loop owns it
  return 0;
}

// A session's objects are dropped outside the bus callbacks that may belong to them.
void erase_later(const std::string& handle) {
  sd_event_add_defer(g_event, nullptr, on_deferred_erase, new std::string(handle));
}

void stop_mutter_session(Session& s) {
  if (s.mutter_session.empty()) return;
  ErrorOwner err;
  sd_bus_call_method(g_mutter_bus, kMutterCast, s.mutter_session.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                     "Stop", &err.e, nullptr, "");
  s.mutter_session.clear();
}

// Ends a session from the desktop's side: the portal then tells the application with Session::Closed.
void close_from_desktop(const std::string& handle, const char* why) {
  auto it = g_sessions.find(handle);
  if (it == g_sessions.end() || it->second->ending) return;
  it->second->ending = true;
  std::fprintf(stderr, "screencast backend: session %s closed (%s)\n", handle.c_str(), why);
  stop_mutter_session(*it->second);
  sd_bus_emit_signal(g_portal_bus, handle.c_str(), kImplSession, "Closed", "");
  erase_later(handle);
}

int on_session_close(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<Session*>(userdata);
  const std::string handle = s->handle;
  s->ending = true;
  stop_mutter_session(*s);
  erase_later(handle);
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", on_session_close, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Closed", "", 0),
    SD_BUS_VTABLE_END,
};

int skip_header_args(sd_bus_message* m, const char* types, const char** session_handle) {
  // Every method starts with (o handle, o session_handle, s app_id, ...): the request handle is not
  // needed, since every answer is given as the method's own reply.
  const char* handle = nullptr;
  const char* app_id = nullptr;
  int r = sd_bus_message_read(m, "oos", &handle, session_handle, &app_id);
  if (r < 0) return r;
  for (const char* t = types; *t; ++t) r = sd_bus_message_skip(m, std::string(1, *t).c_str());
  return r;
}

int on_create_session(sd_bus_message* m, void*, sd_bus_error*) {
  const char* session_handle = nullptr;
  int r = skip_header_args(m, "", &session_handle);
  if (r < 0) return r;
  auto s = std::make_unique<Session>();
  s->handle = session_handle;
  r = sd_bus_add_object_vtable(g_portal_bus, &s->object, session_handle, kImplSession, kSessionVtable, s.get());
  if (r < 0) return r;
  g_sessions[session_handle] = std::move(s);
  count_sessions();
  return sd_bus_reply_method_return(m, "ua{sv}", 0u, 1, "session_id", "s", session_handle);
}

int on_select_sources(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* session_handle = nullptr;
  int r = skip_header_args(m, "", &session_handle);
  if (r < 0) return r;
  auto it = g_sessions.find(session_handle);
  if (it == g_sessions.end()) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such session");
  Session& s = *it->second;
  std::string restore_kind;
  r = read_vardict(m, [&](const std::string& key) {
    if (key == "types") return read_variant(m, "u", &s.types);
    if (key == "cursor_mode") return read_variant(m, "u", &s.cursor_mode);
    if (key == "persist_mode") return read_variant(m, "u", &s.persist_mode);
    if (key == "restore_data") {
      if (sd_bus_message_enter_container(m, 'v', "(suv)") <= 0) return false;
      const char* vendor = nullptr;
      uint32_t version = 0;
      const char* kind = nullptr;
      if (sd_bus_message_enter_container(m, 'r', "suv") > 0 && sd_bus_message_read(m, "su", &vendor, &version) >= 0 &&
          sd_bus_message_read(m, "v", "s", &kind) >= 0 && std::string(vendor) == kVendor && version == 1)
        restore_kind = kind;
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
      return true;
    }
    return false;
  });
  if (r < 0) return r;
  if ((s.types & (kMonitor | kWindow)) == 0) s.types = kMonitor;
  // Restore data names what was shared; it restores only a request for the same kind of source.
  const std::string wanted = (s.types & kMonitor) ? "monitor" : "window";
  s.restored = !restore_kind.empty() && restore_kind == wanted;
  return sd_bus_reply_method_return(m, "ua{sv}", 0u, 0);
}

std::string first_connector() {
  MessageOwner reply;
  ErrorOwner err;
  int r = sd_bus_call_method(g_mutter_bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                             "org.gnome.Mutter.DisplayConfig", "GetCurrentState", &err.e, &reply.m, "");
  if (r < 0) die("GetCurrentState: " + err.text(), r);
  uint32_t serial = 0;
  check(sd_bus_message_read(reply.m, "u", &serial), "serial");
  check(sd_bus_message_enter_container(reply.m, 'a', "((ssss)a(siiddada{sv})a{sv})"), "monitors");
  check(sd_bus_message_enter_container(reply.m, 'r', "(ssss)a(siiddada{sv})a{sv}"), "monitor");
  const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial_s = nullptr;
  check(sd_bus_message_read(reply.m, "(ssss)", &connector, &vendor, &product, &serial_s), "monitor spec");
  return connector;
}

struct StreamInfo {
  uint32_t node = 0;
  int32_t x = 0, y = 0, width = 0, height = 0;
};

int on_stream_added(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* info = static_cast<StreamInfo*>(userdata);
  return sd_bus_message_read(m, "u", &info->node);
}

int on_mutter_closed(sd_bus_message*, void* userdata, sd_bus_error*) {
  const std::string handle = static_cast<Session*>(userdata)->handle;
  auto it = g_sessions.find(handle);
  if (it != g_sessions.end()) it->second->mutter_session.clear();  // mutter has ended it already
  close_from_desktop(handle, "mutter ended the stream");
  return 0;
}

// Asks mutter for the stream; returns 0 or a negative errno with the reason printed.
int start_mutter_stream(Session& s, StreamInfo& info) {
  ErrorOwner err;
  MessageOwner reply;
  int r = sd_bus_call_method(g_mutter_bus, kMutterCast, "/org/gnome/Mutter/ScreenCast", kMutterCast,
                             "CreateSession", &err.e, &reply.m, "a{sv}", 0);
  if (r < 0) return std::fprintf(stderr, "mutter CreateSession: %s\n", err.text().c_str()), r;
  const char* path = nullptr;
  check(sd_bus_message_read(reply.m, "o", &path), "session path");
  s.mutter_session = path;
  check(sd_bus_match_signal(g_mutter_bus, &s.closed_match, kMutterCast, path, "org.gnome.Mutter.ScreenCast.Session",
                            "Closed", on_mutter_closed, &s),
        "match Closed");

  // Mutter numbers cursor modes 0 hidden, 1 embedded, 2 metadata; the portal 1, 2, 4.
  const uint32_t mutter_cursor = s.cursor_mode == 4 ? 2 : s.cursor_mode == 2 ? 1 : 0;
  MessageOwner stream_reply;
  const bool window = !(s.types & kMonitor);
  if (window)
    r = sd_bus_call_method(g_mutter_bus, kMutterCast, path, "org.gnome.Mutter.ScreenCast.Session", "RecordWindow",
                           &err.e, &stream_reply.m, "a{sv}", 1, "cursor-mode", "u", mutter_cursor);
  else
    r = sd_bus_call_method(g_mutter_bus, kMutterCast, path, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                           &err.e, &stream_reply.m, "sa{sv}", first_connector().c_str(), 1, "cursor-mode", "u",
                           mutter_cursor);
  if (r < 0) return std::fprintf(stderr, "mutter Record: %s\n", err.text().c_str()), r;
  const char* stream = nullptr;
  check(sd_bus_message_read(stream_reply.m, "o", &stream), "stream path");
  sd_bus_slot* added = nullptr;
  check(sd_bus_match_signal(g_mutter_bus, &added, kMutterCast, stream, "org.gnome.Mutter.ScreenCast.Stream",
                            "PipeWireStreamAdded", on_stream_added, &info),
        "match PipeWireStreamAdded");
  r = sd_bus_call_method(g_mutter_bus, kMutterCast, path, "org.gnome.Mutter.ScreenCast.Session", "Start", &err.e,
                         nullptr, "");
  if (r < 0) {
    sd_bus_slot_unref(added);
    return std::fprintf(stderr, "mutter Start: %s\n", err.text().c_str()), r;
  }
  for (int i = 0; i < 500 && info.node == 0; ++i) {
    r = sd_bus_process(g_mutter_bus, nullptr);
    if (r < 0) break;
    if (r == 0) sd_bus_wait(g_mutter_bus, 10'000);
  }
  sd_bus_slot_unref(added);
  if (info.node == 0) return std::fprintf(stderr, "mutter sent no PipeWire stream\n"), -ETIMEDOUT;

  MessageOwner params;
  r = sd_bus_get_property(g_mutter_bus, kMutterCast, stream, "org.gnome.Mutter.ScreenCast.Stream", "Parameters",
                          &err.e, &params.m, "a{sv}");
  if (r >= 0) {
    read_vardict(params.m, [&](const std::string& key) {
      if (key == "position") return sd_bus_message_read(params.m, "v", "(ii)", &info.x, &info.y) >= 0;
      if (key == "size") return sd_bus_message_read(params.m, "v", "(ii)", &info.width, &info.height) >= 0;
      return false;
    });
  }
  return 0;
}

struct PendingStart {
  sd_bus_message* call = nullptr;
  std::string handle;
  sd_event_source* timer = nullptr;
  ~PendingStart() {
    sd_event_source_disable_unref(timer);
    sd_bus_message_unref(call);
  }
};

int on_close_timer(sd_event_source*, uint64_t, void* userdata) {
  auto* handle = static_cast<std::string*>(userdata);
  close_from_desktop(*handle, "close-after");
  delete handle;
  return 0;
}

void answer_start(PendingStart& p) {
  auto it = g_sessions.find(p.handle);
  if (it == g_sessions.end()) {
    sd_bus_reply_method_return(p.call, "ua{sv}", 2u, 0);
    return;
  }
  Session& s = *it->second;
  const auto response_control = s.restored ? std::nullopt : take_control("response");
  uint32_t response = 0;
  if (response_control == "cancel") response = 1;
  if (response_control == "refuse") response = 2;
  if (!s.restored && response != 2) write_control("dialogs", std::to_string(dialogs_shown() + 1));

  StreamInfo info;
  if (response == 0 && start_mutter_stream(s, info) < 0) response = 2;
  std::ostringstream last;
  last << "types=" << s.types << " cursor_mode=" << s.cursor_mode << " persist_mode=" << s.persist_mode
       << " restored=" << (s.restored ? 1 : 0) << " response=" << response << " node=" << info.node;
  write_control("last-start", last.str());
  std::fprintf(stderr, "screencast backend: Start %s\n", last.str().c_str());
  if (response != 0) {
    sd_bus_reply_method_return(p.call, "ua{sv}", response, 0);
    return;
  }

  if (auto after = take_control("close-after")) {
    const double seconds = std::strtod(after->c_str(), nullptr);
    // Counted from the answer, not from the loop's wake-up: mutter may have taken seconds to start
    // the stream, and the application must have the whole span to open it.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now = uint64_t(ts.tv_sec) * 1'000'000u + uint64_t(ts.tv_nsec) / 1000u;
    sd_event_add_time(g_event, &s.close_timer, CLOCK_MONOTONIC, now + uint64_t(std::llround(seconds * 1e6)), 0,
                      on_close_timer, new std::string(s.handle));
  }

  const uint32_t source_type = (s.types & kMonitor) ? kMonitor : kWindow;
  MessageOwner reply;
  check(sd_bus_message_new_method_return(p.call, &reply.m), "reply");
  sd_bus_message_append(reply.m, "u", 0u);
  sd_bus_message_open_container(reply.m, 'a', "{sv}");
  sd_bus_message_append(reply.m, "{sv}", "streams", "a(ua{sv})", 1, info.node, 3, "position", "(ii)", info.x, info.y,
                        "size", "(ii)", info.width, info.height, "source_type", "u", source_type);
  if (s.persist_mode != 0) {
    sd_bus_message_append(reply.m, "{sv}", "persist_mode", "u", s.persist_mode);
    sd_bus_message_append(reply.m, "{sv}", "restore_data", "(suv)", kVendor, 1u, "s",
                          source_type == kMonitor ? "monitor" : "window");
  }
  sd_bus_message_close_container(reply.m);
  sd_bus_send(g_portal_bus, reply.m, nullptr);
}

int on_dialog_delay(sd_event_source*, uint64_t, void* userdata) {
  std::unique_ptr<PendingStart> p(static_cast<PendingStart*>(userdata));
  answer_start(*p);
  return 0;
}

int on_start(sd_bus_message* m, void*, sd_bus_error*) {
  const char* session_handle = nullptr;
  int r = skip_header_args(m, "s", &session_handle);
  if (r < 0) return r;
  auto p = std::make_unique<PendingStart>();
  p->call = sd_bus_message_ref(m);
  p->handle = session_handle;
  auto it = g_sessions.find(session_handle);
  const bool dialog = it != g_sessions.end() && !it->second->restored;
  const auto delay = dialog ? take_control("dialog-delay") : std::nullopt;
  if (!delay) {
    answer_start(*p);
    return 1;
  }
  // The "dialog" stays open for a while; the portal and its caller must not be blocked meanwhile.
  uint64_t now = 0;
  sd_event_now(g_event, CLOCK_MONOTONIC, &now);
  const uint64_t at = now + uint64_t(std::llround(std::strtod(delay->c_str(), nullptr) * 1e6));
  PendingStart* raw = p.release();
  r = sd_event_add_time(g_event, &raw->timer, CLOCK_MONOTONIC, at, 0, on_dialog_delay, raw);
  if (r < 0) {
    delete raw;
    return r;
  }
  return 1;
}

int get_u32(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*) {
  const std::string name = property;
  const uint32_t value = name == "AvailableSourceTypes" ? (kMonitor | kWindow) : name == "AvailableCursorModes" ? 7u : 4u;
  return sd_bus_message_append(reply, "u", value);
}

const sd_bus_vtable kScreenCastVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", on_create_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectSources", "oosa{sv}", "ua{sv}", on_select_sources, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "oossa{sv}", "ua{sv}", on_start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableSourceTypes", "u", get_u32, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AvailableCursorModes", "u", get_u32, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", get_u32, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  std::string name = "org.freedesktop.impl.portal.desktop.quorintest";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--control") g_control = argv[i + 1];
    else if (opt == "--name") name = argv[i + 1];
  }
  if (g_control.empty()) {
    std::fprintf(stderr, "usage: %s --control DIR [--name BUS_NAME]\n", argv[0]);
    return 2;
  }
  std::filesystem::create_directories(g_control);
  if (!std::filesystem::exists(g_control / "dialogs")) write_control("dialogs", "0");

  BusOwner portal_bus, mutter_bus;
  check(sd_bus_open_user(&portal_bus.bus), "session bus");
  check(sd_bus_open_user(&mutter_bus.bus), "session bus");
  g_portal_bus = portal_bus.bus;
  g_mutter_bus = mutter_bus.bus;
  check(sd_event_default(&g_event), "event loop");
  check(sd_bus_attach_event(g_portal_bus, g_event, 0), "attach");
  check(sd_bus_attach_event(g_mutter_bus, g_event, 0), "attach");
  check(sd_bus_add_object_vtable(g_portal_bus, nullptr, kPortalPath, kImplScreenCast, kScreenCastVtable, nullptr),
        "vtable");
  serve_global_shortcuts(g_portal_bus, g_control);
  // The name last: once it is owned the portal may call at once.
  check(sd_bus_request_name(g_portal_bus, name.c_str(), 0), "request name");
  // Ends with the bus: scripts/test-env stops the bus last.
  const int r = sd_event_loop(g_event);
  g_sessions.clear();
  sd_event_unref(g_event);
  return r < 0 ? 1 : 0;
}
