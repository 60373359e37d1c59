#pragma once
// One running copy per X server. Two copies would each save their own idea of the settings over the
// other's, and the second could grab no hotkey. The key is the server itself, not how $DISPLAY spells
// it (":0", "unix:0", ":0.0" all reach one server), nor a file (a home folder shared over the network
// is seen by copies on other servers): the first copy owns the selection _QUORIN_INSTANCE on a window of
// its own connection, which the server lets go of when that connection closes, however the copy ends.
// It names its main window there; a second start finds the owner, brings that window to the front and
// ends.

#include <memory>
#include <optional>

#include "qor-capture/x11/x11.hpp"

struct _XDisplay;  // Xlib's Display

namespace qor::ui::single_instance {

class InstanceLock {
 public:
  // Owns the selection on $DISPLAY; none when another copy owns it. Without a server to ask the lock
  // guards nothing and the program runs as it would without it (the window's start-up reports that).
  static std::optional<InstanceLock> acquire();

  // Makes the main window findable by a second start.
  void publish_window(unsigned long window) const;

 private:
  struct Owner;
  explicit InstanceLock(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

// The copy owning the selection as it described itself: its process and main window.
struct Holder {
  long pid = 0;
  unsigned long window = 0;
};
// The owner on $DISPLAY; none when there is none or it has not published its window yet.
std::optional<Holder> read_holder();

// The process that made `w` (_NET_WM_PID); -1 when unknown.
long window_pid(_XDisplay* dpy, unsigned long w);

// Brings the holder's window to the front on $DISPLAY (through the window manager when one runs, which
// also restores a minimised window). False when the window is gone or is not the holder's.
bool bring_to_front(const Holder& holder);

}  // namespace qor::ui::single_instance
