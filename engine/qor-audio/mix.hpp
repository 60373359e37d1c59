#pragma once
// The summing buffer behind the mixed audio track: producers add stereo frames at absolute positions
// of a 48 kHz timeline, one consumer takes the finished front part out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qor-core/clock.hpp"

namespace qor::audio::mix {

// Frame rate of the bus timeline and of the mixed AAC track.
inline constexpr std::uint32_t MIX_RATE = 48'000;

// How far past the first undrained frame a push may still store samples (60 s): a position from a
// broken clock cannot make the bus allocate without limit. Later frames are dropped.
inline constexpr std::uint64_t kMaxAheadFrames = std::uint64_t{MIX_RATE} * 60;

// How long an open input may go without delivering sound (for sound it keeps back: without a word)
// and still be waited for: a track thread starved by a busy machine delivers in bursts seconds apart,
// each as late as the pause before it, while one that hangs would otherwise hold the mix back until
// the recording ends (100-ns units).
inline constexpr std::int64_t kInputQuietLimit = 50'000'000;
// How far the mix waits behind the furthest sound for an input that is still delivering: half of
// what the bus may hold ahead, so the furthest input never pushes past that and loses sound instead.
inline constexpr std::uint64_t kLongestWaitFrames = kMaxAheadFrames / 2;

// What a push carries: sound a device captured, or silence that only keeps an input's place (a
// muted device, a gap, a device with nothing to give).
enum class Sound : std::uint8_t { Live, Filler };

// A drained block: interleaved stereo frames starting at `start_frame`.
struct MixBlock {
  std::uint64_t start_frame = 0;
  std::vector<float> samples;
};

// A shared handle: copies refer to the same bus. Every call is safe from any thread.
class MixBus {
 public:
  // `clock` tells how long an input has been quiet; it must outlive every copy of the bus.
  explicit MixBus(std::size_t inputs, core::clock::Clock& clock = core::clock::system_clock());

  // Adds interleaved stereo `samples` whose first frame is `start_frame`; frames already drained
  // are dropped. An `input` past the input count still adds its samples but tracks no position.
  void push(std::size_t input, std::uint64_t start_frame, std::span<const float> samples,
            Sound sound = Sound::Live) const;

  // Takes every buffered frame up to the slowest open input; nothing when no frame is ready. An open
  // input that still delivers sound is waited for however late that sound comes (a starved thread's
  // burst belongs in the mix as much as in its own track), up to kLongestWaitFrames. One that has
  // delivered no sound for kInputQuietLimit (hung, stalled, muted, never started) is waited for only
  // up to `allowance_frames` behind the furthest live sound. Filler never sets the pace: an input that
  // only keeps its place cannot push a late device's sound out of the mix. With no allowance it takes
  // everything up to the furthest input.
  std::optional<MixBlock> drain(std::uint64_t allowance_frames) const;

  // Sound of `input` from bus frame `from_frame` on is on its way (a track keeps sound back while it
  // learns where it belongs): the mix waits for it however far the other inputs are, until the input
  // pushes it or says nothing is waiting any more (none). The track bounds how long that is; an input
  // that says nothing for kInputQuietLimit holds nothing back.
  void hold(std::size_t input, std::optional<std::uint64_t> from_frame) const;

  // Marks `input` as done: it will push nothing more and no longer holds the mix back. Calling it
  // again, or for an input past the count, does nothing.
  void close(std::size_t input) const;
  // True once every input is closed, so a drain with no allowance takes the whole mix.
  bool inputs_closed() const;
  // True when an open input has said nothing (no push, no hold) for kInputQuietLimit, counted from the
  // bus's creation for one that never spoke: it may hang, and waiting on for it may never end.
  bool input_gone_quiet() const;
  // Frames of captured sound each input pushed for a part of the mix already drained, and so lost
  // from the mix (silence that only keeps a place is not counted).
  std::vector<std::uint64_t> late_frames() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qor::audio::mix
