#include "qor-record/shared.hpp"

#include <algorithm>
#include <cmath>

#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"

namespace qor::record {

void TrackControl::set_gain(float gain) {
  gain_.store(std::isnan(gain) ? 1.0f : std::clamp(gain, 0.0f, 2.0f), std::memory_order_relaxed);
}

void TrackControl::raise_peak(float p) {
  if (!(p > 0.0f)) return;  // nothing to raise, and a NaN never becomes the level
  float held = peak_.load(std::memory_order_relaxed);
  while (p > held && !peak_.compare_exchange_weak(held, p, std::memory_order_relaxed)) {
  }
}

void StartGate::expect_device() {
  const std::lock_guard lock(mu_);
  ++pending_;
}

void StartGate::arrive() {
  {
    const std::lock_guard lock(mu_);
    --pending_;
  }
  cv_.notify_all();
}

void StartGate::wait_devices(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // A gate released by a stop has no start left to wait for.
  cv_.wait_for(lock, limit, [&] { return pending_ <= 0 || start_.has_value(); });
}

void StartGate::open(std::int64_t start) {
  {
    const std::lock_guard lock(mu_);
    start_ = start;
  }
  cv_.notify_all();
}

void StartGate::release(std::int64_t at) {
  {
    const std::lock_guard lock(mu_);
    if (!start_) start_ = at;
  }
  cv_.notify_all();
}

std::int64_t StartGate::wait_start() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return start_.has_value(); });
  return *start_;
}

void RecorderShared::request_stop(std::optional<std::int64_t> at) {
  const std::int64_t now = core::clock::now_100ns();
  end_at(std::min(at.value_or(now), now));
  stop.store(true, std::memory_order_release);
  // A device thread still waiting for the start would hold up the join of a stop.
  start_gate.release(stop_time());
}

void RecorderShared::end_at(std::int64_t at) {
  // 0 marks "no end yet": an instant of 0 or before is the clock's first moment.
  at = std::max<std::int64_t>(at, 1);
  std::int64_t held = stopped_at_.load(std::memory_order_acquire);
  while ((held == 0 || at < held) && !stopped_at_.compare_exchange_weak(held, at, std::memory_order_acq_rel)) {
  }
}

std::int64_t RecorderShared::stop_time() const {
  const std::int64_t at = stopped_at_.load(std::memory_order_acquire);
  return at != 0 ? at : core::clock::now_100ns();
}

std::optional<std::int64_t> RecorderShared::stopped_at() const {
  const std::int64_t at = stopped_at_.load(std::memory_order_acquire);
  if (at == 0) return std::nullopt;
  return at;
}

void report_failure(RecorderShared& shared, std::string_view context, const core::EngineError& error,
                    std::string_view note) {
  const auto text = error.to_string();
  log::error("qor_record", "錄製失敗", {log::field("context", context), log::field("error", text)});
  std::lock_guard lock(shared.status_mu);
  if (!shared.status.error) {
    shared.status.error = std::string(context) + "：" + text + std::string(note);
    shared.status.state = RecordingState::Failed;
  }
  shared.request_stop();
}

}  // namespace qor::record
