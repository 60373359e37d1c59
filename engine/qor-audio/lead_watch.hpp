#pragma once
// How a stream's placed reads lie against its track: how far their stamps put them past the track
// position, and how late they arrive against the track's end. Sound the server lost without a word
// shows in both: the stamps lie past the position, and the reads bring that much less sound than the
// clock allows. A step in the server's latency figures (another client changed the sink's latency)
// shows only in the stamps: the device's clock reads those, and the watch tells no loss of it.

#include <cstdint>
#include <deque>
#include <optional>

namespace qor::audio::lead_watch {

// A lead smaller than this is stamp jitter (100-ns units): a server whose graph fell behind drops a
// period or more.
inline constexpr std::int64_t kSustainedLead = 300'000;
// How long, in stamp time, every read must lie off the position before the lead counts (100-ns
// units): several timing updates' intervals, so figures that were stale for a while (a busy server
// answers late) never pass for a loss.
inline constexpr std::int64_t kSustainedFor = 4'000'000;

class LeadWatch {
 public:
  explicit LeadWatch(std::uint32_t track_rate) : track_rate_(track_rate) {}

  // Whether a read whose track end lay `lag` (100-ns units) behind the clock when it arrived came
  // about `jump` track frames later than the reads before it: none kept counts as yes.
  bool arrived_behind(std::int64_t lag, std::int64_t jump) const;
  // Notes a placed read's arrival at engine-clock `at`, the track's end then `lag` behind it.
  void arrived(std::int64_t at, std::int64_t lag);
  // Notes a placed read stamped `stamp` that arrived at `at`, `lead` track frames past the position;
  // the track frames of sound lost without a word, once every read over the window showed it.
  std::optional<std::int64_t> lost(std::int64_t stamp, std::int64_t at, std::int64_t lead);
  // The position moved `frames` nearer the stamps (silence went in, or the stamps are read at a new
  // level): the reads noted lie that much nearer it.
  void moved(std::int64_t frames);
  // The leads noted tell no more (the gap is filled).
  void forget_leads() { leads_.clear(); }
  // The least lead that counts, in track frames.
  std::int64_t least_lead() const;

 private:
  std::optional<std::int64_t> least_lag(std::int64_t from, std::int64_t to) const;

  struct Lead {
    std::int64_t stamp;
    std::int64_t at;
    std::int64_t frames;
  };
  struct Arrival {
    std::int64_t at;
    std::int64_t lag;
  };
  std::uint32_t track_rate_;
  std::deque<Lead> leads_;
  std::deque<Arrival> arrivals_;
};

}  // namespace qor::audio::lead_watch
