#include "qor-record/pacer.hpp"

#include <algorithm>

#include "qor-core/log.hpp"

namespace qor::record::pacer {

namespace {
constexpr std::string_view kTarget = "qor_record::video";
}

std::uint64_t slot_interval(std::uint32_t fps_num, std::uint32_t fps_den) {
  return std::uint64_t{fps_den} * 10'000'000u / std::max<std::uint64_t>(fps_num, 1);
}

std::int64_t keyframe_spacing(std::uint32_t segment_millis, float keyframe_interval_s) {
  const std::int64_t segment = static_cast<std::int64_t>(segment_millis) * 10'000;
  const double interval = static_cast<double>(keyframe_interval_s) * 1e7;
  if (!(interval >= 1.0) || interval >= static_cast<double>(segment)) return segment;
  return static_cast<std::int64_t>(interval);
}

FramePacer::FramePacer(core::clock::Clock& clock, std::int64_t start_time, std::uint64_t interval,
                       std::int64_t keyframe_spacing)
    : clock_(&clock),
      start_time_(start_time),
      // A slot longer than the whole signed range never comes; keep the sum in range.
      interval_(std::min<std::uint64_t>(interval, INT64_MAX / 2)),
      keyframe_spacing_(keyframe_spacing) {}

std::int64_t FramePacer::recording_time() const {
  const std::int64_t now = clock_->now_100ns();
  return now > start_time_ ? now - start_time_ : 0;
}

void FramePacer::catch_up(std::int64_t t) {
  if (counters_.frames == 0) {
    slot_ = origin_.value_or(t);
    last_keyframe_ = slot_;
  }
  // Past the recording's end there is nothing to catch up with: a skip there stops at the last slot
  // that starts before the end, so the pictures still reach it.
  const bool at_end = end_ && t >= *end_ - 1;
  if (at_end) t = *end_ - 1;
  const std::int64_t behind = t - slot_;
  // The first picture is no backlog: however late the source brought it, nothing else can fill the
  // recording's first moments.
  if (behind > kMaxBehind && counters_.frames > 0) {
    const std::uint64_t skipped = static_cast<std::uint64_t>(behind) / std::max<std::uint64_t>(interval_, 1);
    counters_.dropped += skipped;
    log::warn(kTarget, "落後太多，跳過中間的畫格（系統凍結或編碼跟不上）",
              {log::field("skipped", skipped), log::field("behind_ms", behind / 10'000)});
    // The slots stay on their grid: a slot begun off it would run on past the recording's end.
    slot_ += static_cast<std::int64_t>(skipped * interval_);
  }
}

}  // namespace qor::record::pacer
