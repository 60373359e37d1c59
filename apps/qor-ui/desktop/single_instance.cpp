#include "qor-ui/desktop/single_instance.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qor-capture/x11.hpp"
#include "qor-core/log.hpp"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qor::ui::single_instance {

namespace {

constexpr char kTarget[] = "Quorin::single_instance";

// ":0.1" → ":0"; "host:10.0" → "host:10".
std::string display_key(std::string_view display) {
  std::string key(display);
  const auto colon = key.rfind(':');
  if (colon != std::string::npos) {
    const auto dot = key.find('.', colon);
    if (dot != std::string::npos) key.erase(dot);
  }
  for (char& c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == ':';
    if (!plain) c = '_';
  }
  return key;
}

}  // namespace

long window_pid(Display* dpy, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data && count == 1 && format == 32) {
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

std::filesystem::path lock_path(const std::filesystem::path& dir, std::string_view display) {
  return dir / ("instance-" + display_key(display) + ".lock");
}

std::optional<InstanceLock> InstanceLock::acquire(const std::filesystem::path& dir, std::string_view display) {
  const auto path = lock_path(dir, display);
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    log::warn(kTarget, "無法建立單一執行鎖定檔，不檢查是否已有一份在執行",
              {log::field("path", path.string()), log::field("error", std::strerror(errno))});
    return InstanceLock(core::UniqueFd());
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    log::warn(kTarget, "無法鎖定單一執行鎖定檔，不檢查是否已有一份在執行",
              {log::field("path", path.string()), log::field("error", std::strerror(errno))});
    return InstanceLock(core::UniqueFd());
  }
  // What a copy that ended wrote is no longer true.
  if (::ftruncate(fd.get(), 0) != 0) {}
  return InstanceLock(std::move(fd));
}

void InstanceLock::publish_window(unsigned long window) const {
  if (!fd_) return;
  const std::string text = std::to_string(::getpid()) + " " + std::to_string(window) + "\n";
  // One write at offset 0 of an empty file: a reader sees all of it or nothing.
  if (::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    log::warn(kTarget, "無法寫入單一執行鎖定檔", {log::field("error", std::strerror(errno))});
  }
}

std::optional<Holder> read_holder(const std::filesystem::path& dir, std::string_view display) {
  std::FILE* f = std::fopen(lock_path(dir, display).c_str(), "re");
  if (!f) return std::nullopt;
  Holder h;
  const bool read = std::fscanf(f, "%ld %lu", &h.pid, &h.window) == 2;
  std::fclose(f);
  if (!read || h.pid <= 0 || h.window == 0) return std::nullopt;
  return h;
}

bool bring_to_front(const Holder& holder) {
  auto connection = capture::x11::Connection::open();
  if (!connection) return false;
  Display* dpy = connection->get();
  capture::x11::ErrorTrap trap(*connection);
  const Window w = holder.window;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, w, &attrs) || trap.sync() != 0) return false;
  // A window id the server has since given to another program is left alone.
  if (window_pid(dpy, w) != holder.pid) return false;
  const Window root = DefaultRootWindow(dpy);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // on the user's behalf: the second start is the user asking for the program
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  // Without a window manager nobody answers that message.
  XMapRaised(dpy, w);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  trap.sync();
  return true;
}

}  // namespace qor::ui::single_instance
