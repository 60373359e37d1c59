#pragma once
// Named threads with a 2 MiB stack; the OS name is cut to its 15-byte limit.

#include <functional>
#include <memory>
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
  // Lets the thread run on by itself; it frees its own resources when it ends.
  void detach();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  unsigned long handle_ = 0;
  bool started_ = false;
};

// The OS form of a thread name: at most 15 bytes, never cutting a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

}  // namespace qor::core
