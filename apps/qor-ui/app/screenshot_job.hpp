#pragma once
// Screenshots on a worker thread: the worker body (capture, folder, watermark, save), the channel that
// brings its outcome back to the UI thread, and the owner that runs one worker at a time and waits for
// it when the program closes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "qor-core/errors.hpp"
#include "qor-core/thread.hpp"
#include "qor-shot/shot.hpp"

namespace qor::ui::screenshot_job {

using shot::ShotRequest;
using shot::ShotTarget;

struct ShotSaved {
  std::filesystem::path path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;  // 0 when the size could not be read back
};
struct ShotFailed {
  std::string text;  // the display text of a failure that is no engine error
  // The engine's error, worded in the program's language when it is shown.
  std::optional<core::EngineError> error = std::nullopt;
};
using ShotOutcome = std::variant<ShotSaved, ShotFailed>;

// An unbounded many-senders, one-receiver queue of screenshot outcomes.
class ShotChannel {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable arrived;
    std::deque<ShotOutcome> queue;
    bool receiver_alive = true;
  };
  class Sender {
   public:
    // Connected to nothing: every send is dropped.
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // Dropped silently once the receiver is gone.
    void send(ShotOutcome outcome) const;

   private:
    std::shared_ptr<State> state_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    // The oldest waiting outcome, without waiting.
    std::optional<ShotOutcome> try_recv();
    // Waits up to `timeout` until an outcome is waiting (it stays queued); true when one is.
    bool wait_for(std::chrono::milliseconds timeout);

   private:
    std::shared_ptr<State> state_;
  };
  static std::pair<Sender, Receiver> make();
};

// Everything one screenshot worker needs, moved into it.
struct ShotJob {
  ShotChannel::Sender sender;
  std::filesystem::path output_path;
  ShotRequest request;
  std::chrono::milliseconds settle{0};  // waited before the capture, for windows to repaint
  // Raised when the program could wait no longer: the worker then writes nothing.
  std::shared_ptr<std::atomic<bool>> given_up = std::make_shared<std::atomic<bool>>(false);
};

// How often the update looks for a running screenshot worker's result.
inline constexpr std::chrono::milliseconds kShotPoll{100};
// How long a screenshot waits after the outline was taken off the screen.
inline constexpr std::chrono::milliseconds kOutlineSettle{100};
// How long the program, closing, waits for a screenshot under way.
inline constexpr std::chrono::milliseconds kShotExitWait{5000};

// The worker body: capture, output folder, watermark, save; sends exactly one outcome.
void screenshot_worker(ShotJob job);

// One screenshot worker at a time and the channel of its outcomes. UI thread only.
class ScreenshotWorker {
 public:
  using Body = std::function<void(ShotJob)>;

  ScreenshotWorker();

  // From a successful `start` until an outcome is taken.
  bool busy() const { return busy_; }
  // Runs `body` on `job` (its sender is this worker's channel) on a new thread. Fails, and stays idle,
  // when no thread can be made.
  core::Result<void> start(ShotJob job, const Body& body = screenshot_worker);
  // The oldest waiting outcome, without waiting; taking one ends the busy time.
  std::optional<ShotOutcome> take();
  // Closing, while busy: waits up to `limit` for the outcome (true, still to be taken). Past it the
  // worker writes nothing more, runs on alone, and the file it began is removed (false).
  bool finish(std::chrono::milliseconds limit);
  // Outcomes sent here are taken like the worker's own.
  const ShotChannel::Sender& sender() const { return tx_; }

 private:
  explicit ScreenshotWorker(std::pair<ShotChannel::Sender, ShotChannel::Receiver> ends);

  ShotChannel::Sender tx_;
  ShotChannel::Receiver rx_;
  core::NamedThread thread_;                    // the running or last worker
  std::shared_ptr<std::atomic<bool>> given_up_;  // the running worker's give-up flag
  std::filesystem::path path_;                   // the running worker's output
  bool busy_ = false;
};

}  // namespace qor::ui::screenshot_job
