#include "qor-record/first_picture.hpp"

#include <algorithm>
#include <string>
#include <variant>

namespace qor::record::first_picture {

namespace {
// One look at the source between checks of the stop flag and the deadline.
constexpr std::chrono::milliseconds kLook{50};
}  // namespace

core::EngineError no_picture() { return core::EngineError::other(std::string(kNoPicture)); }

bool is_no_picture(const core::EngineError& error) {
  return error.kind() == core::ErrorKind::Other && error.detail() == kNoPicture;
}

core::EngineError stopped_before_start() { return core::EngineError::other(std::string(kStoppedBeforeStart)); }

bool is_stopped_before_start(const core::EngineError& error) {
  return error.kind() == core::ErrorKind::Other && error.detail() == kStoppedBeforeStart;
}

std::chrono::milliseconds wait_limit(const core::CaptureTarget& target) {
  if (std::holds_alternative<core::PortalTarget>(target)) return std::chrono::seconds(15);
  return std::chrono::seconds(1);
}

core::Result<capture::source::CapturedFrame> take(capture::source::CaptureSource& source,
                                                  std::chrono::nanoseconds limit, const std::atomic<bool>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    auto frame = source.next_frame(std::clamp(left, std::chrono::nanoseconds{0}, std::chrono::nanoseconds(kLook)));
    if (!frame) return core::fail(frame.error());
    if (*frame && (*frame)->width > 0 && (*frame)->height > 0) return std::move(**frame);
    // The first look is always taken; the limit only ends a wait that found nothing.
    if (stop.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= deadline) {
      return core::fail(no_picture());
    }
  }
}

void Signal::report(core::Status outcome) {
  {
    const std::lock_guard lock(mu_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
}

std::optional<core::Status> Signal::wait(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return outcome_.has_value(); });
  return outcome_;
}

core::Result<Begun> begin(capture::source::CaptureSource& source, Signal& signal, RecorderShared& shared,
                          std::chrono::nanoseconds limit) {
  auto picture = take(source, limit, shared.stop);
  if (!picture) {
    signal.report(core::fail(picture.error()));
    return core::fail(picture.error());
  }
  signal.report({});
  // A start that gives up (or a stop meanwhile) releases the gate too, so this never waits for nothing.
  const std::int64_t start = shared.start_gate.wait_start();
  return Begun{std::move(*picture), start};
}

}  // namespace qor::record::first_picture
