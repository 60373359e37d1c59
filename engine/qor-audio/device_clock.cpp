#include "qor-audio/device_clock.hpp"

#include <cmath>

#include "qor-core/clock.hpp"

namespace qor::audio::device_clock {

namespace {
constexpr double kTicks = static_cast<double>(core::clock::kTicksPerSecond);
// The fit is made again after this much more stream (100-ns units): a rate moves slowly, and a fit
// over thousands of reads on every read would cost more than the sound itself.
constexpr std::int64_t kRefitEvery = 2'500'000;
// A slope further off than this is no sound card's clock but stamps gone wrong: it is not taken.
constexpr double kLargestDrift = 0.01;
}  // namespace

void DeviceClock::add(std::uint64_t frame, std::int64_t stamp) {
  points_.push_back({frame, stamp});
  while (points_.size() > 2 && points_.front().stamp < stamp - kFitWindow) points_.pop_front();
  if (!line_ || stamp - fitted_at_ >= kRefitEvery) refit();
}

void DeviceClock::restart() {
  points_.clear();
  line_ = false;
}

void DeviceClock::refit() {
  const Point& newest = points_.back();
  const std::int64_t span = newest.stamp - points_.front().stamp;
  if (span < kLineSpan) return;
  fitted_at_ = newest.stamp;
  // Least squares of time on frame, both taken from the newest point so the sums stay small.
  const double n = static_cast<double>(points_.size());
  double sx = 0, sy = 0;
  for (const Point& p : points_) {
    sx += -static_cast<double>(newest.frame - p.frame);
    sy += static_cast<double>(p.stamp - newest.stamp);
  }
  const double mx = sx / n, my = sy / n;
  if (span >= kSlopeSpan) {
    double sxx = 0, sxy = 0;
    for (const Point& p : points_) {
      const double x = -static_cast<double>(newest.frame - p.frame) - mx;
      const double y = static_cast<double>(p.stamp - newest.stamp) - my;
      sxx += x * x;
      sxy += x * y;
    }
    if (sxx > 0 && sxy > 0) {
      // Ticks per device frame, as device frames per nominal frame.
      const double ratio = kTicks / (sxy / sxx) / static_cast<double>(nominal_rate_);
      if (std::fabs(ratio - 1.0) <= kLargestDrift) ratio_ = ratio;
    }
  }
  centre_frame_ = static_cast<double>(newest.frame) + mx;
  centre_time_ = static_cast<double>(newest.stamp) + my;
  line_ = true;
}

std::optional<double> DeviceClock::time_of(std::uint64_t frame) const {
  if (!line_) return std::nullopt;
  const double ticks_per_frame = kTicks / (static_cast<double>(nominal_rate_) * ratio_);
  return centre_time_ + (static_cast<double>(frame) - centre_frame_) * ticks_per_frame;
}

}  // namespace qor::audio::device_clock
