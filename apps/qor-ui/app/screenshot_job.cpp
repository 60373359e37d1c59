/*
 * Runs one screenshot at a time off the UI thread and hands its outcome back through a locked
 * queue. `start` launches the body with a sender, the body captures and saves, and its one send
 * ends up in the queue that `take` polls. At closing, `finish` waits on the same queue and, on
 * timeout, raises a flag shared with the worker.
 */
#include "qor-ui/app/screenshot_job.hpp"

#include <thread>

#include "qor-core/log.hpp"
#include "qor-core/output_target.hpp"
#include "qor-core/text.hpp"
#include "qor-shot/image_codec.hpp"
#include "qor-shot/watermark.hpp"

namespace qor::ui::screenshot_job {

namespace {

// Screenshots are the application's work: their lines keep its log target.
constexpr char kTarget[] = "Quorin::app";

}  // namespace

// ---- Screenshot channel --------------------------------------------------------------------------------

void ShotChannel::Sender::send(ShotOutcome outcome) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    // Without this check, outcomes would pile up unread for as long as a sender keeps the state
    // alive.
    if (!state_->receiver_alive) return;
    state_->queue.push_back(std::move(outcome));
  }
  state_->arrived.notify_all();
}

ShotChannel::Receiver::~Receiver() {
  // A moved-from receiver holds no state, so destroying it leaves the channel open for the one
  // that took over.
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<ShotOutcome> ShotChannel::Receiver::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->queue.empty()) return std::nullopt;
  ShotOutcome out = std::move(state_->queue.front());
  state_->queue.pop_front();
  return out;
}

bool ShotChannel::Receiver::wait_for(std::chrono::milliseconds timeout) {
  if (!state_) return false;
  std::unique_lock lock(state_->mu);
  // The condition is tested before sleeping, so an outcome queued earlier returns at once, and a
  // spurious wake goes back to waiting.
  return state_->arrived.wait_for(lock, timeout, [&] { return !state_->queue.empty(); });
}

std::pair<ShotChannel::Sender, ShotChannel::Receiver> ShotChannel::make() {
  auto state = std::make_shared<State>();
  // Both ends share ownership of one state, so a worker that outlives the receiver can still send
  // without touching freed memory.
  return {Sender(state), Receiver(state)};
}

// ---- The screenshot worker -------------------------------------------------------------------------

void screenshot_worker(ShotJob job) {
  if (job.settle.count() > 0) std::this_thread::sleep_for(job.settle);
  // Each early return in this lambda becomes the outcome, so failure and success alike reach the
  // single send below.
  auto outcome = [&]() -> ShotOutcome {
    auto image = shot::capture(job.request);
    if (!image) return ShotFailed{{}, image.error()};
    // The folder is made after the capture, so a failed capture creates none.
    if (auto made = core::output_target::make_folder(job.output_path.parent_path()); !made)
      return ShotFailed{{}, made.error()};
    if (job.request.watermark) {
      shot::blend_watermark(image->width, image->height, image->pixels, *job.request.watermark);
    }
    // The program has closed without us: nothing may be left behind in the user's folder.
    if (job.given_up && job.given_up->load()) return ShotFailed{"given up"};
    auto bytes = shot::save(*image, job.output_path, job.request.format, job.request.jpeg_quality);
    if (!bytes) return ShotFailed{{}, bytes.error()};
    return ShotSaved{job.output_path, image->width, image->height, *bytes};
  }();
  job.sender.send(std::move(outcome));
}

// ---- The worker's owner -----------------------------------------------------------------------------

ScreenshotWorker::ScreenshotWorker() : ScreenshotWorker(ShotChannel::make()) {}

ScreenshotWorker::ScreenshotWorker(std::pair<ShotChannel::Sender, ShotChannel::Receiver> ends)
    : tx_(std::move(ends.first)), rx_(std::move(ends.second)) {}

core::Result<void> ScreenshotWorker::start(ShotJob job, const Body& body) {
  // The previous worker sent its outcome before the busy time ended: it has ended or is ending.
  if (thread_.joinable()) thread_.join();
  job.sender = tx_;
  auto shared_job = std::make_shared<ShotJob>(std::move(job));
  // `job` was moved from above, and the body will empty `shared_job` too, so both values are
  // copied out before the thread starts.
  given_up_ = shared_job->given_up;
  path_ = shared_job->output_path;
  auto thread = core::NamedThread::spawn("qor-shot", [shared_job, body]() mutable { body(std::move(*shared_job)); });
  if (!thread) return core::fail(thread.error());
  thread_ = std::move(*thread);
  busy_ = true;
  return {};
}

std::optional<ShotOutcome> ScreenshotWorker::take() {
  auto outcome = rx_.try_recv();
  if (outcome) busy_ = false;
  return outcome;
}

bool ScreenshotWorker::finish(std::chrono::milliseconds limit) {
  log::info(kTarget, "關閉程式前等待截圖完成");
  if (rx_.wait_for(limit)) {
    thread_.join();
    return true;
  }
  // Stuck (a capture that does not answer): nothing is written from now on, and what was begun goes.
  if (given_up_) given_up_->store(true);
  log::warn(kTarget, "截圖逾時未完成，已放棄", {log::field("path", core::to_utf8_lossy(path_.native()))});
  // Joining here could block closing past the limit; the thread's closure owns its job, so it can
  // run on alone.
  thread_.detach();
  shot::image_codec::remove_unfinished(path_);
  return false;
}

}  // namespace qor::ui::screenshot_job
