/*
 * Waits on a private X connection for one window's destruction and reports it through a callback.
 * `start` subscribes to the window's events and hands the connection to a thread, which sleeps in
 * `poll` on the X socket and an eventfd. The destructor writes that eventfd and joins, so the
 * descriptor outlives the thread using it.
 */
#include "qor-ui/desktop/window_gone.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "qor-capture/x11/x11.hpp"
#include "qor-core/log.hpp"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace qor::ui::window_gone {

namespace {

constexpr char kLog[] = "Quorin::window";

// True once `window` is destroyed; false when told to stop or the server has gone.
bool wait_for_destroy(const capture::x11::Connection& connection, Window window, int stop_fd) {
  Display* dpy = connection.get();
  std::array<pollfd, 2> fds{{{ConnectionNumber(dpy), POLLIN, 0}, {stop_fd, POLLIN, 0}}};
  for (;;) {
    // Drain Xlib's own queue before polling: events already read from the socket, as during
    // `trap.sync()`, would not make it readable again.
    while (!connection.lost() && XPending(dpy) > 0) {
      XEvent event{};
      XNextEvent(dpy, &event);
      if (event.type == DestroyNotify && event.xdestroywindow.window == window) return true;
    }
    if (connection.lost()) return false;
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents & (POLLHUP | POLLERR)) return false;
  }
}

}  // namespace

std::unique_ptr<Watch> Watch::start(unsigned long window, std::function<void()> on_gone) {
  auto connection = capture::x11::Connection::open();
  if (!connection) {
    log::warn(kLog, "無法監看主視窗是否被關閉", {log::field("error", connection.error().to_string())});
    return nullptr;
  }
  bool gone = false;
  {
    // Subscribing first leaves no gap: a later destruction arrives as DestroyNotify, even before
    // the thread starts.
    capture::x11::ErrorTrap trap(*connection);
    XSelectInput(connection->get(), window, StructureNotifyMask);
    // A window destroyed before we looked answers with BadWindow: it is gone already.
    gone = trap.sync() != 0;
  }
  core::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return nullptr;
  auto thread = core::NamedThread::spawn(
      "qor-window-gone", [connection = std::make_shared<capture::x11::Connection>(std::move(*connection)),
                          w = static_cast<Window>(window), stop_fd = stop.get(), gone, on_gone = std::move(on_gone)] {
        if (!gone && !wait_for_destroy(*connection, w, stop_fd)) return;
        log::warn(kLog, "主視窗被其他程式銷毀，照關閉主視窗的方式結束", {log::field("window", static_cast<std::int64_t>(w))});
        on_gone();
      });
  if (!thread) return nullptr;
  return std::unique_ptr<Watch>(new Watch(std::move(stop), std::move(*thread)));
}

Watch::~Watch() {
  const std::uint64_t one = 1;
  // Nothing reads the counter, so it stays readable and the stop holds even if written before the
  // thread reaches `poll`.
  while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {}
  // Waits for a running `on_gone`, which therefore must not destroy this watch itself.
  thread_.join();
}

}  // namespace qor::ui::window_gone
