#pragma once
// What every client of the desktop portal needs on the session bus, whatever portal it talks to: owners
// for sd-bus handles, an error that says what the bus said, request tokens unique in the process, and a
// reader for the portal's option dictionaries (a{sv}).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <systemd/sd-bus.h>

#include "qor-core/handle.hpp"

namespace qor::capture::portal_bus {

using Bus = core::Handle<sd_bus, sd_bus_flush_close_unref>;
using Slot = core::Handle<sd_bus_slot, sd_bus_slot_unref>;
using Message = core::Handle<sd_bus_message, sd_bus_message_unref>;

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
  // "name: message" when the bus named an error, else the errno `r` in words.
  std::string text(int r) const;
};

// "quorin_KIND_PID_N": the portal puts tokens in object paths, so they are unique within the process.
std::string next_token(std::string_view kind);

// Microseconds on the monotonic clock, the clock sd-bus's timeouts use.
std::int64_t now_us();

// Closing a request or a session is a courtesy the portal answers at once: a portal that hangs must not
// hold the program's exit for longer than this.
inline constexpr std::uint64_t kCloseTimeoutUs = 1'000'000;

// Runs the bus until `done()` holds (true), or `give_up()` holds or the bus is lost (false). `wake_fd`
// (an eventfd, or -1) wakes the wait so that `give_up` is looked at again at once; so does `wake_at_us`
// (on now_us's clock; 0 for none), for a give_up that watches a deadline.
bool run_until(sd_bus* bus, int wake_fd, const std::function<bool()>& done, const std::function<bool()>& give_up,
               std::int64_t wake_at_us = 0);

// A method call whose wait ends as soon as `give_up()` holds (-ECANCELED), so that no caller sits in a
// blocking call while its owner wants to leave. `timeout_us` 0 is sd-bus's default. The reply, or the
// D-Bus error in `error`.
int call(sd_bus* bus, sd_bus_message* m, std::uint64_t timeout_us, int wake_fd, const std::function<bool()>& give_up,
         BusError& error, Message& reply);

// A property of type `u` of the portal's interface `iface`, read as `call` reads.
int portal_property(sd_bus* bus, const char* iface, const char* name, int wake_fd, const std::function<bool()>& give_up,
                    BusError& error, std::uint32_t& value);

// The unique name that owns `name` now ("" with a negative errno when nobody does). Signals carry their
// sender's unique name; a signal on the portal's paths from any other name is forged by another client.
int name_owner(sd_bus* bus, std::string_view name, int wake_fd, const std::function<bool()>& give_up, std::string& owner);

// Whether `m` was sent by `owner` (a unique name). Matches name the sender too; this holds against
// messages addressed to us directly, which reach us whatever our matches say.
bool sent_by(sd_bus_message* m, const std::string& owner);

// Reads a dictionary a{sv} entry by entry: `take` reads the variant of a key it wants and returns true,
// else the variant is skipped.
template <class Take>
int read_dict(sd_bus_message* m, Take take) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0) return r;
    const char* contents = nullptr;
    char type = 0;
    if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
    bool taken = false;
    if (contents && (r = sd_bus_message_enter_container(m, 'v', contents)) >= 0) {
      taken = take(std::string_view(key), std::string_view(contents), m);
      if (!taken) r = sd_bus_message_skip(m, contents);
      if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace qor::capture::portal_bus
