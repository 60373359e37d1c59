// A track follows its device's clock and nothing else. The server's figures step when another client
// changes the sink's latency or the graph's quantum, and a figure can come back stale after a suspend;
// the sound itself goes on as it was. Driven through the real track, a minute of sound at a time: the
// stretch stays within the device's own rate and the correction's bound, and the sound stays where the
// wall clock put it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "qor-audio/device_clock.hpp"
#include "qor-audio/track.hpp"
#include "qor-audio/track_test_rig.hpp"

namespace qor::audio::track {
namespace {

using namespace test_rig;

using Shape = std::function<std::int64_t(std::int64_t)>;
const Shape kNone = [](std::int64_t) { return std::int64_t{0}; };
// `size` from `at` on (100-ns units).
Shape step_at(std::int64_t at, std::int64_t size) {
  return [=](std::int64_t t) { return t >= at ? size : std::int64_t{0}; };
}
// From 0 to `size` over `over` from `at`, then `size` on.
Shape ramp_at(std::int64_t at, std::int64_t over, std::int64_t size) {
  return [=](std::int64_t t) {
    return t < at ? std::int64_t{0} : t >= at + over ? size : static_cast<std::int64_t>(double(size) * double(t - at) / double(over));
  };
}

// What a device does over a take, and what the track must make of it. Times are 100-ns units of
// stream time, from the start.
struct Script {
  std::string what;
  double ppm = 0;                    // the device's clock off the system clock
  std::int64_t length = 700'000'000;
  Shape figures = kNone;             // how far the stamps lie off when the sound was heard, by that time
  Shape sooner = kNone;              // how much sooner the reads come than the sound was heard, by wall time
  std::optional<std::int64_t> wild_at = std::nullopt;  // the first read heard from then on is stamped `wild` off, once
  std::int64_t wild = 0;
  std::int64_t late = 0;             // each stamp a further 0..late later: a busy machine's server answering
  std::int64_t pause_at = 0, pause = 0;  // the device stops this long, then goes on with every sample
  std::int64_t loss_at = 0, loss = 0;    // the device loses this much sound, and the stream says so
  // What the track must keep to.
  double place_ms = 3.0;             // the sound this close to its wall-clock place
  std::int64_t place_from = 0;       // from then on (wall time)
  bool place_at_end_only = false;
  double stretch_slack = 20e-6;      // beyond the correction's bound, off the device's rate
  std::int64_t stretch_from = 50'000'000;
  std::optional<double> rate_after = std::nullopt;  // the stretch over the last 40 s this close to the device's rate
};

// The stretch never departs further than this from the device's rate: a tone's pitch by a sixtieth of a
// semitone, unheard. Before the rate is told, a card a thousand ppm off is recorded at the nominal rate.
constexpr double kMostStretchOff = 0.001;

struct Followed {
  double worst_stretch_off = 0;  // |stretch / device rate - 1| over quarter seconds
  double worst_place_ms = 0;     // how far the track's end lay from where the wall clock puts it
  double final_place_ms = 0;     // the same at the end
  double rate_after_off = 0;     // the stretch over the last 40 s off the device's rate
  std::uint64_t silence = 0;
};

// A device read every 10 ms, each read 10 ms after its sound, with half a millisecond of stamp jitter
// either way, doing what the script says.
Followed follow(const Script& c) {
  constexpr std::int64_t kRead = 100'000;
  constexpr std::int64_t kWindow = 2'500'000;
  constexpr std::int64_t kRateOver = 400'000'000;
  Rig rig;
  auto track = rig.open(device::AudioRole::System);
  EXPECT_TRUE(track.has_value());
  Followed f;
  if (!track) return f;
  const double rate = 48'000.0 * (1.0 + c.ppm * 1e-6);
  // Device frames played by stream time `t`: none while it pauses.
  const auto played = [&](std::int64_t t) {
    const std::int64_t running = t < c.pause_at ? t : std::max(c.pause_at, t - c.pause);
    return static_cast<std::uint64_t>(double(std::max<std::int64_t>(running, 0)) * rate / 1e7);
  };
  const std::uint64_t lost_from = c.loss ? played(c.loss_at) : UINT64_MAX;
  const std::uint64_t lost_frames = c.loss ? played(c.loss_at + c.loss) - lost_from : 0;
  // Stream frames by stream time, and when a stream frame was heard.
  const auto stream = [&](std::int64_t t) {
    const std::uint64_t p = played(t);
    return p <= lost_from ? p : p - std::min(p - lost_from, lost_frames);
  };
  const auto heard = [&](std::uint64_t frame) {
    const std::uint64_t device_frame = frame >= lost_from ? frame + lost_frames : frame;
    const auto t = static_cast<std::int64_t>(double(device_frame) * 1e7 / rate);
    return c.pause && t >= c.pause_at ? t + c.pause : t;
  };
  std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(c.what)));
  std::uniform_int_distribution<std::int64_t> jitter(-5'000, 5'000);
  std::uniform_int_distribution<std::int64_t> lateness(0, c.late);
  std::vector<aac::AacFrame> out;
  std::uint64_t delivered = 0;
  std::uint64_t window_delivered = 0, window_samples = 0, rate_delivered = 0, rate_samples = 0;
  bool wild_sent = false, loss_told = false;
  std::int64_t told_at = -1;
  for (std::int64_t t = kRead; t <= c.length; t += kRead) {
    rig.clock.now = static_cast<std::int64_t>(kStart) + t;
    auto due = stream(t - kRead + c.sooner(t));
    if (delivered < lost_from && due > lost_from) due = lost_from;  // the loss falls between two reads
    if (due > delivered) {
      const std::int64_t at = heard(delivered);
      std::int64_t off = (delivered ? jitter(rng) + (c.late ? lateness(rng) : 0) : 0) + c.figures(at);
      if (c.wild_at && at >= *c.wild_at && !wild_sent) off += c.wild, wild_sent = true;
      const bool discontinuity = delivered == lost_from && !loss_told;
      if (discontinuity) loss_told = true, told_at = t;
      rig.state->reads.push_back({static_cast<std::uint64_t>(static_cast<std::int64_t>(kStart) + at + off),
                                  std::vector<float>((due - delivered) * 2, 0.25f), std::nullopt, discontinuity});
      delivered = due;
    }
    EXPECT_TRUE(track->pump(false, 1.0f, out).has_value());
    out.clear();
    // Where the delivered sound ends by the wall clock, against where the track has it end.
    const double truth = delivered ? double(heard(delivered - 1)) * 48'000.0 / 1e7 + 48'000.0 / rate : 0.0;
    if (track->samples() > 0 && t >= c.place_from) {
      f.final_place_ms = std::fabs(double(track->samples()) - truth) / 48.0;
      f.worst_place_ms = std::max(f.worst_place_ms, f.final_place_ms);
    }
    if (t % kWindow == 0) {
      // A window the device paused or lost sound in measures that, not the stretch.
      const bool paused_within = c.pause && t > c.pause_at && t < c.pause_at + c.pause + 2 * kWindow;
      const bool lost_within = told_at >= 0 && t >= told_at && t < told_at + 2 * kWindow;
      if (t > c.stretch_from && !paused_within && !lost_within && track->samples() > window_samples) {
        const double stretch = double(delivered - window_delivered) / double(track->samples() - window_samples);
        f.worst_stretch_off = std::max(f.worst_stretch_off, std::fabs(stretch / (rate / 48'000.0) - 1.0));
      }
      window_delivered = delivered;
      window_samples = track->samples();
      if (t == c.length - kRateOver) rate_delivered = delivered, rate_samples = track->samples();
    }
  }
  const double over = double(delivered - rate_delivered) / double(track->samples() - rate_samples);
  f.rate_after_off = std::fabs(over / (rate / 48'000.0) - 1.0);
  f.silence = track->silence();
  if (c.loss) f.silence -= std::min<std::uint64_t>(f.silence, static_cast<std::uint64_t>(double(c.loss) * 48'000 / 1e7));
  return f;
}

void check(const std::vector<Script>& scripts) {
  std::vector<Followed> results(scripts.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < scripts.size(); ++i) threads.emplace_back([&, i] { results[i] = follow(scripts[i]); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const auto& c = scripts[i];
    const auto& f = results[i];
    std::printf("%s: stretch %.0f ppm off the device's rate, sound %.2f ms off its place at worst, %.2f ms at the "
                "end, rate after %.1f ppm off\n",
                c.what.c_str(), f.worst_stretch_off * 1e6, f.worst_place_ms, f.final_place_ms, f.rate_after_off * 1e6);
    SCOPED_TRACE(c.what);
    EXPECT_LE(f.worst_stretch_off, kMostStretchOff + c.stretch_slack);
    EXPECT_LE(c.place_at_end_only ? f.final_place_ms : f.worst_place_ms, c.place_ms);
    if (c.rate_after) {
      EXPECT_LE(f.rate_after_off, *c.rate_after);
    }
    // No silence but the loss's own, within a millisecond.
    EXPECT_LE(f.silence, 48u);
  }
}

std::string ms(std::int64_t ticks) { return std::to_string(ticks / 10'000) + " ms"; }
std::string at_s(std::int64_t ticks) { return " at " + std::to_string(ticks / 10'000'000) + " s"; }

TEST(AudioTrackClock, StepsAndAWildStampInTheFiguresNeitherBendNorMoveTheSound) {
  std::vector<Script> scripts;
  for (const double ppm : {0.0, 100.0, -100.0}) {
    const std::string device = std::to_string(int(ppm)) + " ppm, ";
    for (const std::int64_t step : {-3'000'000, -1'000'000, -400'000, 200'000}) {
      for (const std::int64_t at : {80'000'000, 300'000'000}) {
        scripts.push_back({.what = device + "stamps " + ms(step) + at_s(at), .ppm = ppm, .figures = step_at(at, step)});
      }
    }
    // A figure gone stale while the device slept: two seconds old, once, while the fit is still short.
    scripts.push_back({.what = device + "one stamp -2000 ms at 8 s", .ppm = ppm, .wild_at = 80'000'000,
                       .wild = -20'000'000});
    // A graph that paused and went on with every sample, once the fit is long: it moved the sound, and
    // the track takes that up by the correction, ending where the sound is. One frame more or less in a
    // quarter second's count is another 83 ppm.
    scripts.push_back({.what = device + "a pause of 12 ms at 30 s", .ppm = ppm, .pause_at = 300'000'000,
                       .pause = 120'000, .place_at_end_only = true, .stretch_slack = 1.0 / 12'000 + 20e-6});
  }
  check(scripts);
}

// A step in the figures is kept across the silence of a later loss; a stale stamp after a silence
// never sets the level; two steps close together are two steps; a change in the figures, however
// slow, and reads that come sooner with it are no rate of the device and move its sound by no more
// than the clock's bound; and a device far off the system clock is followed from its first seconds.
TEST(AudioTrackClock, LevelsSurviveSilenceAndNoChangeInTheFiguresBecomesARate) {
  constexpr std::int64_t kLoss = 1'000'000;
  const double slow_bound = double(device_clock::kSlowChangeBound) / 10'000.0;
  std::vector<Script> scripts;
  for (const std::int64_t step : {-400'000, 400'000, -3'000'000}) {
    scripts.push_back({.what = "stamps " + ms(step) + " at 15 s, 100 ms lost at 55 s", .length = 1'150'000'000,
                       .figures = step_at(150'000'000, step), .loss_at = 550'000'000, .loss = kLoss});
  }
  scripts.push_back({.what = "100 ms lost at 20 s, the next read stamped 2 s early", .length = 800'000'000,
                     .wild_at = 201'000'001, .wild = -20'000'000, .loss_at = 200'000'000, .loss = kLoss});
  for (const std::int64_t at : {150'000'000, 600'000'000}) {
    const Shape first = step_at(at, -400'000), second = step_at(at + 3'000'000, -400'000);
    scripts.push_back({.what = "two steps of -40 ms 0.3 s apart" + at_s(at), .length = at + 600'000'000,
                       .figures = [=](std::int64_t t) { return first(t) + second(t); }});
  }
  scripts.push_back({.what = "figures drifting -40 ms over 20 s from 15 s", .figures = ramp_at(150'000'000, 200'000'000, -400'000),
                     .place_ms = slow_bound});
  const Shape let_go = ramp_at(80'000'000, 60'000'000, -230'000);
  // The same three and a half seconds in, before the rate could be held: it is the one the steady
  // stamps told, not the ramp's.
  const Shape let_go_early = ramp_at(35'000'000, 60'000'000, -84'000);
  scripts.push_back({.what = "figures and reads 8.4 ms sooner over 6 s from 3.5 s", .ppm = 40.0, .length = 740'000'000,
                     .figures = let_go_early, .sooner = [=](std::int64_t t) { return -let_go_early(t); },
                     .place_ms = slow_bound, .rate_after = 20e-6});
  scripts.push_back({.what = "figures and reads 23 ms sooner over 6 s from 8 s", .length = 740'000'000,
                     .figures = let_go, .sooner = [=](std::int64_t t) { return -let_go(t); }, .place_ms = slow_bound,
                     .rate_after = 5e-6});
  // A busy machine's server answering from figures that lag more and more, a few milliseconds at most,
  // and then catch up, in the first seconds while the rate is being learned: a rate learned from them
  // would be held a hundred ppm or more off, and its error read as the figures stepping. The rate is
  // held within the few ppm such stamps tell it to.
  for (const auto& [at, late] : {std::pair{30'000'000, 25'000}, std::pair{20'000'000, 30'000}}) {
    const Shape lag = [=](std::int64_t t) {
      return ramp_at(at, 10'000'000, late)(t) - ramp_at(at + 10'000'000, 15'000'000, late)(t);
    };
    scripts.push_back({.what = "stamps lagging up to " + std::to_string(late / 10'000) + " ms and back over 2.5 s" + at_s(at),
                       .ppm = 40.0, .figures = lag, .rate_after = 20e-6});
  }
  for (const double ppm : {650.0, -1000.0}) {
    scripts.push_back({.what = std::to_string(int(ppm)) + " ppm from the first read", .ppm = ppm, .place_ms = 2.0,
                       .place_from = 30'000'000, .stretch_from = 0, .rate_after = 5e-6});
  }
  // A busy machine's server answering late by up to 3 ms, from the first read: the lowest of a few
  // seconds of such stamps, fitted through a handful of them, tell a rate hundreds of ppm off as closely
  // as a steady card's, and held, its error is read as the figures stepping. Several takes of the same
  // device, each late in its own way.
  for (const double ppm : {1000.0, -1000.0, 650.0}) {
    for (int take = 0; take < 4; ++take) {
      scripts.push_back({.what = std::to_string(int(ppm)) + " ppm, stamps late by up to 3 ms, take " + std::to_string(take),
                         .ppm = ppm, .late = 30'000, .place_from = 50'000'000, .rate_after = 20e-6});
    }
  }
  // Another client joins while a busy machine's stamps have not yet told the rate closely enough to
  // hold it, and the figures ramp 4 ms over its six seconds: read as steps a second or two apart, the
  // slope between two of them is the ramp's, and taken for the rate it bends the pitch by more than a
  // card ever runs off and stays a hundred ppm or more off after the client left. Whether the rate was
  // held before the join depends on how late the stamps came, so the take is made a number of times.
  // Held from such stamps, the rate may lie some tens of ppm off and moves back only as a crystal's
  // does: that bends no pitch anyone hears.
  const Shape joined = ramp_at(80'000'000, 60'000'000, 40'000);
  for (int take = 0; take < 16; ++take) {
    scripts.push_back({.what = "stamps late by up to 3 ms, figures 4 ms later over 6 s from 8 s, take " + std::to_string(take),
                       .ppm = 40.0, .length = 740'000'000, .figures = joined,
                       .sooner = [=](std::int64_t t) { return -joined(t); }, .late = 30'000, .place_ms = slow_bound,
                       .rate_after = 50e-6});
  }
  // The load changes while the rate is being learned, and the server answers a millisecond later from
  // then on: a step too small to tell read by read, which a line through both levels takes for a rate
  // hundreds of ppm off, held, and the sound drifts away by as much.
  for (const std::int64_t at : {18'000'000, 20'000'000, 25'000'000}) {
    for (const std::int64_t size : {7'000, 10'000}) {
      scripts.push_back({.what = "stamps " + std::to_string(double(size) / 1e4).substr(0, 3) + " ms later for good from " +
                                 std::to_string(double(at) / 1e7).substr(0, 3) + " s",
                         .ppm = 40.0, .figures = step_at(at, size), .rate_after = 20e-6});
    }
  }
  check(scripts);
}

}  // namespace
}  // namespace qor::audio::track
