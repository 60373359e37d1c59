#pragma once
// Named threads with a 2 MiB stack; the OS name is cut to its 15-byte limit. A thread left to finish
// on its own is handed to the process, which waits for it before it ends.

#include <chrono>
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

 private:
  std::string name_;
  unsigned long handle_ = 0;
  bool started_ = false;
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
