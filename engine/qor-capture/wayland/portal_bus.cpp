#include "qor-capture/wayland/portal_bus.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

namespace qor::capture::portal_bus {

std::string BusError::text(int r) const {
  if (sd_bus_error_is_set(&e)) return fmt::format("{}: {}", e.name, e.message ? e.message : "");
  return fmt::format("{} ({})", std::strerror(-r), r);
}

std::string next_token(std::string_view kind) {
  static std::atomic<std::uint32_t> counter{0};
  return fmt::format("quorin_{}_{}_{}", kind, getpid(), ++counter);
}

std::int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace qor::capture::portal_bus
