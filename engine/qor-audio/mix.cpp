#include "qor-audio/mix.hpp"

#include <algorithm>
#include <mutex>

namespace qor::audio::mix {

struct MixBus::State {
  std::mutex mutex;
  std::vector<float> samples;            // interleaved stereo; the first pair is frame `base`
  std::vector<std::uint64_t> positions;  // per input: end frame of its furthest push
  std::vector<std::uint64_t> live;       // per input: end frame of its furthest live push
  std::vector<bool> closed;              // per input
  std::vector<std::optional<std::uint64_t>> held;  // per input: first frame of sound it has on its way
  std::vector<std::uint64_t> late;       // per input: live frames that came after their part was drained
  std::uint64_t base = 0;                // first frame not yet drained

  // The end of what a drain may take. The mix waits for its slowest open input, but not longer than
  // the allowance behind the furthest sound a device really delivered. Silence that only keeps an
  // input's place (a muted device, a filled gap) sets no pace: it must not run the mix past a device
  // whose sound is late and push that sound out. The inputs fill their own stalls in time, so
  // waiting for them is bounded.
  std::uint64_t target(std::uint64_t allowance_frames) const {
    if (positions.empty()) return 0;
    std::uint64_t lo = UINT64_MAX, hi = 0, hi_live = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      hi = std::max(hi, positions[i]);
      hi_live = std::max(hi_live, live[i]);
      if (!closed[i]) lo = std::min(lo, positions[i]);
    }
    // Every input done, or no waiting at all (the end): everything up to the furthest input.
    if (lo == UINT64_MAX || allowance_frames == 0) return hi;
    std::uint64_t end = std::max(lo, hi_live > allowance_frames ? hi_live - allowance_frames : 0);
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i] && !closed[i]) end = std::min(end, *held[i]);
    }
    return end;
  }
};

MixBus::MixBus(std::size_t inputs) : state_(std::make_shared<State>()) {
  state_->positions.assign(inputs, 0);
  state_->live.assign(inputs, 0);
  state_->closed.assign(inputs, false);
  state_->late.assign(inputs, 0);
  state_->held.assign(inputs, std::nullopt);
}

void MixBus::push(std::size_t input, std::uint64_t start_frame, std::span<const float> samples, Sound sound) const {
  if (samples.size() < 2) return;
  State& s = *state_;
  const std::lock_guard lock(s.mutex);

  std::uint64_t frames = samples.size() / 2;
  // Saturating: a position near the top of the range must not wrap to a small one.
  const std::uint64_t end = start_frame > UINT64_MAX - frames ? UINT64_MAX : start_frame + frames;
  const std::uint64_t limit = s.base > UINT64_MAX - kMaxAheadFrames ? UINT64_MAX : s.base + kMaxAheadFrames;
  if (input < s.positions.size()) {
    s.positions[input] = std::max(s.positions[input], std::min(end, limit));
    if (sound == Sound::Live) s.live[input] = std::max(s.live[input], std::min(end, limit));
  }

  std::uint64_t start = start_frame;
  std::size_t skip = 0;
  if (start < s.base) {
    const std::uint64_t drained = s.base - start;
    if (sound == Sound::Live && input < s.late.size()) s.late[input] += std::min(drained, frames);
    if (drained >= frames) return;
    skip = static_cast<std::size_t>(drained);
    frames -= drained;
    start = s.base;
  }
  if (start >= limit) return;
  frames = std::min(frames, limit - start);

  const auto offset = static_cast<std::size_t>(start - s.base) * 2;
  const auto count = static_cast<std::size_t>(frames) * 2;
  if (s.samples.size() < offset + count) s.samples.resize(offset + count, 0.0f);
  const float* src = samples.data() + skip * 2;
  float* dst = s.samples.data() + offset;
  for (std::size_t i = 0; i < count; ++i) dst[i] += src[i];
}

std::optional<MixBlock> MixBus::drain(std::uint64_t allowance_frames) const {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  const std::uint64_t target = s.target(allowance_frames);

  const std::uint64_t end = std::min(s.base + s.samples.size() / 2, target);
  if (end <= s.base) return std::nullopt;

  const auto count = static_cast<std::size_t>(end - s.base) * 2;
  MixBlock block{s.base, std::vector<float>(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(count))};
  s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(count));
  s.base = end;
  return block;
}

void MixBus::hold(std::size_t input, std::optional<std::uint64_t> from_frame) const {
  const std::lock_guard lock(state_->mutex);
  if (input < state_->held.size()) state_->held[input] = from_frame;
}

void MixBus::close(std::size_t input) const {
  const std::lock_guard lock(state_->mutex);
  if (input < state_->closed.size()) state_->closed[input] = true;
}

bool MixBus::inputs_closed() const {
  const std::lock_guard lock(state_->mutex);
  return std::all_of(state_->closed.begin(), state_->closed.end(), [](bool c) { return c; });
}

std::vector<std::uint64_t> MixBus::late_frames() const {
  const std::lock_guard lock(state_->mutex);
  return state_->late;
}

}  // namespace qor::audio::mix
