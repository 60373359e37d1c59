#include "qor-audio/mix.hpp"

#include <algorithm>
#include <mutex>

namespace qor::audio::mix {

struct MixBus::State {
  explicit State(core::clock::Clock& c) : clock(&c) {}

  std::mutex mutex;
  core::clock::Clock* clock;
  std::vector<float> samples;            // interleaved stereo; the first pair is frame `base`
  std::vector<std::uint64_t> positions;  // per input: end frame of its furthest push
  std::vector<std::uint64_t> live;       // per input: end frame of its furthest live push
  std::vector<bool> closed;              // per input
  std::vector<std::optional<std::uint64_t>> held;  // per input: first frame of sound it has on its way
  std::vector<std::uint64_t> late;       // per input: live frames that came after their part was drained
  std::vector<std::optional<std::int64_t>> live_at;  // per input: when it last pushed live sound
  std::vector<std::int64_t> word_at;  // per input: when it last pushed or said what it holds (at first: the creation)
  std::uint64_t base = 0;                // first frame not yet drained

  // The end of what a drain may take. The mix waits for its slowest open input. An input that still
  // delivers sound is waited for however far behind it lies: its sound is only late (a starved
  // thread, a server that delivers in blocks), and the track keeps it, so the mix must too. One that
  // has gone quiet (a hung thread, a stalled or muted device, one that never started) is waited for
  // only up to the allowance behind the furthest sound a device really delivered. Silence that only
  // keeps an input's place (a muted device, a filled gap) sets no pace: it must not run the mix past a
  // device whose sound is late and push that sound out.
  std::uint64_t target(std::uint64_t allowance_frames) const {
    if (positions.empty()) return 0;
    std::uint64_t hi = 0, hi_live = 0;
    bool any_open = false;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      hi = std::max(hi, positions[i]);
      hi_live = std::max(hi_live, live[i]);
      any_open = any_open || !closed[i];
    }
    // Every input done, or no waiting at all (the end): everything up to the furthest input.
    if (!any_open || allowance_frames == 0) return hi;
    const std::int64_t now = clock->now_100ns();
    const std::uint64_t quiet_floor = hi_live > allowance_frames ? hi_live - allowance_frames : 0;
    std::uint64_t end = UINT64_MAX;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      if (closed[i]) continue;
      const bool delivering = live_at[i] && now - *live_at[i] <= kInputQuietLimit;
      end = std::min(end, delivering ? positions[i] : std::max(positions[i], quiet_floor));
      if (held[i] && now - word_at[i] <= kInputQuietLimit) end = std::min(end, *held[i]);
    }
    // However late an input is, the furthest one must not run past what the bus holds ahead.
    return std::max(end, hi > kLongestWaitFrames ? hi - kLongestWaitFrames : 0);
  }
};

MixBus::MixBus(std::size_t inputs, core::clock::Clock& clock) : state_(std::make_shared<State>(clock)) {
  state_->positions.assign(inputs, 0);
  state_->live.assign(inputs, 0);
  state_->closed.assign(inputs, false);
  state_->late.assign(inputs, 0);
  state_->held.assign(inputs, std::nullopt);
  state_->live_at.assign(inputs, std::nullopt);
  state_->word_at.assign(inputs, clock.now_100ns());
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
    const std::int64_t now = s.clock->now_100ns();
    s.positions[input] = std::max(s.positions[input], std::min(end, limit));
    s.word_at[input] = now;
    if (sound == Sound::Live) {
      s.live[input] = std::max(s.live[input], std::min(end, limit));
      s.live_at[input] = now;
    }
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
  if (input >= state_->held.size()) return;
  state_->held[input] = from_frame;
  state_->word_at[input] = state_->clock->now_100ns();
}

void MixBus::close(std::size_t input) const {
  const std::lock_guard lock(state_->mutex);
  if (input < state_->closed.size()) state_->closed[input] = true;
}

bool MixBus::inputs_closed() const {
  const std::lock_guard lock(state_->mutex);
  return std::all_of(state_->closed.begin(), state_->closed.end(), [](bool c) { return c; });
}

bool MixBus::input_gone_quiet() const {
  const State& s = *state_;
  const std::lock_guard lock(state_->mutex);
  const std::int64_t now = s.clock->now_100ns();
  for (std::size_t i = 0; i < s.word_at.size(); ++i) {
    if (!s.closed[i] && now - s.word_at[i] > kInputQuietLimit) return true;
  }
  return false;
}

std::vector<std::uint64_t> MixBus::late_frames() const {
  const std::lock_guard lock(state_->mutex);
  return state_->late;
}

}  // namespace qor::audio::mix
