#pragma once
// Named threads with a 2 MiB stack; the OS name is cut to its 15-byte limit. A thread left to finish
// on its own is handed to the process, which waits for it before it ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qor-core/errors.hpp"

namespace qor::core {

class NamedThread {
 public:
  static constexpr std::size_t kStackBytes = 2 * 1024 * 1024;

  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // Joins a thread that is still joinable.
  ~NamedThread();

  // Starts `body` on a new thread; a failure to create the thread is `Io`.
  static Result<NamedThread> spawn(std::string name, std::function<void()> body);

  bool joinable() const { return started_; }
  void join();
  // Joins the thread if it ends by `until`; whether it did (it stays joinable when not).
  bool join_until(std::chrono::steady_clock::time_point until);
  // Lets the thread run on by itself; it frees its own resources when it ends.
  void detach();
  // Lets the thread run on by itself, stuck in a call that cannot be called off: the process waits for
  // it before it ends (settle_lingering), so that it never wakes among the process's static destructors.
  // With `settle_by` (an end that promised to be over by then), the end of the process waits for it
  // until that instant at the most, instead of kExitSettle.
  void linger(std::optional<std::chrono::steady_clock::time_point> settle_by = std::nullopt);
  const std::string& name() const { return name_; }

  // Joins the thread if it ends by `until`, but gives it up sooner once `not_before` has come and the
  // thread has been waiting in one OutsideCall for `stuck_after`: a thread that works, however slowly a
  // busy machine lets it, is waited for; one stuck in a server that does not answer is not. Whether it
  // ended (it stays joinable when not).
  bool join_unless_stuck(std::chrono::steady_clock::time_point not_before, std::chrono::nanoseconds stuck_after,
                         std::chrono::steady_clock::time_point until);

  // Marks, while it lives, that the calling thread waits in a call to something outside the process (a
  // display server, a compositor, a device) that may never return. Nested marks count from the
  // outermost. On a thread not started by NamedThread it marks nothing.
  class OutsideCall {
   public:
    OutsideCall();
    ~OutsideCall();
    OutsideCall(const OutsideCall&) = delete;
    OutsideCall& operator=(const OutsideCall&) = delete;

   private:
    bool outermost_ = false;
  };

 private:
  std::string name_;
  unsigned long handle_ = 0;
  bool started_ = false;
  // When the thread entered the OutsideCall it is in (steady clock, ns), or 0.
  std::shared_ptr<std::atomic<std::int64_t>> outside_since_;
};

// Waits up to `limit` for the threads handed over by NamedThread::linger(); whether none is left.
bool settle_lingering(std::chrono::milliseconds limit);

// How long the end of the process waits for lingering threads. One that is still running then (a call
// into a server that never answers) does not hold the process: it ends without its static destructors,
// after its log and standard streams are flushed.
inline constexpr std::chrono::milliseconds kExitSettle{2000};

// The OS form of a thread name: at most 15 bytes, never cutting a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

}  // namespace qor::core
