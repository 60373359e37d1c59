#include "qor-audio/mix.hpp"

#include <algorithm>
#include <mutex>

namespace qor::audio::mix {

struct MixBus::State {
  std::mutex mutex;
  std::vector<float> samples;            // interleaved stereo; the first pair is frame `base`
  std::vector<std::uint64_t> positions;  // per input: end frame of its furthest push
  std::vector<bool> closed;              // per input
  std::uint64_t base = 0;                // first frame not yet drained
};

MixBus::MixBus(std::size_t inputs) : state_(std::make_shared<State>()) {
  state_->positions.assign(inputs, 0);
  state_->closed.assign(inputs, false);
}

void MixBus::push(std::size_t input, std::uint64_t start_frame, std::span<const float> samples) const {
  if (samples.size() < 2) return;
  State& s = *state_;
  const std::lock_guard lock(s.mutex);

  std::uint64_t frames = samples.size() / 2;
  // Saturating: a position near the top of the range must not wrap to a small one.
  const std::uint64_t end = start_frame > UINT64_MAX - frames ? UINT64_MAX : start_frame + frames;
  const std::uint64_t limit = s.base > UINT64_MAX - kMaxAheadFrames ? UINT64_MAX : s.base + kMaxAheadFrames;
  if (input < s.positions.size()) {
    s.positions[input] = std::max(s.positions[input], std::min(end, limit));
  }

  std::uint64_t start = start_frame;
  std::size_t skip = 0;
  if (start < s.base) {
    const std::uint64_t drained = s.base - start;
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

  std::uint64_t target = 0;
  if (!s.positions.empty()) {
    const auto [lo, hi] = std::minmax_element(s.positions.begin(), s.positions.end());
    target = std::max(*lo, *hi > allowance_frames ? *hi - allowance_frames : 0);
  }
  const std::uint64_t end = std::min(s.base + s.samples.size() / 2, target);
  if (end <= s.base) return std::nullopt;

  const auto count = static_cast<std::size_t>(end - s.base) * 2;
  MixBlock block{s.base, std::vector<float>(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(count))};
  s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(count));
  s.base = end;
  return block;
}

void MixBus::close(std::size_t input) const {
  const std::lock_guard lock(state_->mutex);
  if (input < state_->closed.size()) state_->closed[input] = true;
}

bool MixBus::inputs_closed() const {
  const std::lock_guard lock(state_->mutex);
  return std::all_of(state_->closed.begin(), state_->closed.end(), [](bool c) { return c; });
}

}  // namespace qor::audio::mix
