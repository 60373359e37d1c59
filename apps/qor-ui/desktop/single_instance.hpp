#pragma once
// One running copy per data folder and display. Two copies would each save their own idea of the
// settings over the other's, and the second could register no hotkey. The first copy holds an flock'd
// lock file (the kernel lets go of it when the copy ends, however it ends) and writes its main window
// into it; a second start finds the lock held, brings that window to the front and ends.

#include <filesystem>
#include <optional>
#include <string_view>

#include "qor-core/handle.hpp"

struct _XDisplay;  // Xlib's Display

namespace qor::ui::single_instance {

// The lock file of `display` in `dir`: the screen number is dropped (one copy serves every screen of
// a display) and characters a file name should not hold become '_'.
std::filesystem::path lock_path(const std::filesystem::path& dir, std::string_view display);

class InstanceLock {
 public:
  // Takes the lock; none when another copy holds it. When the lock file cannot be made at all (no
  // data folder) the lock guards nothing and the program runs as it would without it (logged).
  static std::optional<InstanceLock> acquire(const std::filesystem::path& dir, std::string_view display);

  // Makes the main window findable by a second start.
  void publish_window(unsigned long window) const;

 private:
  explicit InstanceLock(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;
};

// The copy holding the lock as it described itself: its process and main window.
struct Holder {
  long pid = 0;
  unsigned long window = 0;
};
// None while the holder has not published its window yet.
std::optional<Holder> read_holder(const std::filesystem::path& dir, std::string_view display);

// The process that made `w` (_NET_WM_PID); -1 when unknown.
long window_pid(_XDisplay* dpy, unsigned long w);

// Brings the holder's window to the front on $DISPLAY (through the window manager when one runs, which
// also restores a minimised window). False when the window is gone or is not the holder's.
bool bring_to_front(const Holder& holder);

}  // namespace qor::ui::single_instance
