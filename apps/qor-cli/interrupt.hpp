#pragma once
// Ctrl+C (SIGINT) and SIGTERM during a console recording. The first asks for the ending a recording of
// the asked-for length gets (sound in transit written, file finished, summary printed); a second ends
// the program at once, as it would end without any of this, and says where it leaves the recording.
// Only while the end moves files (a rename over the file replaced, a journal removed) is it not cut
// short: that takes moments, and the program then says what that end left, as it does without a second.

#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qor-core/handle.hpp"
#include "qor-core/thread.hpp"
#include "qor-record/file_stage.hpp"

namespace qor::cli {

class InterruptWatch {
 public:
  // How soon a signal calls off a start that runs on its own thread.
  static constexpr std::chrono::milliseconds kStartPoll{10};

  // Catches both signals until the watch ends. A signal its parent set to be ignored (a background
  // job of a script) stays ignored; without a pipe the defaults stay. `notice` (static text) goes to
  // standard output from the signal handler itself on the first signal, so it comes at once however
  // busy the program is.
  explicit InterruptWatch(std::string_view notice = {});
  ~InterruptWatch();  // puts the previous dispositions back
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // True once the first signal has come.
  bool requested() const;
  // Sleeps up to `timeout`, waking when the first signal comes; then requested(). Once it has come, this
  // returns at once: a caller that waits on after it must sleep on something else.
  bool wait(std::chrono::milliseconds timeout) const;

  // Runs `start(std::stop_token)` on a thread of its own that takes no signal, while this thread
  // waits: the first signal calls the start off through the token, and this returns once `start` has.
  // `start` must not return a failure to create its thread; without one it runs here, shielded.
  template <class F>
  auto cancellable(F&& start) const {
    using Result = std::invoke_result_t<F&, std::stop_token>;
    std::stop_source off;
    std::optional<Result> result;
    std::atomic<bool> done{false};
    auto thread = shielded([&] {
      return core::NamedThread::spawn("qor-cli-start", [&] {
        result.emplace(start(off.get_token()));
        done.store(true, std::memory_order_release);
        done.notify_all();
      });
    });
    if (!thread) return shielded([&] { return start(off.get_token()); });
    while (!done.load(std::memory_order_acquire)) {
      if (!wait(kStartPoll)) continue;
      off.request_stop();
      // Called off, the start may still take a while (a call that cannot be cut short): sleep until it
      // returns. A second signal ends the program from its handler.
      done.wait(false, std::memory_order_acquire);
    }
    thread->join();
    return std::move(*result);
  }

  // What the first signal prints from now on (static text).
  void set_notice(std::string_view notice) const;

  // From now on a second signal leaves the recording whose file `stage` follows where it stands, and
  // prints `no_file` or `writing` for the stage it was left at, before the program ends.
  void watch_file(std::shared_ptr<record::FileStage> stage, std::string no_file, std::string writing);

  // Runs `start` with both signals held back from the calling thread, so that the threads it starts
  // never take them (a signal landing in one would cut its system calls short); one that comes
  // meanwhile is taken once `start` has returned.
  template <class F>
  auto shielded(F&& start) const {
    sigset_t both, previous;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &both, &previous);
    auto result = std::forward<F>(start)();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
  }

 private:
  core::UniqueFd read_end_;
  core::UniqueFd write_end_;
  std::shared_ptr<record::FileStage> stage_;
  std::string no_file_text_;
  std::string writing_text_;
  std::array<struct sigaction, 2> previous_{};
  std::array<bool, 2> caught_{};
};

}  // namespace qor::cli
