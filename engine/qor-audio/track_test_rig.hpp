#pragma once
// A track over a scripted capture and a fake clock, for the track's tests.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor-audio/track.hpp"

namespace qor::audio::track::test_rig {

using core::EngineError;
using core::Result;
using pulse_capture::CaptureChunk;

constexpr std::uint64_t kStart = 1'000'000'000;  // recording start: 100 s on the engine clock

// One scripted read: nothing waiting, frames with an optional timestamp, or an error.
struct ScriptedRead {
  std::optional<std::uint64_t> timestamp;
  std::vector<float> samples;  // interleaved at the fake's channel count; empty = nothing waiting
  std::optional<EngineError> error;
  bool discontinuity = false;  // the stream reports lost sound before this read
};

struct FakeState {
  std::deque<ScriptedRead> reads;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  std::uint32_t mask = 0x3;
  bool stopped = false;
  bool suspended = false;
  int stops = 0;
  std::optional<std::string> device_name = "Speakers";  // none: the stream cannot name its endpoint
};

class FakeCapture final : public pulse_capture::CaptureStream {
 public:
  explicit FakeCapture(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  Result<std::optional<CaptureChunk>> read(std::vector<float>& out) override {
    if (s_->stopped || s_->reads.empty()) return std::nullopt;
    ScriptedRead r = std::move(s_->reads.front());
    s_->reads.pop_front();
    if (r.error) return core::fail(*r.error);
    if (r.samples.empty()) return std::nullopt;
    out.insert(out.end(), r.samples.begin(), r.samples.end());
    return CaptureChunk{r.timestamp, r.samples.size() / s_->channels, r.discontinuity};
  }
  void stop() override {
    if (!s_->stopped) ++s_->stops;
    s_->stopped = true;
  }
  std::uint32_t sample_rate() const override { return s_->rate; }
  std::uint16_t channels() const override { return s_->channels; }
  std::uint32_t channel_mask() const override { return s_->mask; }
  std::chrono::microseconds poll_interval() const override { return std::chrono::microseconds(5000); }
  bool suspended() const override { return s_->suspended; }
  std::optional<std::string> device_name() const override { return s_->device_name; }

 private:
  std::shared_ptr<FakeState> s_;
};

class FakeClock final : public core::clock::Clock {
 public:
  std::int64_t now = static_cast<std::int64_t>(kStart);
  std::int64_t now_100ns() override { return now; }
  void sleep_until_100ns(std::int64_t instant) override { now = std::max(now, instant); }
};

// A track over a scripted capture and a fake clock.
struct Rig {
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  FakeClock clock;
  std::function<std::optional<std::int64_t>()> stop_instant;
  std::optional<EngineError> open_error;
  // Most tests place a stream by its first read; the estimate's own tests widen this.
  std::int64_t estimate_window = 0;

  TrackPlatform platform() {
    TrackPlatform p;
    p.open_capture = [this](const std::optional<std::string>&,
                            bool) -> Result<std::unique_ptr<pulse_capture::CaptureStream>> {
      if (open_error) return core::fail(*open_error);
      return std::make_unique<FakeCapture>(state);
    };
    p.clock = &clock;
    return p;
  }

  Result<AudioTrack> open(device::AudioRole role, std::optional<mix::MixBus> bus = std::nullopt,
                          std::size_t mixer_input = 0) {
    TrackConfig c;
    c.mixer_input = mixer_input;
    c.stop_instant = stop_instant;
    c.estimate_window = estimate_window;
    c.name = role == device::AudioRole::System ? "系統音效" : "麥克風";
    c.start_time = kStart;
    c.mixer = std::move(bus);
    c.bitrate_kbps = 128;
    c.role = role;
    return AudioTrack::open(std::move(c), platform());
  }

  // A chunk of `frames` stereo frames of `value`, stamped `offset_frames` after the start (rounded
  // up, so the track reads the stamp back as that very frame).
  void chunk(std::int64_t offset_frames, std::size_t frames, float value = 0.25f, bool discontinuity = false) {
    state->reads.push_back(
        {static_cast<std::uint64_t>(static_cast<std::int64_t>(kStart) + (offset_frames * 10'000'000 + 47'999) / 48000),
         std::vector<float>(frames * 2, value), std::nullopt, discontinuity});
  }
};

// The bus frame of the first frame of `block` that holds a sample `is` holds for; none when no sample
// does.
template <class Pred>
std::optional<std::uint64_t> first_frame_where(const mix::MixBlock& block, Pred is) {
  const auto it = std::find_if(block.samples.begin(), block.samples.end(), is);
  if (it == block.samples.end()) return std::nullopt;
  return block.start_frame + static_cast<std::uint64_t>(it - block.samples.begin()) / 2;
}

}  // namespace qor::audio::track::test_rig
