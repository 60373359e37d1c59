/*
 * Waits on the session bus that a caller can break off. run_until is the one loop that processes
 * and polls. call sends a message asynchronously and runs that loop until on_reply has filled a
 * record on its stack; portal_property and name_owner build a message and go through call. Errors
 * come back as negative errno values, and name_owner yields the unique name that sent_by compares
 * senders with.
 */
#include "qor-capture/wayland/portal_bus.hpp"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

namespace qor::capture::portal_bus {

std::string BusError::text(int r) const {
  if (sd_bus_error_is_set(&e)) return fmt::format("{}: {}", e.name, e.message ? e.message : "");
  // r is a negative errno, so strerror gets it negated while the number is shown as it came.
  return fmt::format("{} ({})", std::strerror(-r), r);
}

std::string next_token(std::string_view kind) {
  static std::atomic<std::uint32_t> counter{0};
  // One atomic counter serves all kinds: concurrent callers get different numbers, and a token of
  // another kind still takes the next one.
  return fmt::format("quorin_{}_{}_{}", kind, getpid(), ++counter);
}

std::int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

bool run_until(sd_bus* bus, int wake_fd, const std::function<bool()>& done, const std::function<bool()>& give_up,
               std::int64_t wake_at_us) {
  for (;;) {
    if (done()) return true;
    if (give_up && give_up()) return false;
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return false;
    // sd-bus may hold messages it has already read, which poll cannot see, so the loop sleeps only
    // when nothing is left to process.
    if (r > 0) continue;
    std::uint64_t until = UINT64_MAX;
    sd_bus_get_timeout(bus, &until);
    if (wake_at_us > 0) until = std::min<std::uint64_t>(until, static_cast<std::uint64_t>(wake_at_us));
    int timeout = -1;
    if (until != UINT64_MAX) {
      const std::int64_t left = static_cast<std::int64_t>(until) - now_us();
      // Rounded up, so 1500 us waits 2 ms; rounding down would spin through the last millisecond.
      // The cap keeps the cast in range, and an early wake only goes round again.
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>((left + 999) / 1000, 60'000));
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, wake_fd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) return false;
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) {
      // Reading resets the eventfd; left readable, it would end each later poll at once.
      std::uint64_t count = 0;
      (void)!read(wake_fd, &count, sizeof count);
    }
  }
}

namespace {

struct Pending {
  bool done = false;
  int r = 0;
  BusError* error = nullptr;
  Message* reply = nullptr;
};

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Pending*>(userdata);
  p->done = true;
  if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
    sd_bus_error_copy(&p->error->e, e);
    p->r = -sd_bus_error_get_errno(e);
    // A failure must stay negative, or call would report success without a reply.
    if (p->r == 0) p->r = -EIO;
    return 0;
  }
  p->reply->reset(sd_bus_message_ref(m));
  return 0;
}

}  // namespace

int call(sd_bus* bus, sd_bus_message* m, std::uint64_t timeout_us, int wake_fd, const std::function<bool()>& give_up,
         BusError& error, Message& reply) {
  // on_reply writes through this address, so the record is declared before the slot and outlives
  // it.
  Pending pending{false, 0, &error, &reply};
  sd_bus_slot* raw = nullptr;
  int r = sd_bus_call_async(bus, &raw, m, &on_reply, &pending, timeout_us);
  if (r < 0) return r;
  // Dropping the slot forgets the call: a reply that comes later finds nobody.
  Slot slot(raw);
  if (!run_until(bus, wake_fd, [&] { return pending.done; }, give_up)) {
    // run_until's false has two causes, so give_up is asked again to tell them apart.
    return give_up && give_up() ? -ECANCELED : -ECONNRESET;
  }
  return pending.r;
}

int portal_property(sd_bus* bus, const char* iface, const char* name, int wake_fd, const std::function<bool()>& give_up,
                    BusError& error, std::uint32_t& value) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                         "org.freedesktop.DBus.Properties", "Get");
  Message m(raw);
  if (r >= 0) r = sd_bus_message_append(raw, "ss", iface, name);
  if (r < 0) return r;
  Message reply;
  if ((r = call(bus, raw, 0, wake_fd, give_up, error, reply)) < 0) return r;
  return sd_bus_message_read(reply.get(), "v", "u", &value);
}

int name_owner(sd_bus* bus, std::string_view name, int wake_fd, const std::function<bool()>& give_up,
               std::string& owner) {
  // Cleared first: after a failure the owner is empty, which sent_by matches with nobody.
  owner.clear();
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetNameOwner");
  Message m(raw);
  if (r >= 0) r = sd_bus_message_append(raw, "s", std::string(name).c_str());
  if (r < 0) return r;
  BusError error;
  Message reply;
  if ((r = call(bus, raw, 0, wake_fd, give_up, error, reply)) < 0) return r;
  const char* unique = nullptr;
  if ((r = sd_bus_message_read(reply.get(), "s", &unique)) < 0) return r;
  if (!unique || *unique != ':') return -ENXIO;
  // Copied because the text belongs to the reply, released on return.
  owner = unique;
  return 0;
}

bool sent_by(sd_bus_message* m, const std::string& owner) {
  const char* sender = sd_bus_message_get_sender(m);
  return sender && !owner.empty() && owner == sender;
}

}  // namespace qor::capture::portal_bus
