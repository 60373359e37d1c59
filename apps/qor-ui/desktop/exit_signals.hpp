#pragma once
// The signals that end a desktop session (SIGTERM from a logout or `kill`, SIGHUP when the terminal or
// session goes, SIGINT from Ctrl+C) turned into an ordinary request on a thread of their own, so the
// program can close the way closing its main window does instead of dying with a recording half done.

#include <functional>
#include <memory>

namespace qor::ui::exit_signals {

class Watch {
 public:
  // Catches the three signals until the watch ends; `on_signal` runs on the watch's own thread once per
  // signal received, with the signal number. None when no pipe or thread could be made (the defaults stay).
  static std::unique_ptr<Watch> start(std::function<void(int)> on_signal);

  ~Watch();  // puts the previous dispositions back, then stops the thread
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  struct State;

 private:
  explicit Watch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qor::ui::exit_signals
