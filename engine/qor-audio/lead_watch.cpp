#include "qor-audio/lead_watch.hpp"

#include <algorithm>
#include <limits>

#include "qor-core/clock.hpp"

namespace qor::audio::lead_watch {

namespace {
using core::clock::mul_div;
constexpr std::int64_t kTicks = core::clock::kTicksPerSecond;
// How long arrivals are kept to measure a loss against (100-ns units): more than the window, and a
// few of a block-rendering sink's reads.
constexpr std::int64_t kArrivalMemory = 50'000'000;
constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
}  // namespace

std::int64_t LeadWatch::least_lead() const { return mul_div(kSustainedLead, track_rate_, kTicks); }

std::optional<std::int64_t> LeadWatch::least_lag(std::int64_t from, std::int64_t to) const {
  // Least lags: a read that came late says nothing, one that came early says the clock allowed it.
  std::optional<std::int64_t> least;
  for (const auto& a : arrivals_) {
    if (a.at >= from && a.at < to) least = std::min(least.value_or(a.lag), a.lag);
  }
  return least;
}

bool LeadWatch::arrived_behind(std::int64_t lag, std::int64_t jump) const {
  const auto floor = least_lag(kFirst, kLast);
  // Halfway: a step in the figures leaves the lag where it was, lost sound raises it by the whole jump.
  return !floor || 2 * (lag - *floor) >= mul_div(jump, kTicks, track_rate_);
}

void LeadWatch::arrived(std::int64_t at, std::int64_t lag) {
  arrivals_.push_back({at, lag});
  while (arrivals_.size() > 2 && arrivals_.front().at < at - kArrivalMemory) arrivals_.pop_front();
}

std::optional<std::int64_t> LeadWatch::lost(std::int64_t stamp, std::int64_t at, std::int64_t lead) {
  leads_.push_back({stamp, at, lead});
  // The oldest read kept is the last one from before the window: the window is then covered whole.
  while (leads_.size() > 1 && leads_[1].stamp <= stamp - kSustainedFor) leads_.pop_front();
  if (leads_.front().stamp > stamp - kSustainedFor) return std::nullopt;
  const auto least = std::min_element(leads_.begin(), leads_.end(),
                                      [](const Lead& a, const Lead& b) { return a.frames < b.frames; });
  if (least->frames < least_lead()) return std::nullopt;
  // Lost sound left every read since the window began as much behind on arrival as past on its stamp.
  const std::int64_t since = leads_.size() > 1 ? leads_[1].at : at;
  const auto before = least_lag(kFirst, since);
  const auto after = least_lag(since, kLast);
  if (!before || !after || 2 * (*after - *before) < mul_div(least->frames, kTicks, track_rate_)) return std::nullopt;
  return least->frames;
}

void LeadWatch::moved(std::int64_t frames) {
  for (auto& l : leads_) l.frames -= frames;
}

}  // namespace qor::audio::lead_watch
