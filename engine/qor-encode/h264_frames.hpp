#pragma once
// What the software encoder needs to know of its own H.264 stream to send a picture that repeats the
// one before without encoding it again: a few parameter-set fields, whether a picture is a single
// reference P slice, and the frame number every picture must carry in decoding order.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qor::encode::h264_frames {

// The parameter-set fields that decide whether a coded picture may be sent again as a later one.
struct StreamFacts {
  std::uint32_t log2_max_frame_num = 4;
  std::uint32_t poc_type = 0;
  std::uint32_t max_ref_frames = 0;
  bool frame_mbs_only = false;
  bool weighted_pred = false;
  // What reading a P slice to its last macroblock takes.
  std::uint32_t macroblocks = 0;  // in a frame
  bool cabac = false;
  std::int32_t pic_init_qp = 26;
  std::uint32_t ref_l0_default = 1;
  bool deblocking_control = false;
  bool redundant_pic_cnt = false;
};

// The facts of the first SPS and PPS in an Annex B buffer; nothing when either is missing or uses
// something this reader does not follow (scaling matrices, slice groups, separate colour planes).
std::optional<StreamFacts> stream_facts(std::span<const std::uint8_t> parameter_sets);

// Whether a picture that only copies its reference can be sent again verbatim, renumbered: picture
// order comes from the frame number (no order count in the slice), and the one reference is always
// the picture just before, so a copy of a copy is still the same picture.
bool repeatable(const StreamFacts& facts);

// Whether an access unit is one reference P slice and nothing else, as a copy must be.
bool single_reference_p_slice(std::span<const std::uint8_t> access_unit);

// Whether an access unit is one reference P slice of a stream with `facts` whose every macroblock is
// skipped, with one reference and no marking commands. Each skip vector is then zero (the first
// block's neighbours are missing, every later block has a zero-vector neighbour), so it decodes as
// an exact copy of the picture before, however its bits were laid out.
bool skips_every_block(std::span<const std::uint8_t> access_unit, const StreamFacts& facts);

// Gives every picture the frame number it has in decoding order, as the pictures handed in so far
// leave it: 0 at an IDR picture, else one past the last reference picture's. Pictures sent twice
// would otherwise carry the number of the first sending, which a decoder reads as a lost picture.
class FrameNumbers {
 public:
  explicit FrameNumbers(std::uint32_t log2_max_frame_num) : log2_max_(log2_max_frame_num) {}

  // Rewrites the frame number of every slice in `access_unit` (Annex B); false when a slice header
  // cannot be read, and the access unit is then left as it was.
  bool renumber(std::vector<std::uint8_t>& access_unit);

 private:
  std::uint32_t log2_max_;
  std::uint32_t previous_reference_ = 0;
};

// The frame number written in the first slice of an access unit; nothing without a readable slice.
std::optional<std::uint32_t> frame_num(std::span<const std::uint8_t> access_unit, std::uint32_t log2_max_frame_num);

}  // namespace qor::encode::h264_frames
