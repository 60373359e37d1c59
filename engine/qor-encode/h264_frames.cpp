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

std::uint8_t nal_type(std::span<const std::uint8_t> nal) { return nal[0] & 0x1F; }
bool is_slice(std::span<const std::uint8_t> nal) { return nal_type(nal) == kSlice || nal_type(nal) == kIdr; }

// The payload bytes of a NAL unit with the emulation-prevention bytes taken out.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> out;
  out.reserve(nal.size());
  std::size_t zeros = 0;
  for (const std::uint8_t b : nal) {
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

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint32_t> bits(std::uint32_t n) {
    if (n > 32 || pos_ + n > bytes_.size() * 8) return std::nullopt;
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < n; ++i, ++pos_) v = v << 1 | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    return static_cast<std::uint32_t>(v);
  }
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

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

bool high_profile(std::uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: return true;
    default: return false;
  }
}

bool read_sps(std::span<const std::uint8_t> nal, StreamFacts& facts) {
  const auto rbsp = unescape(nal.subspan(1));
  BitReader r(rbsp);
  const auto profile = r.bits(8);
  if (!profile || !r.bits(16) || !r.ue()) return false;
  if (high_profile(*profile)) {
    const auto chroma = r.ue();
    if (!chroma || *chroma == 3) return false;  // separate colour planes put a field before the frame number
    const auto luma_depth = r.ue(), chroma_depth = r.ue(), bypass = r.bits(1), scaling = r.bits(1);
    if (!luma_depth || !chroma_depth || !bypass || !scaling || *scaling) return false;
  }
  const auto log2_frame = r.ue(), poc = r.ue();
  if (!log2_frame || !poc || *log2_frame > 12) return false;
  if (*poc == 0) {
    if (!r.ue()) return false;
  } else if (*poc == 1) {
    return false;
  }
  const auto refs = r.ue(), gaps = r.bits(1), w = r.ue(), h = r.ue(), frames_only = r.bits(1);
  if (!refs || !gaps || !w || !h || !frames_only) return false;
  facts.log2_max_frame_num = *log2_frame + 4;
  facts.poc_type = *poc;
  facts.max_ref_frames = *refs;
  facts.frame_mbs_only = *frames_only != 0;
  return true;
}

bool read_pps(std::span<const std::uint8_t> nal, StreamFacts& facts) {
  const auto rbsp = unescape(nal.subspan(1));
  BitReader r(rbsp);
  const auto pps = r.ue(), sps = r.ue(), entropy = r.bits(1), field_order = r.bits(1), groups = r.ue();
  if (!pps || !sps || !entropy || !field_order || !groups || *groups != 0) return false;
  const auto l0 = r.ue(), l1 = r.ue(), weighted = r.bits(1);
  if (!l0 || !l1 || !weighted) return false;
  facts.weighted_pred = *weighted != 0;
  return true;
}

// Where a slice's frame number lies in its payload (bits after the NAL header byte), read from the
// payload's first bytes.
std::optional<std::size_t> frame_num_position(std::span<const std::uint8_t> rbsp) {
  BitReader r(rbsp);
  if (!r.ue() || !r.ue() || !r.ue()) return std::nullopt;  // first macroblock, slice type, picture parameter set
  return r.position();
}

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
  for (std::uint32_t i = 0; i < log2_max; ++i) {
    const std::size_t bit = *at + i;
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((value >> (log2_max - 1 - i)) & 1u) {
      rbsp[bit / 8] |= mask;
    } else {
      rbsp[bit / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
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

bool repeatable(const StreamFacts& facts) {
  return facts.poc_type == 2 && facts.max_ref_frames == 1 && facts.frame_mbs_only && !facts.weighted_pred;
}

bool single_reference_p_slice(std::span<const std::uint8_t> access_unit) {
  int slices = 0;
  bool ok = true;
  core::annexb::for_each_nal(access_unit, [&](std::span<const std::uint8_t> nal) {
    if (nal_type(nal) != kSlice || (nal[0] & 0x60) == 0 || ++slices > 1) {
      ok = false;
      return;
    }
    const auto head = unescape(nal.subspan(1, std::min(nal.size() - 1, kHeaderBytes)));
    BitReader r(head);
    const auto first_mb = r.ue(), type = r.ue();
    ok = ok && first_mb == 0u && type && *type % 5 == 0;
  });
  return ok && slices == 1;
}

std::optional<std::uint32_t> frame_num(std::span<const std::uint8_t> access_unit, std::uint32_t log2_max_frame_num) {
  std::optional<std::uint32_t> found;
  bool seen = false;
  core::annexb::for_each_nal(access_unit, [&](std::span<const std::uint8_t> nal) {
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
      number = nal_type(nal) == kIdr ? 0 : (previous_reference_ + 1) % max;
      reference = (nal[0] & 0x60) != 0;
    }
    const auto written = read_frame_num(nal, log2_max_);
    if (!written) {
      ok = false;
      return;
    }
    if (*written == *number) return;
    const auto replaced = with_frame_num(nal, log2_max_, *number);
    if (!replaced) {
      ok = false;
      return;
    }
    const auto begin = static_cast<std::size_t>(nal.data() - au.data());
    out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(copied), au.begin() + static_cast<std::ptrdiff_t>(begin));
    out.insert(out.end(), replaced->begin(), replaced->end());
    copied = begin + nal.size();
  });
  if (!ok) return false;
  if (number && reference) previous_reference_ = *number;
  if (copied == 0) return true;
  out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(copied), au.end());
  access_unit = std::move(out);
  return true;
}

}  // namespace qor::encode::h264_frames
