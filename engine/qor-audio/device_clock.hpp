#pragma once
// Where a sound device's frames fall on the engine clock, fitted from the stamps of its reads: the
// device's own rate (cards run tens of ppm off the system clock) and the line its frames follow.

#include <cstdint>
#include <deque>
#include <optional>

namespace qor::audio::device_clock {

// How much of the stream the fit looks back over (100-ns units): long enough that stamp jitter and a
// server's bursts average out to a few ppm.
inline constexpr std::int64_t kFitWindow = 300'000'000;
// How long the stamps must span before their slope is trusted over the last rate known (100-ns units).
inline constexpr std::int64_t kSlopeSpan = 50'000'000;
// How long they must span before the line is placed at all (100-ns units): a few seconds of stamps
// average their jitter down to a fraction of a millisecond.
inline constexpr std::int64_t kLineSpan = 30'000'000;

class DeviceClock {
 public:
  explicit DeviceClock(std::uint32_t nominal_rate) : nominal_rate_(nominal_rate) {}

  // A read whose stream frame `frame` was heard at engine-clock `stamp` (100-ns units).
  void add(std::uint64_t frame, std::int64_t stamp);
  // The frames and stamps before now no longer line up with those after (sound was lost, or silence
  // stood in for the stream): the line starts again, the rate known so far stays.
  void restart();

  // Device frames per nominal frame: above 1 for a device that runs fast. 1 until the stamps told.
  double ratio() const { return ratio_; }
  // When stream frame `frame` was heard by the fitted line; none until the stamps span enough.
  std::optional<double> time_of(std::uint64_t frame) const;

 private:
  struct Point {
    std::uint64_t frame;
    std::int64_t stamp;
  };
  void refit();

  std::uint32_t nominal_rate_;
  std::deque<Point> points_;
  double ratio_ = 1.0;
  // The line through the points' centre: its frame, its time and whether it is set.
  double centre_frame_ = 0.0;
  double centre_time_ = 0.0;
  bool line_ = false;
  std::int64_t fitted_at_ = 0;  // stamp of the newest point at the last fit
};

}  // namespace qor::audio::device_clock
