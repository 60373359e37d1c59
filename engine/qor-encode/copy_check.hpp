#pragma once
// Proof, by decoding, that a coded picture only copies the picture before it: every block taken
// unmoved from that picture, with nothing added. Such a picture may be sent again wherever the picture
// before it stays, whatever that picture shows.

#include <cstdint>
#include <span>

namespace qor::encode::copy_check {

// Whether `candidate`, decoded right after `keyframe` (an IDR access unit of the stream whose SPS and
// PPS are `parameter_sets`, all Annex B), gives exactly the keyframe's picture again, with a zero motion
// vector for every macroblock and no intra block: a moved picture decodes as a flat keyframe, too.
bool decodes_as_copy(std::span<const std::uint8_t> parameter_sets, std::span<const std::uint8_t> keyframe,
                     std::span<const std::uint8_t> candidate, std::uint32_t log2_max_frame_num);

}  // namespace qor::encode::copy_check
