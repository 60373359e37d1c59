#pragma once
// `parecord` of a device beside a recording, with the time each of its reads came: the raw stream
// against which the recording's sound is judged. What the server did to the sound (lost it, let its
// graph fall behind the wall clock) it did to the control as well.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qor-audio/device_test_env.hpp"
#include "qor-core/child_reap_test.hpp"

namespace qor::audio::testenv {

class TimedControl {
 public:
  static constexpr int kRate = 48000;

  explicit TimedControl(const std::string& device) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = spawn({"pacat", "--record", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=10",
                  "-d", device},
                 fds[1]);
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read_all(); });
  }
  ~TimedControl() { stop(); }
  TimedControl(const TimedControl&) = delete;
  TimedControl& operator=(const TimedControl&) = delete;
  bool ok() const { return pid_ > 0; }

  // Ends `parecord` and takes the rest of what it wrote.
  void stop() {
    if (pid_ > 0) core::testing::end_child(pid_);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::vector<std::int16_t> left() const {
    std::vector<std::int16_t> out(bytes_.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], bytes_.data() + 4 * i, 2);
    return out;
  }

  using Span = std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>;

  // The device's rate on the wall clock, and where its sound lay on it stretch by stretch.
  struct Rate {
    double seconds_per_frame = 1.0 / kRate;
    // How much later each stretch's reads came than the first's, at the same count of frames (ms):
    // the level of each stretch's line against the first's.
    std::vector<double> later_ms;
    // When each stretch's first and last reads came (seconds of the steady clock).
    std::vector<double> from_s, to_s;
  };

  // A step in the least delayed arrivals larger than this (seconds), which the next half second
  // keeps, is the sound moving on the wall clock, not the device's rate: a graph that skipped a cycle
  // delivers its quantum, 5.3 ms at 256 frames, that much later from then on. Half seconds apart the
  // least delayed reads of a card at its farthest drift move a millisecond, and jitter a fraction of one.
  static constexpr double kStep = 0.002;

  // The slope of the line under the reads' arrivals, each half second's earliest (the read least
  // delayed on its way). `lost` gives the frames the control lost before a frame (a server that changes
  // its quantum drops a few milliseconds), which are counted as if they had come. Reads that came within
  // one of `left_out` are not taken, and the stretches between those spans share the slope but each
  // keeps a level of its own: PulseAudio holds a record stream's sound back by as much as its sink may
  // still rewind and lets it go sooner while a client keeps the sink's latency low, and PipeWire's graph
  // without real-time scheduling falls behind when a client joins; either moves the arrivals by what
  // the server did, not by the device's rate. So does a step within a stretch: PipeWire's graph on a
  // busy machine skips a cycle now and then, and its sound comes a quantum later from then on. Taken
  // into the slope, a few such steps read as a sink thousands of ppm slow that the server's timer in
  // fact drives on the wall clock; each step starts a stretch of its own.
  template <class Lost>
  Rate rate(const Lost& lost, std::vector<Span> left_out = {}) const {
    const auto seconds = [](std::chrono::steady_clock::time_point t) {
      return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    std::sort(left_out.begin(), left_out.end());
    struct Point {
      double frames, lead, at;
    };
    // (stretch, half second) -> the least delayed read
    std::map<std::pair<std::size_t, long>, Point> earliest;
    for (const auto& [came, at] : arrivals_) {
      std::size_t stretch = 0;
      bool taken = true;
      for (const auto& [from, to] : left_out) {
        if (at >= seconds(to)) ++stretch;
        else if (at >= seconds(from)) taken = false;
      }
      if (!taken) continue;
      const double frames = came + lost(came);
      const double lead = at - frames / double(kRate);
      auto [it, fresh] = earliest.try_emplace(std::pair(stretch, long(at * 2)), Point{frames, lead, at});
      if (!fresh && lead < it->second.lead) it->second = {frames, lead, at};
    }
    // Split where the least delayed arrivals step and stay: by span first, then by step.
    std::vector<std::vector<Point>> stretches;
    std::vector<Point> points;
    std::vector<std::size_t> span_of;
    for (const auto& [key, point] : earliest) points.push_back(point), span_of.push_back(key.first);
    for (std::size_t i = 0; i < points.size(); ++i) {
      bool starts = i == 0 || span_of[i] != span_of[i - 1];
      if (!starts && i + 1 < points.size() && span_of[i + 1] == span_of[i]) {
        const double before = points[i - 1].lead;
        const double step = points[i].lead - before, kept = points[i + 1].lead - before;
        starts = std::fabs(step) > kStep && std::fabs(kept) > kStep && (step > 0) == (kept > 0);
      }
      if (starts) stretches.emplace_back();
      stretches.back().push_back(points[i]);
    }
    // Each stretch's points about its own mean, so each stretch's level drops out of the slope.
    std::vector<std::pair<double, double>> means;
    Rate r;
    double sxx = 0, sxy = 0;
    std::size_t taken = 0;
    for (const auto& xy : stretches) {
      double mx = 0, my = 0;
      for (const Point& p : xy) mx += p.frames, my += p.lead + p.frames / double(kRate);
      mx /= double(xy.size()), my /= double(xy.size());
      for (const Point& p : xy) {
        sxx += (p.frames - mx) * (p.frames - mx), sxy += (p.frames - mx) * (p.lead + p.frames / double(kRate) - my);
      }
      taken += xy.size();
      means.emplace_back(mx, my);
      r.from_s.push_back(xy.front().at);
      r.to_s.push_back(xy.back().at);
    }
    if (taken <= 2 || sxx <= 0) return Rate{};
    r.seconds_per_frame = sxy / sxx;
    for (const auto& [mx, my] : means) {
      r.later_ms.push_back(((my - r.seconds_per_frame * mx) - (means[0].second - r.seconds_per_frame * means[0].first)) * 1000);
    }
    return r;
  }

  // Wall-clock seconds per frame of the device, as `rate` measures it.
  template <class Lost>
  double seconds_per_frame(const Lost& lost, std::vector<Span> left_out = {}) const {
    return rate(lost, std::move(left_out)).seconds_per_frame;
  }

  // How far, at most, the device's sound fell behind the wall clock for `sustained` on end, between
  // `from` and `to` (ms): every read over that span came so much later against the stream's own count
  // than the least delayed read before it. A graph that skipped cycles on a busy machine, or sound the
  // server dropped, shows here; a read merely delayed on its way does not last the span.
  double longest_lag_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to,
                        std::chrono::duration<double> sustained) const {
    const auto seconds = [](std::chrono::steady_clock::time_point t) {
      return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    const double begin = seconds(from), end = seconds(to), span = sustained.count();
    double least_before = 1e300, worst = 0;
    for (std::size_t i = 0; i < arrivals_.size(); ++i) {
      const double at = arrivals_[i].second;
      if (at >= begin && at + span <= end && least_before < 1e300) {
        double least_within = 1e300;
        std::size_t j = i;
        for (; j < arrivals_.size() && arrivals_[j].second <= at + span; ++j) least_within = std::min(least_within, lead(j));
        if (j < arrivals_.size()) worst = std::max(worst, least_within - least_before);
      }
      least_before = std::min(least_before, lead(i));
    }
    return worst * 1000;
  }

 private:
  // When the stream's first frame came, by this read.
  double lead(std::size_t i) const { return arrivals_[i].second - arrivals_[i].first / double(kRate); }

  void read_all() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      const double at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      bytes_.append(buf, std::size_t(n));
      arrivals_.emplace_back(double(bytes_.size() / 4), at);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::string bytes_;
  std::vector<std::pair<double, double>> arrivals_;  // frames come so far, and when
};

}  // namespace qor::audio::testenv
