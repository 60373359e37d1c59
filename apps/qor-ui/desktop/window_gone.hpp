#pragma once
// Notices when another client destroys a window of ours (`xdotool windowclose`, a window manager that
// kills it). GLFW takes no notice of that: the program would go on drawing into a window that is no more,
// with nothing left for the user to close. Watched on an X connection and a thread of its own, so it needs
// no frame of the GUI loop to notice.

#include <functional>
#include <memory>

#include "qor-core/handle.hpp"
#include "qor-core/thread.hpp"

namespace qor::ui::window_gone {

class Watch {
 public:
  // Calls `on_gone` once, on the watch's own thread, when `window` (an X window id) is destroyed, or at
  // once when it is gone already. None when no connection or thread could be had.
  static std::unique_ptr<Watch> start(unsigned long window, std::function<void()> on_gone);

  // Stops watching: no call after it returns.
  ~Watch();

 private:
  Watch(core::UniqueFd stop, core::NamedThread thread) : stop_(std::move(stop)), thread_(std::move(thread)) {}
  core::UniqueFd stop_;  // written to end the thread's wait
  core::NamedThread thread_;
};

}  // namespace qor::ui::window_gone
