/*
 * Waits for a capture source's first picture and tells whoever waits on the Signal how it went.
 * begin calls take, reports the result through the Signal and, after a success, blocks on the
 * start gate for the start time. The Signal keeps the first outcome it is given under a mutex, and
 * waiters get a copy of it. The failures built here are plain errors of kind Other, recognised
 * again by their text.
 */
#include "qor-record/first_picture.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include <fmt/format.h>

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

namespace {
constexpr std::string_view kNotOpenedStart = "畫面來源沒有在 ";
constexpr std::string_view kNotOpenedEnd = " 秒內開啟（顯示伺服器或桌面沒有回應），請確認桌面仍在運作後再試一次";
constexpr std::string_view kNotAnsweringStart = "畫面來源開啟後有 ";
constexpr std::string_view kNotAnsweringEnd = " 秒沒有回應，等不到第一個畫面（顯示伺服器或桌面沒有回應）";

// {:g} drops trailing zeros: 15000 ms reads 15 and 1500 ms reads 1.5.
std::string seconds(std::chrono::milliseconds limit) {
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

// The seconds in the middle vary, so the fixed text around them is compared; the two messages
// differ in both parts.
bool framed(const core::EngineError& error, std::string_view start, std::string_view end) {
  return error.kind() == core::ErrorKind::Other && error.detail().starts_with(start) && error.detail().ends_with(end);
}
}  // namespace

core::EngineError not_opened(std::chrono::milliseconds limit) {
  return core::EngineError::other(fmt::format("{}{}{}", kNotOpenedStart, seconds(limit), kNotOpenedEnd));
}

bool is_not_opened(const core::EngineError& error) { return framed(error, kNotOpenedStart, kNotOpenedEnd); }

core::EngineError not_answering(std::chrono::milliseconds limit) {
  return core::EngineError::other(fmt::format("{}{}{}", kNotAnsweringStart, seconds(limit), kNotAnsweringEnd));
}

bool is_not_answering(const core::EngineError& error) { return framed(error, kNotAnsweringStart, kNotAnsweringEnd); }

std::chrono::milliseconds open_limit(const core::CaptureTarget& target) {
  if (std::holds_alternative<core::PortalTarget>(target)) return std::chrono::seconds(15);
  return std::chrono::seconds(10);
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
    // Asks for at most 50 ms at a time so that the stop flag is checked in between: a limit of 120
    // ms is split into about 50, 50 and 20. A deadline already past gives 0, not a negative wait.
    auto frame = source.next_frame(std::clamp(left, std::chrono::nanoseconds{0}, std::chrono::nanoseconds(kLook)));
    if (!frame) return core::fail(frame.error());
    // No frame yet, or one without an area, is not an error: the loop looks again.
    if (*frame && (*frame)->width > 0 && (*frame)->height > 0) return std::move(**frame);
    // The first look is always taken; the limit only ends a wait that found nothing.
    if (stop.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= deadline) {
      return core::fail(no_picture());
    }
  }
}

void Signal::opened() {
  {
    const std::lock_guard lock(mu_);
    // The first opening time stands, and one that comes after the outcome is ignored.
    if (opened_ || outcome_) return;
    opened_ = Clock::now();
  }
  cv_.notify_all();
}

std::optional<Signal::Clock::time_point> Signal::wait_opened(Clock::time_point until) {
  std::unique_lock lock(mu_);
  // An outcome ends this wait too, so a source that fails before opening returns nullopt at once
  // rather than at `until`.
  cv_.wait_until(lock, until, [&] { return opened_.has_value() || outcome_.has_value(); });
  return opened_;
}

std::optional<core::Status> Signal::wait_until(Clock::time_point until) {
  std::unique_lock lock(mu_);
  // Empty means that the time ran out; an outcome reported before the call is returned at once.
  cv_.wait_until(lock, until, [&] { return outcome_.has_value(); });
  return outcome_;
}

void Signal::report(core::Status outcome) {
  {
    const std::lock_guard lock(mu_);
    // A later report can't change what a waiter was already told.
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
  // Reported before the gate: a starter that waits for this outcome before it opens the gate would
  // otherwise wait on this thread while this thread waits on the gate.
  signal.report({});
  // A start that gives up (or a stop meanwhile) releases the gate too, so this never waits for nothing.
  const std::int64_t start = shared.start_gate.wait_start();
  return Begun{std::move(*picture), start};
}

}  // namespace qor::record::first_picture
