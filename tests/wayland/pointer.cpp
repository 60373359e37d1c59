// Moves the pointer of the Wayland test session through mutter's remote-desktop interface, which is
// the one way an unprivileged program moves it there: absolute motion needs a screen-cast stream of
// the same session to say which monitor the coordinates are on.
//
//   qor-test-pointer X,Y [X,Y...]    moves there in turn, 50 ms apart, then exits
//   qor-test-pointer                 reads "move X Y" lines on stdin, answers "moved X Y" for each
//   qor-test-pointer --key COMBO     presses a key combination (ctrl+alt+r) in the focused window, exits
//                                    (also "key COMBO" lines on stdin, answered "keyed COMBO")
#include "bus.hpp"

#include <unistd.h>

#include <cctype>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

namespace {

using namespace qor::testenv;

constexpr const char* kRemote = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kCast = "org.gnome.Mutter.ScreenCast";

std::string call_for_path(sd_bus* bus, const char* service, const char* path, const char* iface, const char* method,
                          const std::function<void(sd_bus_message*)>& args) {
  MessageOwner call, reply;
  ErrorOwner err;
  check(sd_bus_message_new_method_call(bus, &call.m, service, path, iface, method), method);
  args(call.m);
  const int r = sd_bus_call(bus, call.m, 0, &err.e, &reply.m);
  if (r < 0) die(std::string(method) + ": " + err.text(), r);
  const char* out = nullptr;
  check(sd_bus_message_read(reply.m, "o", &out), method);
  return out;
}

// The keysym of one part of a combination: ctrl, alt, shift, a letter or digit, or a keysym in hex (0xff0d).
std::optional<uint32_t> keysym_of(const std::string& name) {
  if (name == "ctrl") return 0xffe3;   // Control_L
  if (name == "alt") return 0xffe9;    // Alt_L
  if (name == "shift") return 0xffe1;  // Shift_L
  if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0])))
    return uint32_t(std::tolower(static_cast<unsigned char>(name[0])));
  if (name.starts_with("0x")) return uint32_t(std::stoul(name, nullptr, 16));
  return std::nullopt;
}

// Presses the parts of `combo` ("ctrl+alt+r") in order and lets them go in reverse, as a hand does. The
// keys go to whichever window the compositor has focused, Xwayland's included, which is how key grabs
// of an X client are reached on a Wayland desktop.
bool press_combo(sd_bus* bus, const std::string& remote, const std::string& combo) {
  std::vector<uint32_t> keys;
  std::istringstream parts(combo);
  for (std::string part; std::getline(parts, part, '+');) {
    const auto sym = keysym_of(part);
    if (!sym) {
      std::fprintf(stderr, "qor-test-pointer: %s is not a key\n", part.c_str());
      return false;
    }
    keys.push_back(*sym);
  }
  auto send = [&](uint32_t sym, bool down) {
    ErrorOwner e;
    const int r = sd_bus_call_method(bus, kRemote, remote.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                                     "NotifyKeyboardKeysym", &e.e, nullptr, "ub", sym, down);
    if (r < 0) die("NotifyKeyboardKeysym: " + e.text(), r);
    usleep(20'000);
  };
  for (uint32_t sym : keys) send(sym, true);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) send(*it, false);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  BusOwner owner;
  check(sd_bus_open_user(&owner.bus), "session bus");
  sd_bus* bus = owner.bus;
  const std::string remote = call_for_path(bus, kRemote, "/org/gnome/Mutter/RemoteDesktop", kRemote, "CreateSession",
                                           [](sd_bus_message*) {});
  ErrorOwner err;
  char* session_id = nullptr;
  check(sd_bus_get_property_string(bus, kRemote, remote.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                                   "SessionId", &err.e, &session_id),
        "SessionId");
  const std::string cast = call_for_path(bus, kCast, "/org/gnome/Mutter/ScreenCast", kCast, "CreateSession",
                                         [&](sd_bus_message* m) {
                                           sd_bus_message_append(m, "a{sv}", 1, "remote-desktop-session-id", "s",
                                                                 session_id);
                                         });
  std::free(session_id);

  MessageOwner state;
  check(sd_bus_call_method(bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                           "org.gnome.Mutter.DisplayConfig", "GetCurrentState", &err.e, &state.m, ""),
        "GetCurrentState");
  uint32_t serial = 0;
  const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *monitor_serial = nullptr;
  check(sd_bus_message_read(state.m, "u", &serial), "serial");
  check(sd_bus_message_enter_container(state.m, 'a', "((ssss)a(siiddada{sv})a{sv})"), "monitors");
  check(sd_bus_message_enter_container(state.m, 'r', "(ssss)a(siiddada{sv})a{sv}"), "monitor");
  check(sd_bus_message_read(state.m, "(ssss)", &connector, &vendor, &product, &monitor_serial), "monitor spec");
  const std::string stream = call_for_path(bus, kCast, cast.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                                           "RecordMonitor",
                                           [&](sd_bus_message* m) { sd_bus_message_append(m, "sa{sv}", connector, 0); });
  check(sd_bus_call_method(bus, kRemote, remote.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Start", &err.e,
                           nullptr, ""),
        "Start");

  // Headless mutter repaints for a pointer move before it takes the move in, so the picture that move
  // causes still carries the pointer's previous place (measured on mutter 43: each stream's cursor
  // metadata is one move behind, whichever session moves it). The same move again makes the picture
  // that tells the place, as a real pointer's next motion event would.
  auto move = [&](double x, double y) {
    for (int i = 0; i < 2; ++i) {
      ErrorOwner e;
      const int r = sd_bus_call_method(bus, kRemote, remote.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                                       "NotifyPointerMotionAbsolute", &e.e, nullptr, "sdd", stream.c_str(), x, y);
      if (r < 0) die("NotifyPointerMotionAbsolute: " + e.text(), r);
      if (i == 0) usleep(100'000);
    }
  };
  if (argc == 3 && std::string(argv[1]) == "--key") {
    const bool pressed = press_combo(bus, remote, argv[2]);
    sd_bus_call_method(bus, kRemote, remote.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr,
                       nullptr, "");
    return pressed ? 0 : 2;
  }
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      double x = 0, y = 0;
      if (std::sscanf(argv[i], "%lf,%lf", &x, &y) != 2) {
        std::fprintf(stderr, "qor-test-pointer: %s is not X,Y\n", argv[i]);
        return 2;
      }
      move(x, y);
      usleep(50'000);
    }
  } else {
    for (std::string line; std::getline(std::cin, line);) {
      std::istringstream in(line);
      std::string word;
      double x = 0, y = 0;
      if (in >> word && word == "key") {
        std::string combo;
        in >> combo;
        if (press_combo(bus, remote, combo)) std::cout << "keyed " << combo << std::endl;
        continue;
      }
      if (!(in >> x >> y) || word != "move") continue;
      move(x, y);
      std::cout << "moved " << x << ' ' << y << std::endl;
    }
  }
  sd_bus_call_method(bus, kRemote, remote.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr,
                     "");
  return 0;
}
