#include "qor-capture/wayland/shm_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

namespace qor::capture::shm_guard {
namespace {

// The copy running on this thread; set before any SIGBUS it can raise, so the handler finds it.
struct Copy {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  volatile std::sig_atomic_t cut = 0;
};
thread_local Copy current;

struct sigaction previous {};
std::uintptr_t page_size = 4096;
std::once_flag installed;

void on_sigbus(int sig, siginfo_t* info, void* context) {
  Copy& c = current;
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (c.end != 0 && at >= c.begin && at < c.end) {
    const std::uintptr_t first = at & ~(page_size - 1);
    const std::uintptr_t last = (c.end + page_size - 1) & ~(page_size - 1);
    // The read that faulted runs again on these pages, and finds zeros.
    if (mmap(reinterpret_cast<void*>(first), last - first, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
        MAP_FAILED) {
      c.cut = 1;
      return;
    }
  }
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    // The faulting read runs again and ends the program, as it would have without us.
    signal(sig, SIG_DFL);
    return;
  }
  previous.sa_handler(sig);
}

}  // namespace

bool copy(std::uint8_t* to, const std::uint8_t* from, std::size_t length) {
  std::call_once(installed, [] {
    if (const long size = sysconf(_SC_PAGESIZE); size > 0) page_size = static_cast<std::uintptr_t>(size);
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous);
  });
  Copy& c = current;
  c.cut = 0;
  c.begin = reinterpret_cast<std::uintptr_t>(from);
  c.end = c.begin + length;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, length);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  c.end = 0;
  return c.cut == 0;
}

}  // namespace qor::capture::shm_guard
