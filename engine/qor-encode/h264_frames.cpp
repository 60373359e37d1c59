/*
 * Reads just enough H.264 syntax to tell whether a coded picture merely copies the one before it,
 * and rewrites slice frame numbers so that such a picture can be sent again. Annex B buffers are
 * walked NAL unit by NAL unit, the escape bytes are taken out, and BitReader reads fields from the
 * resulting payload. The parameter sets are boiled down to a StreamFacts, which then steers how a
 * P slice is read, so both must come from the same stream. Only FrameNumbers keeps state between
 * calls: it needs the pictures in decoding order.
 */
#include "qor-encode/h264_frames.hpp"

#include <algorithm>

#include "qor-core/annexb.hpp"

namespace qor::encode::h264_frames {
namespace {

constexpr std::uint8_t kSlice = 1;
constexpr std::uint8_t kIdr = 5;
constexpr std::uint8_t kSps = 7;
constexpr std::uint8_t kPps = 8;
// A slice header is read no further than the frame number, which lies within its first bytes.
constexpr std::size_t kHeaderBytes = 32;

// The low five bits of the header byte are the type, so 0x65 gives 5 and 0x41 gives 1. The unit
// must hold at least one byte.
std::uint8_t nal_type(std::span<const std::uint8_t> nal) { return nal[0] & 0x1F; }
bool is_slice(std::span<const std::uint8_t> nal) { return nal_type(nal) == kSlice || nal_type(nal) == kIdr; }

// The payload bytes of a NAL unit with the emulation-prevention bytes taken out.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> out;
  out.reserve(nal.size());
  std::size_t zeros = 0;
  for (const std::uint8_t b : nal) {
    // The 3 is dropped only after two zeros, and the run starts afresh behind it: 00 00 03 01
    // becomes 00 00 01, while a 3 after a single zero is data and stays.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// The NAL unit of a payload: an emulation-prevention byte wherever two zeros would be followed by a
// byte of 3 or less, or would end the unit.
std::vector<std::uint8_t> escape(std::span<const std::uint8_t> rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 2);
  std::size_t zeros = 0;
  for (const std::uint8_t b : rbsp) {
    // The test comes before the byte is written, so 00 00 01 becomes 00 00 03 01. The run then
    // restarts and counts the byte itself if it is zero, which keeps long runs of zeros broken up
    // after every second one.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  if (zeros >= 2) out.push_back(3);
  return out;
}

// Reads big-endian bit fields from a payload without owning it: the bytes must outlive the reader.
// A read that would pass the end fails and leaves the position where it was, so a shorter read
// after it can still succeed; callers therefore check every result, not just the last.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Zero bits are a valid request and give 0, which ue() relies on for its shortest code.
  std::optional<std::uint32_t> bits(std::uint32_t n) {
    if (n > 32 || pos_ + n > bytes_.size() * 8) return std::nullopt;
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < n; ++i, ++pos_) v = v << 1 | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    return static_cast<std::uint32_t>(v);
  }
  // Exp-Golomb: count the zeros before the first 1, then read that many bits more. 00101 has two
  // zeros and the rest 01, so it gives 4 - 1 + 1 = 4; a lone 1 gives 0. More than 31 zeros are
  // refused, which keeps the result within 32 bits.
  std::optional<std::uint32_t> ue() {
    std::uint32_t zeros = 0;
    for (;;) {
      const auto bit = bits(1);
      if (!bit) return std::nullopt;
      if (*bit) break;
      if (++zeros > 31) return std::nullopt;
    }
    const auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
  }
  bool skip(std::size_t n) {
    if (pos_ + n > bytes_.size() * 8) return false;
    pos_ += n;
    return true;
  }
  std::size_t position() const { return pos_; }
  // The signed form alternates around zero: codes 1, 2, 3, 4 give 1, -1, 2, -2.
  std::optional<std::int32_t> se() {
    const auto k = ue();
    if (!k) return std::nullopt;
    const auto half = static_cast<std::int32_t>((*k + 1) / 2);
    return *k % 2 ? half : -half;
  }
  // Whether only the stop bit and zeros are left.
  bool at_trailing_bits() {
    if (bits(1) != 1u) return false;
    while (const auto bit = bits(1)) {
      if (*bit) return false;
    }
    return true;
  }
  // Moves to the next byte boundary, and nowhere if already on one: position 13 skips 3 bits,
  // position 16 none. The bits passed over are not examined.
  bool align() { return skip((8 - pos_ % 8) % 8); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The profiles whose SPS carries chroma format, bit depths and scaling flags ahead of the frame
// number length. Without this distinction every later field would be read from the wrong bits.
bool high_profile(std::uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: return true;
    default: return false;
  }
}

// Steps through the fields in coded order, as each one's position depends on the lengths of those
// before it. The facts are written only once every field needed has been read.
bool read_sps(std::span<const std::uint8_t> nal, StreamFacts& facts) {
  const auto rbsp = unescape(nal.subspan(1));
  BitReader r(rbsp);
  const auto profile = r.bits(8);
  if (!profile || !r.bits(16) || !r.ue()) return false;
  if (high_profile(*profile)) {
    const auto chroma = r.ue();
    if (!chroma || *chroma == 3) return false;  // separate colour planes put a field before the frame number
    // Several reads in one declaration run from left to right, so the names must stay in bitstream
    // order.
    const auto luma_depth = r.ue(), chroma_depth = r.ue(), bypass = r.bits(1), scaling = r.bits(1);
    if (!luma_depth || !chroma_depth || !bypass || !scaling || *scaling) return false;
  }
  const auto log2_frame = r.ue(), poc = r.ue();
  // The field holds the length less 4, so the frame number is 4 to 16 bits long.
  if (!log2_frame || !poc || *log2_frame > 12) return false;
  if (*poc == 0) {
    if (!r.ue()) return false;
  } else if (*poc == 1) {
    return false;
  }
  const auto refs = r.ue(), gaps = r.bits(1), w = r.ue(), h = r.ue(), frames_only = r.bits(1);
  if (!refs || !gaps || !w || !h || !frames_only) return false;
  // Sizes are coded less one, in macroblocks: 320x192 is 20 by 12, or 240. When field coding is
  // allowed the height counts pairs of rows, hence the doubling.
  facts.macroblocks = (*w + 1) * (*h + 1) * (*frames_only ? 1 : 2);
  facts.log2_max_frame_num = *log2_frame + 4;
  facts.poc_type = *poc;
  facts.max_ref_frames = *refs;
  facts.frame_mbs_only = *frames_only != 0;
  return true;
}

bool read_pps(std::span<const std::uint8_t> nal, StreamFacts& facts) {
  const auto rbsp = unescape(nal.subspan(1));
  BitReader r(rbsp);
  // Slice groups would put a map of variable length before the fields below, so any number of them
  // but the coded 0 (one group) is refused.
  const auto pps = r.ue(), sps = r.ue(), entropy = r.bits(1), field_order = r.bits(1), groups = r.ue();
  if (!pps || !sps || !entropy || !field_order || !groups || *groups != 0) return false;
  const auto l0 = r.ue(), l1 = r.ue(), weighted = r.bits(1), bipred = r.bits(2);
  const auto qp = r.se(), qs = r.se(), chroma = r.se();
  const auto deblocking = r.bits(1), constrained = r.bits(1), redundant = r.bits(1);
  if (!l0 || !l1 || !weighted || !bipred || !qp || !qs || !chroma || !deblocking || !constrained || !redundant) {
    return false;
  }
  facts.weighted_pred = *weighted != 0;
  facts.cabac = *entropy != 0;
  // The PPS stores the starting QP as its distance from 26: a coded -3 means 23. The slice header
  // later adds its own delta to this.
  facts.pic_init_qp = 26 + *qp;
  facts.ref_l0_default = *l0 + 1;
  facts.deblocking_control = *deblocking != 0;
  facts.redundant_pic_cnt = *redundant != 0;
  return true;
}

// Where a slice's frame number lies in its payload (bits after the NAL header byte), read from the
// payload's first bytes.
std::optional<std::size_t> frame_num_position(std::span<const std::uint8_t> rbsp) {
  BitReader r(rbsp);
  if (!r.ue() || !r.ue() || !r.ue()) return std::nullopt;  // first macroblock, slice type, picture parameter set
  return r.position();
}

// Only the front of the unit is unescaped, so the cost does not grow with the slice. A unit of
// just its header byte yields an empty payload and so nothing.
std::optional<std::uint32_t> read_frame_num(std::span<const std::uint8_t> nal, std::uint32_t log2_max) {
  const auto head = unescape(nal.subspan(1, std::min(nal.size() - 1, kHeaderBytes)));
  const auto at = frame_num_position(head);
  if (!at) return std::nullopt;
  BitReader r(head);
  if (!r.skip(*at)) return std::nullopt;
  return r.bits(log2_max);
}

// The slice NAL unit with `value` as its frame number; nothing when its header cannot be read.
std::optional<std::vector<std::uint8_t>> with_frame_num(std::span<const std::uint8_t> nal, std::uint32_t log2_max,
                                                        std::uint32_t value) {
  auto rbsp = unescape(nal.subspan(1));
  const auto at = frame_num_position(std::span(rbsp).first(std::min(rbsp.size(), kHeaderBytes)));
  if (!at || *at + log2_max > rbsp.size() * 8) return std::nullopt;
  // Overwrites the number in place, highest bit first. In 41 9A 02 the three codes before it take
  // 7 bits, so an 8-bit number starts at the last bit of 9A; writing 3 turns 02 into 06. The
  // payload keeps its length, but the unit may grow or shrink when it is escaped again.
  for (std::uint32_t i = 0; i < log2_max; ++i) {
    const std::size_t bit = *at + i;
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((value >> (log2_max - 1 - i)) & 1u) {
      rbsp[bit / 8] |= mask;
    } else {
      rbsp[bit / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
  // The header byte is kept out of the escaping. A slice's type makes it non-zero, so no run of
  // zeros can begin in it.
  std::vector<std::uint8_t> out{nal[0]};
  const auto escaped = escape(rbsp);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

}  // namespace

std::optional<StreamFacts> stream_facts(std::span<const std::uint8_t> parameter_sets) {
  StreamFacts facts;
  bool sps = false, pps = false, ok = true;
  core::annexb::for_each_nal(parameter_sets, [&](std::span<const std::uint8_t> nal) {
    // Only the first set of each kind counts: if it cannot be read the whole answer is nothing,
    // even when a readable one follows.
    if (nal_type(nal) == kSps && !sps) {
      sps = true;
      ok = ok && read_sps(nal, facts);
    } else if (nal_type(nal) == kPps && !pps) {
      pps = true;
      ok = ok && read_pps(nal, facts);
    }
  });
  if (!sps || !pps || !ok) return std::nullopt;
  return facts;
}

// Weighted prediction is ruled out because it could change the samples of a block that is merely
// copied.
bool repeatable(const StreamFacts& facts) {
  return facts.poc_type == 2 && facts.max_ref_frames == 1 && facts.frame_mbs_only && !facts.weighted_pred;
}

bool single_reference_p_slice(std::span<const std::uint8_t> access_unit) {
  int slices = 0;
  bool ok = true;
  core::annexb::for_each_nal(access_unit, [&](std::span<const std::uint8_t> nal) {
    // Any other unit, even an SEI, disqualifies the picture, as does a slice whose reference bits
    // (0x60) are zero. Once cleared, ok stays false for the units that follow.
    if (nal_type(nal) != kSlice || (nal[0] & 0x60) == 0 || ++slices > 1) {
      ok = false;
      return;
    }
    const auto head = unescape(nal.subspan(1, std::min(nal.size() - 1, kHeaderBytes)));
    BitReader r(head);
    const auto first_mb = r.ue(), type = r.ue();
    // P slices are type 0, or 5 when all slices of the picture are P, hence the remainder.
    // Starting at macroblock 0 rules out a slice from further down the picture.
    ok = ok && first_mb == 0u && type && *type % 5 == 0;
  });
  return ok && slices == 1;
}

namespace {

// The arithmetic decoder's range table (a quarter range per column) and its state changes on the
// less probable symbol; the more probable one moves the state up by one, to 62 at most.
constexpr std::uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
    {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
    {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
    {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
    {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
    {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
    {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
    {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
    {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
    {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2}};
constexpr std::uint8_t kNextLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                       13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                       24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                       33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};
// The starting state of a P slice's skip flag for a block whose neighbours were skipped or are
// missing, per cabac_init_idc: (m, n).
constexpr std::int32_t kSkipInit[3][2] = {{23, 33}, {22, 25}, {29, 16}};

// An arithmetic decoder with a single adaptive context, that of the skip flag with no unskipped
// neighbour. It is right only while every block so far was skipped, so the caller must stop at the
// first one that was not. Flags must be read in turn: skip, end of slice, skip, and so on.
class Cabac {
 public:
  Cabac(BitReader& r, std::uint32_t init_idc, std::int32_t qp) : r_(r) {
    // With init_idc 0 and QP 26: (23 * 26 >> 4) + 33 = 70, so the likely value is true ("skipped")
    // and the state 70 - 64 = 6. The clamp to 1..126 keeps the state within 0..62. init_idc must
    // be at most 2, which read_p_head checks.
    const std::int32_t pre = std::clamp(((kSkipInit[init_idc][0] * std::clamp(qp, 0, 51)) >> 4) + kSkipInit[init_idc][1], 1, 126);
    mps_ = pre > 63;
    state_ = static_cast<std::uint32_t>(mps_ ? pre - 64 : 63 - pre);
    const auto first = r_.bits(9);
    ok_ = first.has_value();
    offset_ = first.value_or(0);
  }
  // The next skip flag; nothing once the data runs out.
  std::optional<bool> skip_flag() {
    // The range is at least 256 here, so its two bits below the top one pick the column. From
    // range 510 in state 6 that is column 3, or 175, leaving 335 for the likely value.
    const std::uint32_t lps = kRangeLps[state_][(range_ >> 6) & 3];
    range_ -= lps;
    bool bin = mps_;
    if (offset_ >= range_) {
      bin = !mps_;
      offset_ -= range_;
      range_ = lps;
      // At state 0 both values are about equally likely, so an unlikely one swaps their roles.
      if (state_ == 0) mps_ = !mps_;
      state_ = kNextLps[state_];
    } else {
      state_ = std::min(state_ + 1, 62u);
    }
    return renormalise() ? std::optional(bin) : std::nullopt;
  }
  // The end-of-slice flag.
  std::optional<bool> terminate() {
    // This flag has a fixed share of 2 and no adaptive state. A set flag ends the slice, so
    // nothing is renormalised after it.
    range_ -= 2;
    if (offset_ >= range_) return ok_ ? std::optional(true) : std::nullopt;
    return renormalise() ? std::optional(false) : std::nullopt;
  }

 private:
  bool renormalise() {
    // Doubles the range, taking in one bit each time, until it is back at 256 or more. Once the
    // data runs out ok_ stays false, and every later flag comes back as nothing.
    while (ok_ && range_ < 256) {
      const auto bit = r_.bits(1);
      ok_ = bit.has_value();
      range_ <<= 1;
      offset_ = offset_ << 1 | bit.value_or(0);
    }
    return ok_;
  }
  BitReader& r_;
  std::uint32_t range_ = 510, offset_ = 0, state_ = 0;
  bool mps_ = false, ok_ = false;
};

// What the skip flags need from the slice header; both values matter only for arithmetic coding.
struct SliceHead {
  std::uint32_t cabac_init_idc = 0;
  std::int32_t qp = 0;
};

// A P slice header that keeps the one reference and marks nothing, read up to its data.
std::optional<SliceHead> read_p_head(BitReader& r, bool reference, const StreamFacts& facts) {
  const auto first_mb = r.ue(), type = r.ue(), pps = r.ue();
  if (first_mb != 0u || !type || *type % 5 != 0 || !pps || !r.skip(facts.log2_max_frame_num)) return std::nullopt;
  if (facts.poc_type != 2 || !facts.frame_mbs_only || facts.weighted_pred) return std::nullopt;
  if (facts.redundant_pic_cnt && !r.ue()) return std::nullopt;
  std::uint32_t refs = facts.ref_l0_default;
  const auto override_refs = r.bits(1);
  if (!override_refs) return std::nullopt;
  if (*override_refs) {
    const auto active = r.ue();
    if (!active) return std::nullopt;
    refs = *active + 1;
  }
  // Reordered lists or marking commands are read as something other than a copy.
  if (refs != 1 || r.bits(1) != 0u || (reference && r.bits(1) != 0u)) return std::nullopt;
  SliceHead head;
  if (facts.cabac) {
    const auto idc = r.ue();
    if (!idc || *idc > 2) return std::nullopt;
    head.cabac_init_idc = *idc;
  }
  // Always read, though only Cabac uses the value, because the deblocking fields and the slice
  // data come after it.
  const auto qp_delta = r.se();
  if (!qp_delta) return std::nullopt;
  head.qp = facts.pic_init_qp + *qp_delta;
  if (facts.deblocking_control) {
    const auto idc = r.ue();
    // Offsets follow unless the filter is off (1). They are only stepped over: between skipped
    // blocks with equal motion and no residual the filter changes nothing.
    if (!idc || (*idc != 1 && (!r.se() || !r.se()))) return std::nullopt;
  }
  return head;
}

bool every_block_skipped(BitReader& r, const SliceHead& head, const StreamFacts& facts) {
  if (!facts.cabac) {
    // Without arithmetic coding the whole picture is one run length: 240 skipped macroblocks are a
    // single code of 240, with only the stop bit and zeros behind it.
    return r.ue() == facts.macroblocks && r.at_trailing_bits();
  }
  if (!r.align()) return false;
  Cabac cabac(r, head.cabac_init_idc, head.qp);
  for (std::uint32_t mb = 0; mb < facts.macroblocks; ++mb) {
    // The end flag must be set at the last macroblock and at no other: two blocks read as skip, go
    // on, skip, end. Data that runs out compares unequal and fails too.
    if (cabac.skip_flag() != true || cabac.terminate() != (mb + 1 == facts.macroblocks)) return false;
  }
  return true;
}

}  // namespace

bool skips_every_block(std::span<const std::uint8_t> access_unit, const StreamFacts& facts) {
  // With zero macroblocks the arithmetic-coded loop would pass without reading a flag, so that
  // case is refused first. The second test guarantees exactly one unit, so the walk below sets the
  // result once.
  if (facts.macroblocks == 0 || !single_reference_p_slice(access_unit)) return false;
  bool skipped = false;
  core::annexb::for_each_nal(access_unit, [&](std::span<const std::uint8_t> nal) {
    const auto rbsp = unescape(nal.subspan(1));
    BitReader r(rbsp);
    const auto head = read_p_head(r, (nal[0] & 0x60) != 0, facts);
    skipped = head && every_block_skipped(r, *head, facts);
  });
  return skipped;
}

std::optional<std::uint32_t> frame_num(std::span<const std::uint8_t> access_unit, std::uint32_t log2_max_frame_num) {
  std::optional<std::uint32_t> found;
  bool seen = false;
  core::annexb::for_each_nal(access_unit, [&](std::span<const std::uint8_t> nal) {
    // The first slice decides: if its number cannot be read the result is nothing, even if a later
    // slice is readable.
    if (seen || !is_slice(nal)) return;
    seen = true;
    found = read_frame_num(nal, log2_max_frame_num);
  });
  return found;
}

bool FrameNumbers::renumber(std::vector<std::uint8_t>& access_unit) {
  const std::span<const std::uint8_t> au(access_unit);
  std::optional<std::uint32_t> number;
  bool reference = false;
  bool ok = true;
  // Rebuilt from the original bytes, with each slice replaced where its number changes.
  std::vector<std::uint8_t> out;
  std::size_t copied = 0;
  core::annexb::for_each_nal(au, [&](std::span<const std::uint8_t> nal) {
    if (!ok || !is_slice(nal)) return;
    if (!number) {
      const std::uint32_t max = 1u << log2_max_;
      // The count wraps at the field's size: with 4 bits, 15 is followed by 0.
      number = nal_type(nal) == kIdr ? 0 : (previous_reference_ + 1) % max;
      reference = (nal[0] & 0x60) != 0;
    }
    const auto written = read_frame_num(nal, log2_max_);
    if (!written) {
      ok = false;
      return;
    }
    // A slice that is already right is not copied here; its bytes go along with the next stretch
    // or the tail.
    if (*written == *number) return;
    const auto replaced = with_frame_num(nal, log2_max_, *number);
    if (!replaced) {
      ok = false;
      return;
    }
    // Needs the units to be views into the access unit itself, so that their addresses give
    // offsets. The stretch from the last replaced slice up to here, start codes and other units
    // included, is carried over unchanged.
    const auto begin = static_cast<std::size_t>(nal.data() - au.data());
    out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(copied), au.begin() + static_cast<std::ptrdiff_t>(begin));
    out.insert(out.end(), replaced->begin(), replaced->end());
    copied = begin + nal.size();
  });
  if (!ok) return false;
  // Reached only when every slice could be read, so a failed call leaves the count alone. A
  // non-reference picture takes the next number without using it up.
  if (number && reference) previous_reference_ = *number;
  if (copied == 0) return true;
  out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(copied), au.end());
  // Must come last: the views used above point into the old bytes, which this replaces.
  access_unit = std::move(out);
  return true;
}

}  // namespace qor::encode::h264_frames
