#include "qor-ui/desktop/x_connection_lost.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "qor-core/log.hpp"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace qor::ui::x_connection_lost {

namespace {

std::atomic<Display*> g_display{nullptr};
std::atomic<bool> g_lost{false};
std::atomic<XIOErrorHandler> g_previous{nullptr};

// Xlib's default IO-error handler exits: for the watched connection the exit handler below decides.
int on_io_error(Display* display) {
  if (display == g_display.load()) return 0;
  const XIOErrorHandler previous = g_previous.load();
  return previous ? previous(display) : 0;
}

void on_io_exit(Display* display, void*) {
  if (!g_lost.exchange(true)) log::warn("Quorin::window", "與 X 伺服器的連線中斷，照關閉主視窗的方式收尾後結束");
  // Xlib keeps the display locked for the thread that met the loss. Released, a request from any other
  // thread (a repaint asked for by a worker) returns at once instead of waiting for ever, and a worker the
  // close joins can end.
  XUnlockDisplay(display);
}

}  // namespace

void watch(void* display) {
  static std::once_flag once;
  std::call_once(once, [] { g_previous.store(XSetIOErrorHandler(on_io_error)); });
  auto* dpy = static_cast<Display*>(display);
  g_display.store(dpy);
  XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);
}

bool lost() { return g_lost.load(); }

}  // namespace qor::ui::x_connection_lost
