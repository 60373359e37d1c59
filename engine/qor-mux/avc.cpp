/*
 * Turns H.264 Annex B streams into the pieces an MP4 track needs. The functions that read a stream
 * walk its NAL units with for_each_nal and choose by the type in each unit's first byte.
 * split_parameter_sets gathers the SPS and PPS units that build_avcc packs into the configuration
 * record, while annexb_to_sample and is_keyframe treat one access unit at a time. No state is kept
 * between calls.
 */
#include "qor-mux/avc.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace qor::mux::avc {

namespace detail {

// Units keep the order in which they first appear, and that order decides which SPS gives
// build_avcc its profile bytes.
void push_unique(std::vector<Bytes>& list, std::span<const std::uint8_t> unit) {
  for (const auto& u : list)
    if (std::ranges::equal(u, unit)) return;
  list.emplace_back(unit.begin(), unit.end());
}

void put_u32_be(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace detail

namespace {

constexpr std::uint8_t kIdr = 5;
constexpr std::uint8_t kSps = 7;
constexpr std::uint8_t kPps = 8;
constexpr std::uint8_t kAud = 9;

// The low five bits are the type, so 0x65 gives 5. The first byte is read unchecked, so nal must
// not be empty.
std::uint8_t nal_type(std::span<const std::uint8_t> nal) { return nal[0] & 0x1F; }

void put_u16_be(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

AvcParameterSets split_parameter_sets(std::span<const std::uint8_t> annexb) {
  AvcParameterSets sets;
  for_each_nal(annexb, [&](std::span<const std::uint8_t> nal) {
    const auto t = nal_type(nal);
    if (t == kSps) detail::push_unique(sets.sps, nal);
    if (t == kPps) detail::push_unique(sets.pps, nal);
  });
  return sets;
}

core::Result<Bytes> build_avcc(const AvcParameterSets& sets) {
  using core::EngineError;
  if (sets.sps.empty()) return core::fail(EngineError::other("建立 avcC 需要至少一個 SPS"));
  const Bytes& first = sets.sps.front();
  if (first.size() < 4)
    return core::fail(EngineError::other(fmt::format("SPS 只有 {} 位元組，不足以讀出 profile", first.size())));
  if (sets.pps.empty()) return core::fail(EngineError::other("建立 avcC 需要至少一個 PPS"));
  // The record has five bits for the SPS count and eight for the PPS count, hence at most 31 and
  // 255.
  if (sets.sps.size() >= 32 || sets.pps.size() >= 256)
    return core::fail(EngineError::other("參數集數量超出 avcC 可表示的範圍"));
  // A 16-bit length field cannot describe a larger unit; writing it truncated would corrupt the file.
  const auto too_long = [](const Bytes& u) { return u.size() > 0xFFFF; };
  if (std::ranges::any_of(sets.sps, too_long) || std::ranges::any_of(sets.pps, too_long))
    return core::fail(EngineError::other("參數集長度超出 avcC 可表示的範圍"));

  Bytes out;
  out.reserve(7 + 2 * (sets.sps.size() + sets.pps.size()) + 64);
  out.push_back(1);
  out.push_back(first[1]);
  out.push_back(first[2]);
  out.push_back(first[3]);
  // Six reserved one bits, then 3 for "length size minus one": this announces the four-byte
  // lengths annexb_to_sample writes, so the two must change together.
  out.push_back(0xFF);
  out.push_back(static_cast<std::uint8_t>(0xE0 | sets.sps.size()));
  for (const auto& s : sets.sps) {
    put_u16_be(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  out.push_back(static_cast<std::uint8_t>(sets.pps.size()));
  for (const auto& p : sets.pps) {
    put_u16_be(out, p.size());
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

Bytes annexb_to_sample(std::span<const std::uint8_t> access_unit) {
  Bytes out;
  // A three-byte start code grows by one byte when a four-byte length replaces it, so the output
  // can outgrow the input.
  out.reserve(access_unit.size() + 16);
  for_each_nal(access_unit, [&](std::span<const std::uint8_t> nal) {
    const auto t = nal_type(nal);
    if (t == kSps || t == kPps || t == kAud) return;
    detail::put_u32_be(out, static_cast<std::uint32_t>(nal.size()));
    out.insert(out.end(), nal.begin(), nal.end());
  });
  return out;
}

bool is_keyframe(std::span<const std::uint8_t> access_unit) {
  bool key = false;
  for_each_nal(access_unit, [&](std::span<const std::uint8_t> nal) { key = key || nal_type(nal) == kIdr; });
  return key;
}

}  // namespace qor::mux::avc
