/*
 * Turns HEVC Annex B data into the two forms an MP4 file needs: the hvcC record and
 * length-prefixed samples. split_parameter_sets sorts the VPS, SPS and PPS units into lists, and
 * build_hvcc writes those lists into the record after reading the first SPS through sps_rbsp,
 * BitReader and read_sps. Samples take a separate path: annexb_to_sample drops the parameter sets
 * and delimiters, while is_keyframe looks only at unit types. Errors travel back as Result or
 * Status values, and the first one ends the build.
 */
#include "qor-mux/hevc.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qor-mux/avc.hpp"

namespace qor::mux::hevc {

using core::EngineError;

namespace {

constexpr std::uint8_t kVps = 32;
constexpr std::uint8_t kSps = 33;
constexpr std::uint8_t kPps = 34;
constexpr std::uint8_t kAud = 35;

// Bits 1 to 6 of the first header byte hold the type: 0x42 gives 33, an SPS. The unit must hold at
// least one byte.
std::uint8_t nal_type(std::span<const std::uint8_t> nal) { return (nal[0] >> 1) & 0x3F; }

EngineError truncated() { return EngineError::other("SPS 在讀完之前就結束了"); }

void put_u16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Starts at byte 2 to leave out the NAL header, then undoes emulation prevention: a 3 after two
// zeros is dropped, so 00 00 03 01 becomes 00 00 01. Without this, later fields would be read at
// shifted bit positions.
Bytes sps_rbsp(const Bytes& sps) {
  Bytes out;
  out.reserve(sps.size());
  int zeros = 0;
  for (std::size_t i = 2; i < sps.size(); ++i) {
    const std::uint8_t b = sps[i];
    if (zeros >= 2 && b == 3) {
      // The zero count restarts at a dropped byte, so 00 00 03 00 00 03 loses both threes.
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Count and lengths are written as 16 bits, so callers must run check_hvcc_limits first.
void put_array(Bytes& out, std::uint8_t head, const std::vector<Bytes>& units) {
  out.push_back(head);
  put_u16(out, units.size());
  for (const auto& u : units) {
    put_u16(out, u.size());
    out.insert(out.end(), u.begin(), u.end());
  }
}

}  // namespace

core::Result<std::uint32_t> BitReader::read_bits(unsigned n) {
  if (n > 32) return core::fail(EngineError::other("一次最多讀 32 位元"));
  // Checked before any bit is taken, so a failed read leaves the position where it was.
  if (pos_ + n > static_cast<std::uint64_t>(data_.size()) * 8) return core::fail(truncated());
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i, ++pos_) {
    const unsigned bit = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    v = (v << 1) | bit;
  }
  return v;
}

core::Result<std::uint64_t> BitReader::read_u48() {
  auto hi = read_bits(16);
  if (!hi) return core::fail(hi.error());
  auto lo = read_bits(32);
  if (!lo) return core::fail(lo.error());
  // The first 16 bits read become bits 47 to 32. If the second read fails, the position has still
  // moved past the first.
  return (static_cast<std::uint64_t>(*hi) << 32) | *lo;
}

core::Status BitReader::skip_bits(std::uint64_t n) {
  while (n > 0) {
    // read_bits takes at most 32 bits, so a skip of 88 goes as 32, 32 and 24.
    const unsigned piece = static_cast<unsigned>(std::min<std::uint64_t>(n, 32));
    if (auto r = read_bits(piece); !r) return core::fail(r.error());
    n -= piece;
  }
  return {};
}

core::Result<std::uint32_t> BitReader::read_ue() {
  unsigned zeros = 0;
  for (;;) {
    auto bit = read_bits(1);
    if (!bit) return core::fail(bit.error());
    if (*bit == 1) break;
    // At most 31 leading zeros are accepted, which keeps the 32-bit shift below defined and the
    // result within 32 bits.
    if (++zeros == 32) return core::fail(EngineError::other("指數哥倫布編碼異常"));
  }
  if (zeros == 0) return 0u;
  auto rest = read_bits(zeros);
  if (!rest) return core::fail(rest.error());
  // For 00100 there are two zeros, so the base is 3, and the two remaining bits add 0, giving 3.
  return ((1u << zeros) - 1) + *rest;
}

HevcParameterSets split_parameter_sets(std::span<const std::uint8_t> annexb) {
  HevcParameterSets sets;
  avc::for_each_nal(annexb, [&](std::span<const std::uint8_t> nal) {
    switch (nal_type(nal)) {
      case kVps: avc::detail::push_unique(sets.vps, nal); break;
      case kSps: avc::detail::push_unique(sets.sps, nal); break;
      case kPps: avc::detail::push_unique(sets.pps, nal); break;
      default: break;
    }
  });
  return sets;
}

namespace {

// What hvcC repeats of the first SPS: profile, tier and level, the sub-layers, chroma format, bit depths.
struct SpsSummary {
  // Kept as coded in the SPS, one less than the number of temporal layers.
  unsigned sub_layers = 0;
  unsigned nesting = 0;
  std::uint8_t profile_byte = 0;
  std::uint32_t compat = 0;
  std::uint64_t constraints = 0;
  std::uint32_t level = 0;
  std::uint32_t chroma = 0;
  // Both depths are stored minus 8, so 10-bit video gives 2.
  std::uint32_t depth_luma = 0;
  std::uint32_t depth_chroma = 0;
};

// Passes the sub-layers' part of profile_tier_level.
core::Status skip_sub_layers(BitReader& br, unsigned sub_layers) {
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (unsigned i = 0; i < sub_layers; ++i) {
    auto p = br.read_bits(1);
    if (!p) return core::fail(p.error());
    auto q = br.read_bits(1);
    if (!q) return core::fail(q.error());
    profile_present[i] = *p == 1;
    level_present[i] = *q == 1;
  }
  // The flag pairs are padded to eight: two sub-layers use 4 bits and 12 more are skipped. With no
  // sub-layers this padding is absent from the stream, so the caller must not call in that case.
  if (auto s = br.skip_bits(2ull * (8 - sub_layers)); !s) return s;
  // Needs its own loop because all the flags come before the first sub-layer's data.
  for (unsigned i = 0; i < sub_layers; ++i) {
    if (profile_present[i])
      if (auto s = br.skip_bits(88); !s) return s;
    if (level_present[i])
      if (auto s = br.skip_bits(8); !s) return s;
  }
  return {};
}

// The walk stops at the first reader error, which is the build's error.
core::Result<SpsSummary> read_sps(const Bytes& rbsp) {
  if (rbsp.size() < 2) return core::fail(truncated());
  SpsSummary sps;
  // Byte 0 holds a 4-bit VPS id, 3 bits for the sub-layers and the nesting flag; 0x04 gives 2
  // sub-layers without nesting.
  sps.sub_layers = (rbsp[0] >> 1) & 7;
  sps.nesting = rbsp[0] & 1;
  sps.profile_byte = rbsp[1];

  // Bit 16 is where the compatibility flags start, after the two bytes taken directly above.
  BitReader br(rbsp, 16);
  auto c = br.read_bits(32);
  if (!c) return core::fail(c.error());
  sps.compat = *c;
  auto k = br.read_u48();
  if (!k) return core::fail(k.error());
  sps.constraints = *k;
  auto l = br.read_bits(8);
  if (!l) return core::fail(l.error());
  sps.level = *l;
  if (sps.sub_layers > 0)
    if (auto s = skip_sub_layers(br, sps.sub_layers); !s) return core::fail(s.error());
  auto ue = [&](std::uint32_t* into) -> core::Status {
    auto v = br.read_ue();
    if (!v) return core::fail(v.error());
    if (into) *into = *v;
    return {};
  };
  if (auto s = ue(nullptr); !s) return core::fail(s.error());  // sps_seq_parameter_set_id
  if (auto s = ue(&sps.chroma); !s) return core::fail(s.error());
  // Only chroma format 3 (4:4:4) carries the separate colour plane flag; missing it would shift
  // every later field by one bit.
  if (sps.chroma == 3)
    if (auto s = br.skip_bits(1); !s) return core::fail(s.error());
  if (auto s = ue(nullptr); !s) return core::fail(s.error());  // width
  if (auto s = ue(nullptr); !s) return core::fail(s.error());  // height
  auto window = br.read_bits(1);
  if (!window) return core::fail(window.error());
  // The four window offsets are not kept, but must be read to reach the bit depths.
  if (*window == 1)
    for (int i = 0; i < 4; ++i)
      if (auto s = ue(nullptr); !s) return core::fail(s.error());
  if (auto s = ue(&sps.depth_luma); !s) return core::fail(s.error());
  if (auto s = ue(&sps.depth_chroma); !s) return core::fail(s.error());
  return sps;
}

core::Status check_hvcc_limits(const HevcParameterSets& sets) {
  if (sets.vps.size() > 0xFFFF || sets.sps.size() > 0xFFFF || sets.pps.size() > 0xFFFF)
    return core::fail(EngineError::other("參數集數量超出 hvcC 可表示的範圍"));
  // A 16-bit length field cannot describe a larger unit; writing it truncated would corrupt the file.
  const auto too_long = [](const Bytes& u) { return u.size() > 0xFFFF; };
  if (std::ranges::any_of(sets.vps, too_long) || std::ranges::any_of(sets.sps, too_long) ||
      std::ranges::any_of(sets.pps, too_long))
    return core::fail(EngineError::other("參數集長度超出 hvcC 可表示的範圍"));
  return {};
}

}  // namespace

core::Result<Bytes> build_hvcc(const HevcParameterSets& sets) {
  if (sets.sps.empty()) return core::fail(EngineError::other("建立 hvcC 需要至少一個 SPS"));
  if (sets.vps.empty()) return core::fail(EngineError::other("建立 hvcC 需要至少一個 VPS"));
  if (sets.pps.empty()) return core::fail(EngineError::other("建立 hvcC 需要至少一個 PPS"));
  const Bytes& first = sets.sps.front();
  if (first.size() <= 2) return core::fail(EngineError::other(fmt::format("SPS 只有 {} 位元組", first.size())));

  const auto read = read_sps(sps_rbsp(first));
  if (!read) return core::fail(read.error());
  const SpsSummary& sps = *read;
  // Runs before anything is written, since put_u16 keeps only the low 16 bits.
  if (auto s = check_hvcc_limits(sets); !s) return core::fail(s.error());

  Bytes out;
  out.reserve(23 + 3 * 3 + 64);
  out.push_back(1);
  out.push_back(sps.profile_byte);
  avc::detail::put_u32_be(out, sps.compat);
  // Six bytes, highest first.
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(sps.constraints >> shift));
  out.push_back(static_cast<std::uint8_t>(sps.level));
  // Four reserved one bits followed by a 12-bit minimum spatial segmentation of 0.
  put_u16(out, 0xF000);
  out.push_back(0xFC);
  // Reserved bits are set to one above the value: chroma 1 gives 0xFD, and below a luma depth of 2
  // gives 0xFA.
  out.push_back(static_cast<std::uint8_t>(0xFC | (sps.chroma & 3)));
  out.push_back(static_cast<std::uint8_t>(0xF8 | (sps.depth_luma & 7)));
  out.push_back(static_cast<std::uint8_t>(0xF8 | (sps.depth_chroma & 7)));
  put_u16(out, 0);
  // Packs the temporal layer count, the nesting flag and the NAL length size minus one. The final
  // 3 means 4-byte lengths and must agree with the prefix annexb_to_sample writes. With sub_layers
  // 2 and no nesting the byte is 0x1B.
  out.push_back(static_cast<std::uint8_t>((((sps.sub_layers + 1) & 7) << 3) | (sps.nesting << 2) | 3));
  out.push_back(3);
  // The head byte is 0x80, marking the array as complete, plus the NAL type: 0xA0 for 32.
  put_array(out, 0xA0, sets.vps);
  put_array(out, 0xA1, sets.sps);
  put_array(out, 0xA2, sets.pps);
  return out;
}

Bytes annexb_to_sample(std::span<const std::uint8_t> access_unit) {
  Bytes out;
  out.reserve(access_unit.size() + 16);
  avc::for_each_nal(access_unit, [&](std::span<const std::uint8_t> nal) {
    const auto t = nal_type(nal);
    // Parameter sets are left out because the record carries them, in arrays marked complete.
    if (t == kVps || t == kSps || t == kPps || t == kAud) return;
    avc::detail::put_u32_be(out, static_cast<std::uint32_t>(nal.size()));
    out.insert(out.end(), nal.begin(), nal.end());
  });
  return out;
}

bool is_keyframe(std::span<const std::uint8_t> access_unit) {
  bool key = false;
  avc::for_each_nal(access_unit, [&](std::span<const std::uint8_t> nal) {
    const auto t = nal_type(nal);
    // One matching unit is enough, and later units cannot clear the result.
    key = key || (t >= 16 && t <= 21);
  });
  return key;
}

}  // namespace qor::mux::hevc
