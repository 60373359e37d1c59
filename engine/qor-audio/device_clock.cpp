#include "qor-audio/device_clock.hpp"

#include <algorithm>
#include <cmath>

#include "qor-core/clock.hpp"

namespace qor::audio::device_clock {

namespace {
constexpr double kTicks = static_cast<double>(core::clock::kTicksPerSecond);
// The fit is made again after this much more stream (100-ns units): a rate moves slowly, and a fit
// over thousands of reads on every read would cost more than the sound itself.
constexpr std::int64_t kRefitEvery = 2'500'000;
// Of the reads in each stretch of this much stamp time only the earliest is taken (100-ns units):
// several of a server's cycles, and a fraction of the time a step takes to tell.
constexpr std::int64_t kEarliestOf = 1'000'000;
// A stamp this close to where it was expected is jitter, however quiet the stamps were (100-ns units):
// any step larger is a step, and never enters the fit as a rate.
constexpr double kLeastTolerance = 15'000;
// A stamp this many times the mean jitter off is not jitter.
constexpr double kTolerances = 4.0;
// Stamps off the jitter are a step in the figures once this many in a row, over this much stamp time,
// agree: a server's figures wander off for a read or two, a changed latency stays.
constexpr std::size_t kStepReads = 8;
constexpr std::int64_t kStepSpan = 5'000'000;
// The reads' arrivals before a step are read over this long before the first read off the line came
// (100-ns units).
constexpr std::int64_t kArrivalsBefore = 10'000'000;
// The reads' arrivals agree with a step when they moved as far, within this (100-ns units) or this
// part of the step, whichever is more. On a server that renders in fragments the least delayed read of
// a second wanders by a fraction of a millisecond; and the reads come sooner or later as another
// client's latency changes the fragments, by other amounts than the figures step.
constexpr double kLeastArrivalMove = 10'000;
constexpr double kArrivalsAgree = 0.25;
// The jitter's mean is taken over about this many admitted stamps.
constexpr double kJitterReads = 64.0;
// Before the line is placed, a stamp is measured against the median level of this many recent ones.
constexpr std::size_t kLevelPoints = 15;
// A track off its device's fitted clock is brought back over about this many seconds.
constexpr double kCatchUpSeconds = 2.0;
}  // namespace

double stretch(double ratio, double ahead_seconds) {
  const double correction = std::clamp(ahead_seconds / kCatchUpSeconds, -kLargestCorrection, kLargestCorrection);
  return std::clamp(ratio * (1.0 + correction), 1.0 - kLargestStretch, 1.0 + kLargestStretch);
}

void DeviceClock::add(std::uint64_t frame, std::int64_t stamp, std::int64_t came) {
  came_.push_back({frame, came});
  const std::int64_t keep_from = (off_.empty() ? came : off_.front().point.came) - kArrivalsBefore;
  while (came_.size() > 1 && came_.front().at < keep_from) came_.pop_front();
  if (earliest_ && stamp - earliest_->first.stamp >= kEarliestOf) {
    take(earliest_->point);
    earliest_.reset();
  }
  if (!earliest_) {
    earliest_ = Earliest{{frame, stamp, came}, 0.0, {frame, stamp, came}};
    return;
  }
  // Against the stretch's first read: frame counts of hours stay exact in the difference.
  const double ticks_per_frame = kTicks / (static_cast<double>(nominal_rate_) * ratio_);
  const double residual = static_cast<double>(stamp - earliest_->first.stamp) -
                          (static_cast<double>(frame) - static_cast<double>(earliest_->first.frame)) * ticks_per_frame;
  if (residual < earliest_->residual) earliest_->point = {frame, stamp, came}, earliest_->residual = residual;
}

void DeviceClock::take(Point read) {
  const Point p{read.frame, read.stamp - shift_, read.came};
  const auto want = expected(p.frame);
  if (!want) return admit(p, jitter_);
  const double residual = static_cast<double>(p.stamp) - *want;
  if (std::fabs(residual) <= tolerance()) {
    // Back within the jitter: the stamps off it before were wild, and never count.
    off_.clear();
    return admit(p, residual);
  }
  off_.push_back({p, residual});
  if (off_.size() < kStepReads || p.stamp - off_.front().point.stamp < kStepSpan) return;
  std::vector<double> residuals;
  for (const Off& o : off_) residuals.push_back(o.residual);
  const auto [low, high] = std::minmax_element(residuals.begin(), residuals.end());
  const double spread = *high - *low;
  std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(residuals.size() / 2),
                   residuals.end());
  // Stamps that stayed off together stepped; ones that scatter say the jitter grew. A step the reads'
  // arrivals show as well moved the sound (a graph that paused, or caught up): the line moves with it.
  // Otherwise it is the figures alone, another client's latency, and the sound did not move.
  const auto step = spread <= 2.0 * tolerance() ? std::llround(residuals[residuals.size() / 2]) : 0;
  const double came_later = arrivals_moved(off_.front().point.came).value_or(0.0);
  std::int64_t moved = 0;
  if (step != 0 && std::fabs(came_later - static_cast<double>(step)) <=
                       std::max(kLeastArrivalMove, kArrivalsAgree * std::fabs(static_cast<double>(step)))) {
    moved = step;
  }
  shift_ += step - moved;
  for (Point& p : points_) p.stamp += moved;
  centre_time_ += static_cast<double>(moved);
  const std::vector<Off> off = std::move(off_);
  off_.clear();
  for (const Off& o : off) {
    admit({o.point.frame, o.point.stamp - (step - moved), o.point.came}, o.residual - static_cast<double>(step));
  }
}

std::optional<double> DeviceClock::arrivals_moved(std::int64_t since) const {
  if (came_.empty()) return std::nullopt;
  // Against the device's rate, from the oldest read kept: frame counts of hours stay exact.
  const double ticks_per_frame = kTicks / (static_cast<double>(nominal_rate_) * ratio_);
  const Came& oldest = came_.front();
  std::optional<double> before, after;
  for (const Came& c : came_) {
    if (c.at < since - kArrivalsBefore) continue;
    const double lead = static_cast<double>(c.at - oldest.at) -
                        (static_cast<double>(c.frame) - static_cast<double>(oldest.frame)) * ticks_per_frame;
    auto& side = c.at < since ? before : after;
    side = side ? std::min(*side, lead) : lead;
  }
  if (!before || !after) return std::nullopt;
  return *after - *before;
}

void DeviceClock::restart() {
  earliest_.reset();
  came_.clear();
  points_.clear();
  off_.clear();
  shift_ = 0;
  line_ = false;
}

std::optional<double> DeviceClock::expected(std::uint64_t frame) const {
  if (line_) return time_of(frame);
  if (points_.empty()) return std::nullopt;
  const double ticks_per_frame = kTicks / (static_cast<double>(nominal_rate_) * ratio_);
  const Point& newest = points_.back();
  std::vector<double> levels;
  for (auto it = points_.rbegin(); it != points_.rend() && levels.size() < kLevelPoints; ++it) {
    levels.push_back(static_cast<double>(it->stamp - newest.stamp) +
                     static_cast<double>(newest.frame - it->frame) * ticks_per_frame);
  }
  const auto mid = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
  std::nth_element(levels.begin(), mid, levels.end());
  return static_cast<double>(newest.stamp) + *mid +
         (static_cast<double>(frame) - static_cast<double>(newest.frame)) * ticks_per_frame;
}

double DeviceClock::tolerance() const { return std::max(kLeastTolerance, kTolerances * jitter_); }

void DeviceClock::admit(Point p, double residual) {
  jitter_ += (std::fabs(residual) - jitter_) / kJitterReads;
  points_.push_back(p);
  while (points_.size() > 2 && points_.front().stamp < p.stamp - kFitWindow) points_.pop_front();
  if (!line_ || p.stamp - fitted_at_ >= kRefitEvery) refit();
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
    // Ticks per device frame, as device frames per nominal frame.
    const double fitted = sxx > 0 && sxy > 0 ? kTicks / (sxy / sxx) / static_cast<double>(nominal_rate_) : 0.0;
    if (std::fabs(fitted - 1.0) <= kLargestDrift) {
      // The rate is the fit's until the fit spans long enough to tell it; after that it moves as a
      // crystal's does, so what the fit still takes for rate (a step too small to tell from jitter)
      // bends the pitch by no more.
      const double most = kRateSlewPerSecond * static_cast<double>(newest.stamp - rate_at_) / kTicks;
      ratio_ = rate_known_ ? ratio_ + std::clamp(fitted - ratio_, -most, most) : fitted;
      rate_known_ = rate_known_ || span >= kRateSpan;
      rate_at_ = newest.stamp;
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
