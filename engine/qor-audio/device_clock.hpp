#pragma once
// Where a sound device's frames fall on the engine clock, fitted from the stamps of its reads: the
// device's own rate (cards run tens of ppm off the system clock) and the line its frames follow.
//
// The stamps come from the server's latency figures, and those change for reasons that are no part of
// the device's clock: another client asks the sink for a shorter latency, the graph changes its
// quantum, a figure comes back stale after a suspend. The sound goes on as it was. So a stamp far off
// the recent jitter never enters the fit; stamps that stay off, in agreement, are a step in the figures:
// the fit takes them rebased onto the level it had, and the line stays where the sound is. This clock
// is the one reading of that level: the track places sound by it as the fit does, and lost sound, which
// starts the line again, leaves it as it was. Unless the reads came as much later too: a graph that
// paused and went on with every sample moved the sound itself, and the line moves with it. Sound never
// moves sooner: on a record stream reads that come sooner were held back by the server, which let them
// go. The rate is learned in the first seconds from stamps that held steady, and then moves only as
// fast as a crystal's does; a figure that ramps is taken as the steps it adds up to, and moves the
// sound by no more than `kSlowChangeBound`. A busy machine's server that answers a little later from
// some moment on, by less than the jitter read by read, is told by all the stamps together, and the
// rate is fitted on either side of that step, never through it.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace qor::audio::device_clock {

// How much of the stream the fit looks back over (100-ns units): long enough that stamp jitter and a
// server's bursts average out to a few ppm.
inline constexpr std::int64_t kFitWindow = 300'000'000;
// How long the stamps must span before their slope is trusted over the last rate known (100-ns units).
// Of each tenth of a second only the earliest stamp is taken, which lies within a fraction of a
// millisecond of the sound's time even on a busy machine: a second and a half tells a rate to tens of
// ppm, and a card a thousand ppm off is followed from then on rather than paid back later. Stamps that
// wander more are taken only once they tell it as well.
inline constexpr std::int64_t kSlopeSpan = 15'000'000;
// How long they must span, telling it closely, before the rate they tell is held to, and from then on
// moves only as a crystal's does (100-ns units): the lowest of a few seconds of steady stamps tell it to
// a few ppm, and held before another client's latency changes the figures, the rate is never taken from
// them. A slope the stamps take on after that is the figures ramping (another client letting the server
// hold back less), never the card, and is read as the steps it adds up to.
inline constexpr std::int64_t kRateSpan = 30'000'000;
// How long they must span before the line is placed at all (100-ns units): a few seconds of stamps
// average their jitter down to a fraction of a millisecond. Till then the track keeps the place its
// first sound had, at the rate learned.
inline constexpr std::int64_t kLineSpan = 30'000'000;
// No card's clock runs further off the system clock than this (0.2 %; real ones stay within 0.01 %): a
// slope beyond it is stamps gone wrong, and is not taken.
inline constexpr double kLargestDrift = 0.002;
// Once held to, the rate moves towards the fit by at most this much per second of stamps: 30 ppm a
// minute, faster than temperature moves a crystal, slower than any step in the figures could bend it.
inline constexpr double kRateSlewPerSecond = 0.5e-6;
// The most the stretch departs from the device's rate to bring a track back to the fitted clock: 0.06 %,
// about a hundredth of a semitone. A graph that skipped a cycle moves the sound some milliseconds, and the
// track takes that up at this pace while the rate it learned may itself lie a hundred ppm off: the two
// together stay well within two cents, far below a bend an ear hears in a held tone.
inline constexpr double kLargestCorrection = 0.0006;
// The stretch as a whole, the device's rate and the correction together, stays this close to 1.
inline constexpr double kLargestStretch = kLargestDrift + kLargestCorrection;

// The most a change in the figures moves the sound, however slowly it comes (100-ns units): stamps that
// drift off the line by more than the tolerance (a millisecond and a half on stamps that jitter less)
// are taken as a step, and the rate is only what steady stamps show; what stays of the drift is under
// the tolerance, and the line, fitted through the points about it, lies within twice that.
inline constexpr std::int64_t kSlowChangeBound = 30'000;

// The stretch (device frames per track frame at the nominal rate) for a device running at `ratio` when
// the track lies `ahead_seconds` ahead of the fitted clock: taken back over a few seconds, too slowly
// for the pitch to move audibly.
double stretch(double ratio, double ahead_seconds);

class DeviceClock {
 public:
  explicit DeviceClock(std::uint32_t nominal_rate) : nominal_rate_(nominal_rate) {}

  // A read whose stream frame `frame` was heard at engine-clock `stamp` and had come by `came` (the
  // read's arrival less its own length; 100-ns units).
  void add(std::uint64_t frame, std::int64_t stamp, std::int64_t came);
  // The frames and stamps before now no longer line up with those after (sound was lost, or silence
  // stood in for the stream): the line starts again, the rate and the stamps' level known so far stay.
  void restart();

  // Device frames per nominal frame: above 1 for a device that runs fast. 1 until the stamps told.
  double ratio() const { return ratio_; }
  // What the stamps have stepped by while the sound went on as it was (100-ns units): a stamp less it
  // says when its sound was heard. The one reading of the stamps' level, for placing sound as for the fit.
  std::int64_t shift() const { return shift_; }
  // When stream frame `frame` was heard by the fitted line; none until the stamps span enough.
  std::optional<double> time_of(std::uint64_t frame) const;

 private:
  struct Point {
    std::uint64_t frame;
    std::int64_t stamp;  // rebased onto the level the line has
    std::int64_t came;   // by when the frame had come, by the read's arrival
  };
  // The stamp the line, or before it the recent points, expect for `frame`; none without points.
  std::optional<double> expected(std::uint64_t frame) const;
  // How far off the expected stamp one may lie and still be jitter (100-ns units).
  double tolerance() const;
  // Takes a read's point into the fit, the step watch or the wild ones.
  void take(Point p);
  // How far the reads that came from `since` on came later than those just before, against the
  // stream's count (100-ns units); none without reads on both sides.
  std::optional<double> arrivals_moved(std::int64_t since) const;
  // Takes the first points of a line once several tell its level.
  void begin_line(Point p);
  void admit(Point p, double residual);
  void refit();
  // A line through stamps on frames, taken from `newest`: ticks per device frame, the stamp at that
  // frame, and the slope's standard error as a part of it.
  struct Slope {
    double slope;
    double at;
    double error;
  };
  // The line along the lowest of `points`, which a stamp that came late lies above; none if they
  // tell no slope.
  static std::optional<Slope> lower_envelope(const std::vector<Point>& points, const Point& newest);

  std::uint32_t nominal_rate_;
  // The reads of the current stretch of stamp time: only the one stamped earliest against the rate
  // is taken. A server answers when asked, by figures it keeps once per cycle, so a stamp comes late
  // by up to a cycle and never early; the earliest of a few is the sound's own time within a fraction
  // of a millisecond, where their mean wanders with how the requests fell.
  struct Earliest {
    Point point;
    double residual;  // how far its stamp lies past the first read's by the rate (100-ns units)
    Point first;      // the stretch's first read
  };
  std::optional<Earliest> earliest_;
  std::deque<Point> points_;
  // Stamps off the jitter, newest last, with how far off each was: a step once they agree for long
  // enough, wild stamps if the next one is back.
  struct Off {
    Point point;
    double residual;
  };
  std::vector<Off> off_;
  // The first points of a line, while they are too few to tell its level.
  std::vector<Point> first_;
  // The recent reads, oldest first, as frame and when it had come: of a stretch of them, the read
  // least delayed on its way tells when the stream's sound came.
  struct Came {
    std::uint64_t frame;
    std::int64_t at;
  };
  std::deque<Came> came_;
  // What the stamps have stepped by, the sound going on as it was; points are kept less it. Lost sound
  // leaves the figures where they were, so it outlives a restart.
  std::int64_t shift_ = 0;
  // Mean distance of the admitted stamps from where they were expected, as it changes from one to the
  // next (100-ns units).
  double jitter_ = 10'000.0;
  double last_residual_ = 0.0;
  double ratio_ = 1.0;
  bool rate_known_ = false;
  // The start of the steady stretch that told the rate closely, though too briefly to hold it; -1
  // before one did.
  std::int64_t told_since_ = -1;
  std::int64_t rate_at_ = 0;  // newest stamp when the rate last moved
  // How long the steady stretch was whose fit gave the rate (100-ns units): a shorter one tells it less
  // well, and moves it only as a crystal's does.
  std::int64_t rate_told_over_ = 0;
  // The line through the points' centre: its frame, its time and whether it is set.
  double centre_frame_ = 0.0;
  double centre_time_ = 0.0;
  bool line_ = false;
  std::int64_t fitted_at_ = 0;  // stamp of the newest point at the last fit
  std::int64_t changed_at_ = 0;  // stamp of the newest point when the stamps last stepped
};

}  // namespace qor::audio::device_clock
