#pragma once
// Where a starting stream's sound belongs, from the stamps of its first reads: the server's figures
// settle only once the pile a new stream drains first is gone, one figure may lie far off either way,
// and a server starved of CPU may drop sound without a word while they settle.

#include <cstdint>
#include <optional>
#include <vector>

namespace qor::audio::settling {

// A stamped read held while the estimate settles: its stamp less the stream time of its first frame,
// that frame, when it was read (engine clock) and whether it reported lost sound.
struct HeldRead {
  std::int64_t offset;
  std::uint64_t first_frame;
  std::int64_t at;
  bool reported_loss;
};

// Sound the server lost while the estimate settled: the stamps' level before it, the first frame after
// it, and how long it was (100-ns units).
struct Loss {
  std::int64_t offset_before;
  std::uint64_t first_frame_after;
  std::int64_t lost;
};

// The level the stream's stamps settled at (engine time of stream frame 0), and a loss while they
// settled; all times 100-ns units.
struct Estimate {
  std::int64_t offset;
  std::optional<Loss> loss;
};

// Where the held reads' sound belongs, for a stream of `sample_rate` in a recording that starts at
// `start_time`: a loss before the start leaves all the recording's sound after it, so it is none.
// `reads` is not empty.
Estimate estimate(const std::vector<HeldRead>& reads, std::uint32_t sample_rate, std::int64_t start_time);

}  // namespace qor::audio::settling
