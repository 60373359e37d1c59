#include "qor-audio/settling.hpp"

#include <algorithm>
#include <cstdlib>

#include "qor-core/clock.hpp"

namespace qor::audio::settling {

namespace {

using core::clock::mul_div;
constexpr std::int64_t kTicks = core::clock::kTicksPerSecond;
// The estimate is taken from this many of the window's last reads.
constexpr std::size_t kEstimateReads = 9;
// Stamps of one level wander this much (100-ns units).
constexpr std::int64_t kLevelTolerance = 100'000;
// A step up smaller than this is stamp jitter, never lost sound (100-ns units): a server whose graph
// fell behind drops a period or more.
constexpr std::int64_t kLeastLoss = 300'000;
// A step up in the stamps is lost sound when the stream's sample count fell behind the clock by at
// least the step less this (100-ns units) over the pause before it.
constexpr std::int64_t kPauseSlack = 200'000;

// The second earliest: a server answers by figures it keeps once per cycle, so its stamps come late
// by up to a cycle and never early, and the earliest is the sound's own time; one stray figure early
// is outvoted.
std::int64_t second_earliest(std::vector<std::int64_t> values) {
  const auto second = values.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(values.size() - 1, 1));
  std::nth_element(values.begin(), second, values.end());
  return *second;
}

// The lower median: a stray figure either way moves it no further than its neighbour.
std::int64_t lower_median(std::vector<std::int64_t> values) {
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// A step in the reads' stamps up to the `settled` level that is sound the server lost: none unless the
// stream reported a loss there, or its own sample count fell behind the clock by as much.
std::optional<Loss> loss_while_settling(const std::vector<HeldRead>& reads, std::int64_t settled,
                                        std::uint32_t sample_rate) {
  // The last run of reads at the settled level.
  std::size_t first_settled = reads.size();
  while (first_settled > 0 && reads[first_settled - 1].offset >= settled - kLevelTolerance) --first_settled;
  if (first_settled == 0 || first_settled == reads.size()) return std::nullopt;
  // The level of the reads before it that lie clearly below it.
  std::vector<std::int64_t> below;
  for (std::size_t i = first_settled; i > 0 && below.size() < kEstimateReads; --i) {
    if (reads[i - 1].offset <= settled - kLeastLoss) below.push_back(reads[i - 1].offset);
  }
  if (below.empty()) return std::nullopt;
  const std::int64_t before = lower_median(std::move(below));
  const std::int64_t lost = settled - before;
  if (lost < kLeastLoss) return std::nullopt;
  // The last read at that level, and the pause from it to the settled level.
  std::size_t last_before = first_settled;
  while (last_before > 0 && std::llabs(reads[last_before - 1].offset - before) > kLevelTolerance) --last_before;
  if (last_before == 0) return std::nullopt;
  const HeldRead& from = reads[last_before - 1];
  const HeldRead& to = reads[first_settled];
  const std::int64_t stream =
      mul_div(static_cast<std::int64_t>(to.first_frame - from.first_frame), kTicks, static_cast<std::int64_t>(sample_rate));
  // The pile a starting stream drains first steps up too, but its sound came faster than the clock;
  // a loss the stream reported needs no pause to tell it.
  const bool reported = std::any_of(reads.begin() + static_cast<std::ptrdiff_t>(last_before),
                                    reads.begin() + static_cast<std::ptrdiff_t>(first_settled) + 1,
                                    [](const HeldRead& r) { return r.reported_loss; });
  if (!reported && to.at - from.at - stream < lost - kPauseSlack) return std::nullopt;
  return Loss{before, reads[last_before].first_frame, lost};
}

}  // namespace

Estimate estimate(const std::vector<HeldRead>& reads, std::uint32_t sample_rate, std::int64_t start_time) {
  const std::size_t used = std::min(reads.size(), kEstimateReads);
  std::vector<std::int64_t> last;
  for (std::size_t i = reads.size() - used; i < reads.size(); ++i) last.push_back(reads[i].offset);
  Estimate e{second_earliest(std::move(last)), std::nullopt};
  e.loss = loss_while_settling(reads, e.offset, sample_rate);
  if (e.loss && e.loss->offset_before + mul_div(static_cast<std::int64_t>(e.loss->first_frame_after), kTicks,
                                                static_cast<std::int64_t>(sample_rate)) <= start_time) {
    e.loss.reset();
  }
  return e;
}

}  // namespace qor::audio::settling
