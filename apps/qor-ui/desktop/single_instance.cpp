#include "qor-ui/desktop/single_instance.hpp"

#include <unistd.h>

#include "qor-core/log.hpp"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qor::ui::single_instance {

namespace {

constexpr char kTarget[] = "Quorin::single_instance";
constexpr char kSelection[] = "_QUORIN_INSTANCE";
// On the owner's window: CARDINAL[2], the process and its main window.
constexpr char kHolderProperty[] = "_QUORIN_INSTANCE_HOLDER";

}  // namespace

// The connection the selection lives on and the window that owns it; closing the connection gives the
// selection up.
struct InstanceLock::Owner {
  std::optional<capture::x11::Connection> connection;
  Window window = 0;
};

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

std::optional<InstanceLock> InstanceLock::acquire() {
  auto connection = capture::x11::Connection::open();
  if (!connection) {
    log::warn(kTarget, "連不上顯示伺服器，不檢查是否已有一份在執行", {log::field("error", connection.error().to_string())});
    return InstanceLock(nullptr);
  }
  Display* dpy = connection->get();
  const Atom selection = XInternAtom(dpy, kSelection, False);
  // Never mapped: it only carries the selection and the holder's description.
  const Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -1, -1, 1, 1, 0, 0, 0);
  // Looking and taking under a server grab: of two copies starting at once exactly one becomes the owner.
  XGrabServer(dpy);
  const Window current = XGetSelectionOwner(dpy, selection);
  if (current == None) XSetSelectionOwner(dpy, selection, window, CurrentTime);
  XUngrabServer(dpy);
  XSync(dpy, False);
  if (current != None || XGetSelectionOwner(dpy, selection) != window) return std::nullopt;
  auto owner = std::make_shared<Owner>();
  owner->connection.emplace(std::move(*connection));
  owner->window = window;
  return InstanceLock(std::move(owner));
}

void InstanceLock::publish_window(unsigned long main_window) const {
  if (!owner_) return;
  Display* dpy = owner_->connection->get();
  const unsigned long data[2] = {static_cast<unsigned long>(::getpid()), main_window};
  // One property write: a reader sees both values or none.
  XChangeProperty(dpy, owner_->window, XInternAtom(dpy, kHolderProperty, False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data), 2);
  XSync(dpy, False);
}

std::optional<Holder> read_holder() {
  auto connection = capture::x11::Connection::open();
  if (!connection) return std::nullopt;
  Display* dpy = connection->get();
  capture::x11::ErrorTrap trap(*connection);
  const Window owner = XGetSelectionOwner(dpy, XInternAtom(dpy, kSelection, False));
  if (owner == None) return std::nullopt;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<Holder> holder;
  // The owner may go between the two requests: the error trap keeps that from ending us.
  if (XGetWindowProperty(dpy, owner, XInternAtom(dpy, kHolderProperty, False), 0, 2, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data && count == 2 && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    if (values[0] > 0 && values[1] != 0) holder = Holder{static_cast<long>(values[0]), values[1]};
  }
  if (data) XFree(data);
  if (trap.sync() != 0) return std::nullopt;
  return holder;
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
