#include "qor-audio/device_clock.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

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
// The line begins from the middle level of this many points.
constexpr std::size_t kFirstPoints = 5;
// A slope is taken for the rate once the points tell it this closely (its standard error, as a part of
// it): from a second and a half of steady stamps, from several seconds of ones that wander.
constexpr double kRateError = 100e-6;
// It is held to once they tell it this closely: a rate held a hundred ppm off would drift the sound a
// millisecond every ten seconds, every step of that read as the figures'.
constexpr double kKnownRateError = 10e-6;
// Nor from fewer points than this: a handful of them can lie on a line by chance.
constexpr std::size_t kKnownRatePoints = 20;
// A rate is told, though too briefly to hold yet, by this many points within `kKnownRateError`; a fit
// of the same stretch that then tells no rate at all (its error past `kRateError`) is stamps that took
// on another slope.
constexpr std::size_t kToldRatePoints = 9;
// How many times the rate's line is fitted again through the stamps below it: the lowest eighth of a
// few seconds of them are the sound's own time, past a second or two of figures that lagged.
constexpr int kEnvelopeRounds = 3;
// Nor through fewer stamps than this: the error of a line through a handful tells nothing, and the
// first seconds of a busy machine's stamps, late by up to a few milliseconds, would tell a rate hundreds
// of ppm off as closely as a steady card's.
constexpr std::size_t kEnvelopeLeast = 8;
// A step in the stamps' level, too small to tell read by read, is told by all of them together once one
// step explains this many times more of their scatter than the rest of it per stamp: no rate's jitter
// does by chance. And only with this many stamps on either side.
constexpr double kStepExplains = 50.0;
constexpr std::size_t kStepSidePoints = 5;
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
  if (points_.empty()) return begin_line(p);
  const auto want = expected(p.frame);
  const double residual = static_cast<double>(p.stamp) - *want;
  if (std::fabs(residual) <= tolerance()) {
    // Back within the jitter: the stamps off it before were wild, and never count.
    off_.clear();
    return admit(p, residual);
  }
  off_.push_back({p, residual});
  // Stamps off over more than one level stepped more than once: only those at the newest level tell
  // where the stamps went, and the others are left out.
  const auto spread = [this] {
    const auto [low, high] = std::minmax_element(off_.begin(), off_.end(),
                                                 [](const Off& a, const Off& b) { return a.residual < b.residual; });
    return high->residual - low->residual;
  };
  while (spread() > 2.0 * tolerance()) off_.erase(off_.begin());
  if (off_.size() < kStepReads || p.stamp - off_.front().point.stamp < kStepSpan) return;
  std::vector<double> residuals;
  for (const Off& o : off_) residuals.push_back(o.residual);
  std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(residuals.size() / 2),
                   residuals.end());
  // A step the reads' arrivals show as much later moved the sound (a graph that paused and went on
  // with every sample): the line moves with it. Sound never comes sooner than it was played: reads that
  // come sooner were held back by the server, and it let them go. Any other step is the figures alone,
  // another client's latency, and the sound did not move.
  const auto step = std::llround(residuals[residuals.size() / 2]);
  const double came_later = arrivals_moved(off_.front().point.came).value_or(0.0);
  std::int64_t moved = 0;
  if (step > 0 && std::fabs(came_later - static_cast<double>(step)) <=
                      std::max(kLeastArrivalMove, kArrivalsAgree * static_cast<double>(step))) {
    moved = step;
  }
  shift_ += step - moved;
  // A rate the steady stamps before it told closely is held: what they show next is the change.
  if (told_since_ == changed_at_) rate_known_ = true;
  changed_at_ = p.stamp;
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
  first_.clear();
  line_ = false;
}

void DeviceClock::begin_line(Point p) {
  // As a starting stream's stamps are judged: no one of them sets the level, the middle of several
  // does, and one far from it (a figure gone stale) is left out.
  first_.push_back(p);
  if (first_.size() < kFirstPoints) return;
  const double ticks_per_frame = kTicks / (static_cast<double>(nominal_rate_) * ratio_);
  const Point& from = first_.front();
  const auto level = [&](const Point& q) {
    return static_cast<double>(q.stamp - from.stamp) - (static_cast<double>(q.frame) - static_cast<double>(from.frame)) * ticks_per_frame;
  };
  std::vector<double> levels;
  for (const Point& q : first_) levels.push_back(level(q));
  const auto mid = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
  std::nth_element(levels.begin(), mid, levels.end());
  const double middle = *mid;
  const std::vector<Point> first = std::move(first_);
  first_.clear();
  for (const Point& q : first) {
    if (std::fabs(level(q) - middle) <= tolerance()) admit(q, level(q) - middle);
  }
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
  // From one residual to the next: figures that drift slowly move every residual alike and are no
  // jitter, or the tolerance would grow with the drift and let it into the fit as a rate.
  jitter_ += (std::fabs(residual - last_residual_) / std::numbers::sqrt2 - jitter_) / kJitterReads;
  last_residual_ = residual;
  points_.push_back(p);
  while (points_.size() > 2 && points_.front().stamp < p.stamp - kFitWindow) points_.pop_front();
  if (!line_ || p.stamp - fitted_at_ >= kRefitEvery) refit();
}

void DeviceClock::refit() {
  const Point& newest = points_.back();
  const std::int64_t span = newest.stamp - points_.front().stamp;
  if (span < kSlopeSpan) return;
  fitted_at_ = newest.stamp;
  // Least squares of time on frame, both taken from the newest point so the sums stay small.
  const double n = static_cast<double>(points_.size());
  double sx = 0, sy = 0;
  for (const Point& p : points_) {
    sx += -static_cast<double>(newest.frame - p.frame);
    sy += static_cast<double>(p.stamp - newest.stamp);
  }
  const double mx = sx / n, my = sy / n;
  // The rate is what the stamps show over a stretch in which they did not change: a figure that ramps
  // is taken as the steps it adds up to, and between those too little time passes to tell a slope.
  const auto since = std::find_if(points_.begin(), points_.end(), [&](const Point& p) { return p.stamp >= changed_at_; });
  const std::int64_t steady = since == points_.end() ? 0 : newest.stamp - since->stamp;
  if (steady >= kSlopeSpan) {
    std::vector<Point> steady_points(since, points_.end());
    const auto fit = lower_envelope(steady_points, newest);
    // To a part in a billion, far finer than any card's drift: a device the stamps put at its nominal
    // rate gets a stretch of exactly 1, which passes every frame as it came.
    const double fitted = fit ? std::round(kTicks / fit->slope / static_cast<double>(nominal_rate_) * 1e9) / 1e9 : 0.0;
    // Stamps that lay on one line, the rate told closely, and no longer do over the same stretch took on
    // another slope: another client's latency ramps the figures, and on a machine too busy to have read
    // for long before it, the rate they told until then is held rather than taken from the ramp.
    if (told_since_ == changed_at_ && fit && fit->error > kRateError) {
      rate_known_ = true;
    }
    if (fit && std::fabs(fitted - 1.0) <= kLargestDrift && fit->error <= kRateError) {
      // The rate is the fit's until it is known closely over a long enough stretch; after that it
      // moves only as fast as a crystal's does over the time the stamps held steady, so what the fit
      // still takes for rate (a step too small to tell from jitter, a tooth of a ramp) bends the pitch
      // by no more. Till then too, only a stretch at least as long as the one that told the rate
      // replaces it: on a machine too busy for the stamps to tell it closely, a figure that ramps
      // while another client joins is read as steps a second or two apart, and the slope between two
      // of them is the ramp's, never the card's. It is taken only once the steady stamps outlast
      // those before the ramp, and held only when a stretch so taken told it closely.
      const double most =
          kRateSlewPerSecond * static_cast<double>(newest.stamp - std::max(rate_at_, changed_at_)) / kTicks;
      const bool take = !rate_known_ && steady >= rate_told_over_;
      ratio_ = take ? fitted : ratio_ + std::clamp(fitted - ratio_, -most, most);
      if (take) rate_told_over_ = steady;
      rate_known_ = rate_known_ || (take && steady >= kRateSpan && steady_points.size() >= kKnownRatePoints &&
                                    fit->error <= kKnownRateError);
      if (take && fit->error <= kKnownRateError && steady_points.size() >= kToldRatePoints) told_since_ = changed_at_;
      rate_at_ = newest.stamp;
    }
  }
  if (span < kLineSpan) return;
  centre_frame_ = static_cast<double>(newest.frame) + mx;
  centre_time_ = static_cast<double>(newest.stamp) + my;
  line_ = true;
}

namespace {

// A line through stamps on frames, with or without one level step in the stamps from frame `from` on.
struct Fitted {
  double slope;
  double at;
  double step;
  double error;  // the slope's standard error, as a part of it
};

// Least squares of `xy` on a line, plus a step of the level from `from` on when given: none if the
// stamps tell no rising slope.
std::optional<Fitted> fit_line(const std::vector<std::pair<double, double>>& xy, std::optional<double> from) {
  const std::size_t params = from ? 3 : 2;
  if (xy.size() < params + 1) return std::nullopt;
  const double n = static_cast<double>(xy.size());
  double mx = 0, my = 0;
  for (const auto& [x, y] : xy) mx += x, my += y;
  mx /= n, my /= n;
  // Normal equations in the centred slope and step: [sxx sxh; sxh shh] [b c] = [sxy shy].
  double sxx = 0, sxy = 0, sxh = 0, shh = 0, shy = 0, mh = 0;
  if (from) {
    for (const auto& [x, y] : xy) mh += x >= *from ? 1.0 : 0.0;
    mh /= n;
  }
  for (const auto& [x, y] : xy) {
    const double dx = x - mx, dy = y - my, dh = from && x >= *from ? 1.0 - mh : -mh;
    sxx += dx * dx, sxy += dx * dy;
    if (from) sxh += dx * dh, shh += dh * dh, shy += dh * dy;
  }
  double slope = 0, step = 0, slope_variance_part = 0;
  if (from) {
    const double det = sxx * shh - sxh * sxh;
    if (!(det > 0) || shh <= 0) return std::nullopt;
    slope = (sxy * shh - sxh * shy) / det;
    step = (sxx * shy - sxh * sxy) / det;
    slope_variance_part = shh / det;
  } else {
    if (sxx <= 0) return std::nullopt;
    slope = sxy / sxx;
    slope_variance_part = 1.0 / sxx;
  }
  if (slope <= 0) return std::nullopt;
  const double at = my - slope * mx - step * mh;
  double scatter = 0;
  for (const auto& [x, y] : xy) {
    const double r = y - at - slope * x - (from && x >= *from ? step : 0.0);
    scatter += r * r;
  }
  const double variance = scatter / (n - static_cast<double>(params));
  return Fitted{slope, at, step, std::sqrt(variance * slope_variance_part) / slope};
}

// Where the stamps stepped to another level and stayed there, if one step explains them far better
// than none: the frame the new level starts from. Every place between two stamps is tried, each from
// the sums of the stamps after it.
std::optional<double> level_step(const std::vector<std::pair<double, double>>& xy) {
  if (xy.size() < 2 * kStepSidePoints) return std::nullopt;
  const double n = static_cast<double>(xy.size());
  double mx = 0, my = 0;
  for (const auto& [x, y] : xy) mx += x, my += y;
  mx /= n, my /= n;
  double sxx = 0, sxy = 0, syy = 0;
  for (const auto& [x, y] : xy) sxx += (x - mx) * (x - mx), sxy += (x - mx) * (y - my), syy += (y - my) * (y - my);
  if (sxx <= 0) return std::nullopt;
  const double line_scatter = syy - sxy * sxy / sxx;
  std::optional<double> best_from;
  double best = line_scatter;
  // The sums over the stamps from the candidate on, centred: with the step's own centred column h,
  // sum(dx h) is the later stamps' sum of dx, sum(h h) = later - later^2 / n and sum(h dy) their sum of dy.
  double later_dx = 0, later_dy = 0;
  for (std::size_t k = xy.size(); k-- > kStepSidePoints;) {
    later_dx += xy[k].first - mx, later_dy += xy[k].second - my;
    const double later = static_cast<double>(xy.size() - k);
    if (xy.size() - k < kStepSidePoints) continue;
    const double shh = later - later * later / n;
    const double det = sxx * shh - later_dx * later_dx;
    if (!(det > 0)) continue;
    const double slope = (sxy * shh - later_dx * later_dy) / det;
    const double step = (sxx * later_dy - later_dx * sxy) / det;
    const double scatter = syy - slope * sxy - step * later_dy;
    if (scatter < best) best = scatter, best_from = xy[k].first;
  }
  if (!best_from) return std::nullopt;
  // As an F statistic: what the step explains against what is left per stamp.
  const double left = best / (n - 3.0);
  if (!(left > 0) || (line_scatter - best) / left < kStepExplains) return std::nullopt;
  return best_from;
}

}  // namespace

std::optional<DeviceClock::Slope> DeviceClock::lower_envelope(const std::vector<Point>& points, const Point& newest) {
  // Stamps on frames, both taken from the newest point so the sums stay small.
  std::vector<std::pair<double, double>> xy;
  for (const Point& p : points) {
    xy.emplace_back(-static_cast<double>(newest.frame - p.frame), static_cast<double>(p.stamp - newest.stamp));
  }
  // A busy machine's server answers later from some moment on, and stays later: a step too small to
  // tell from the jitter read by read, which a line through both levels would take for a rate. Told by
  // the stamps together, it is fitted as the step it is, and the rate is the slope on either side.
  const auto from = level_step(xy);
  auto line = fit_line(xy, from);
  // A stamp comes late, never early: a server's figures that lag for a second or two on a busy machine
  // lie above the sound's line, never below it. The line is fitted again through the lower half of the
  // stamps about it, and again, so such a stretch tilts no rate.
  for (int round = 0; round < kEnvelopeRounds && line; ++round) {
    std::vector<double> residuals;
    for (const auto& [x, y] : xy) {
      residuals.push_back(y - line->at - line->slope * x - (from && x >= *from ? line->step : 0.0));
    }
    auto middle = residuals;
    const auto mid = middle.begin() + static_cast<std::ptrdiff_t>(middle.size() / 2);
    std::nth_element(middle.begin(), mid, middle.end());
    std::vector<std::pair<double, double>> lower;
    std::size_t later = 0;
    for (std::size_t i = 0; i < xy.size(); ++i) {
      if (residuals[i] <= *mid) lower.push_back(xy[i]), later += from && xy[i].first >= *from ? 1 : 0;
    }
    if (lower.size() < kEnvelopeLeast) break;
    // Both levels keep points of their own, or the step is no longer told apart from the level.
    if (from && (later == 0 || later == lower.size())) break;
    const auto refitted = fit_line(lower, from);
    if (!refitted) break;
    xy = std::move(lower);
    line = refitted;
  }
  if (!line) return std::nullopt;
  return Slope{line->slope, line->at, line->error};
}

std::optional<double> DeviceClock::time_of(std::uint64_t frame) const {
  if (!line_) return std::nullopt;
  const double ticks_per_frame = kTicks / (static_cast<double>(nominal_rate_) * ratio_);
  return centre_time_ + (static_cast<double>(frame) - centre_frame_) * ticks_per_frame;
}

}  // namespace qor::audio::device_clock
