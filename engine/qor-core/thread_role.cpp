/*
 * A per-thread flag decides whether a call to may_wait is added to one process-wide total and
 * logged.
 */
#include "qor-core/thread_role.hpp"

#include <atomic>
#include <string>

#include "qor-core/log.hpp"

namespace qor::core::thread_role {

namespace {

thread_local bool t_drawing = false;
std::atomic<std::uint64_t> g_waits{0};

}  // namespace

void mark_drawing_thread() { t_drawing = true; }

bool on_drawing_thread() { return t_drawing; }

void may_wait(std::string_view operation) {
  if (!t_drawing) return;
  // Relaxed order is enough because the total is a plain tally and publishes no other data.
  g_waits.fetch_add(1, std::memory_order_relaxed);
  log::error("qor_core::thread_role", "繪製執行緒呼叫了可能等待的操作", {log::field("operation", std::string(operation))});
}

std::uint64_t waits_on_drawing_thread() { return g_waits.load(std::memory_order_relaxed); }

}  // namespace qor::core::thread_role
