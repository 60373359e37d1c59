// Small sd-bus helpers shared by the Wayland test programs: an owner for a connection and readers for
// the vardicts (a{sv}) the portal and mutter pass around. Test programs only: errors end the program
// with a message, since a half-working test session would only make the tests' failures harder to read.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace qor::testenv {

[[noreturn]] inline void die(const std::string& what, int r) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(r < 0 ? -r : r));
  std::exit(3);
}

inline void check(int r, const char* what) {
  if (r < 0) die(what, r);
}

struct BusOwner {
  sd_bus* bus = nullptr;
  BusOwner() = default;
  BusOwner(const BusOwner&) = delete;
  BusOwner& operator=(const BusOwner&) = delete;
  ~BusOwner() { sd_bus_flush_close_unref(bus); }
};

struct MessageOwner {
  sd_bus_message* m = nullptr;
  MessageOwner() = default;
  explicit MessageOwner(sd_bus_message* msg) : m(msg) {}
  MessageOwner(MessageOwner&& other) noexcept : m(other.m) { other.m = nullptr; }
  MessageOwner(const MessageOwner&) = delete;
  MessageOwner& operator=(const MessageOwner&) = delete;
  ~MessageOwner() { sd_bus_message_unref(m); }
};

struct ErrorOwner {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~ErrorOwner() { sd_bus_error_free(&e); }
  std::string text() const { return e.message ? e.message : (e.name ? e.name : "unknown error"); }
};

// Reads a vardict, handing each key to `on_key` with the message positioned at the variant; the
// callback reads the variant (return true) or leaves it to be skipped (return false).
inline int read_vardict(sd_bus_message* m, const std::function<bool(const std::string&)>& on_key) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    if (r < 0) return r;
    if (!on_key(key)) {
      r = sd_bus_message_skip(m, "v");
      if (r < 0) return r;
    }
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Reads a variant holding a single basic value of `type` ("u", "s", "b"...), if it holds that type.
template <typename T>
bool read_variant(sd_bus_message* m, const char* type, T* out) {
  if (sd_bus_message_verify_type(m, 'v', type) <= 0) return false;
  if (sd_bus_message_enter_container(m, 'v', type) < 0) return false;
  if (sd_bus_message_read_basic(m, type[0], out) < 0) return false;
  sd_bus_message_exit_container(m);
  return true;
}

// Writes a control file of the backend whole: readers never see half of it.
inline void write_control_file(const std::filesystem::path& dir, const char* name, const std::string& value) {
  const auto tmp = dir / (std::string(name) + ".tmp");
  {
    std::ofstream out(tmp);
    out << value << '\n';
  }
  std::filesystem::rename(tmp, dir / name);
}

// The portal names request objects after the caller's unique name: ":1.42" becomes "1_42".
inline std::string munged_sender(sd_bus* bus) {
  const char* unique = nullptr;
  check(sd_bus_get_unique_name(bus, &unique), "unique name");
  std::string s = unique[0] == ':' ? unique + 1 : unique;
  for (char& c : s)
    if (c == '.') c = '_';
  return s;
}

}  // namespace qor::testenv
