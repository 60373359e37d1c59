#pragma once
// One piece of slow work (a dialog, a device scan) on an owned worker thread, so the UI thread never
// waits for it: the result is taken on a later frame, and the worker is joined, never left behind.

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qor-core/errors.hpp"
#include "qor-core/thread.hpp"

namespace qor::ui::worker_job {

// Used from one thread (the UI thread); `work` and `done` run on the worker.
template <class T>
class WorkerJob {
 public:
  WorkerJob() = default;
  WorkerJob(const WorkerJob&) = delete;
  WorkerJob& operator=(const WorkerJob&) = delete;
  ~WorkerJob() { wait(); }

  // Runs `work` on a new thread named `name`, then `done` there (a repaint request). Fails while an
  // earlier result has not been taken, or when no thread could be made.
  core::Result<void> start(std::string name, std::function<T()> work, std::function<void()> done) {
    if (busy_) return core::fail(core::EngineError::io_errno(EBUSY));
    if (thread_.joinable()) thread_.join();
    auto shared = std::make_shared<Shared>();
    auto thread = core::NamedThread::spawn(std::move(name), [shared, work = std::move(work), done = std::move(done)] {
      T result = work();
      {
        std::lock_guard lock(shared->mu);
        shared->result = std::move(result);
      }
      if (done) done();
    });
    if (!thread) return core::fail(thread.error());
    shared_ = std::move(shared);
    thread_ = std::move(*thread);
    busy_ = true;
    return {};
  }

  // From `start` until the result has been taken.
  bool busy() const { return busy_; }

  // The result once the work has ended; the job is free again then.
  std::optional<T> take() {
    if (!busy_ || !shared_) return std::nullopt;
    std::optional<T> result;
    {
      std::lock_guard lock(shared_->mu);
      result = std::exchange(shared_->result, std::nullopt);
    }
    if (!result) return std::nullopt;
    thread_.join();
    busy_ = false;
    return result;
  }

  // Waits for the work under way and gives its result; none when no work was under way (closing).
  std::optional<T> finish() {
    if (!busy_) return std::nullopt;
    if (thread_.joinable()) thread_.join();
    return take();
  }

  // Waits for the work under way and drops its result; true when there was one.
  bool wait() {
    const bool was_busy = busy_;
    if (thread_.joinable()) thread_.join();
    busy_ = false;
    shared_.reset();
    return was_busy;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::optional<T> result;
  };
  std::shared_ptr<Shared> shared_;
  core::NamedThread thread_;
  bool busy_ = false;
};

}  // namespace qor::ui::worker_job
