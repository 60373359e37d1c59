#pragma once
// HEVC Annex B streams: parameter sets, the hvcC record (from the first SPS) and MP4 sample form.

#include <cstdint>
#include <span>
#include <vector>

#include "qor-core/errors.hpp"

namespace qor::mux::hevc {

using Bytes = std::vector<std::uint8_t>;

struct HevcParameterSets {
  std::vector<Bytes> vps;
  std::vector<Bytes> sps;
  std::vector<Bytes> pps;
  bool operator==(const HevcParameterSets&) const = default;
};

// Reads an RBSP most significant bit first.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> rbsp, std::uint64_t bit_pos = 0) : data_(rbsp), pos_(bit_pos) {}
  core::Result<std::uint32_t> read_bits(unsigned n);
  core::Result<std::uint64_t> read_u48();
  core::Status skip_bits(std::uint64_t n);
  // Unsigned exp-Golomb.
  core::Result<std::uint32_t> read_ue();
  std::uint64_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t pos_;
};

HevcParameterSets split_parameter_sets(std::span<const std::uint8_t> annexb);
core::Result<Bytes> build_hvcc(const HevcParameterSets& sets);
// Length-prefixed NAL units without parameter sets and delimiters; empty when nothing is left.
Bytes annexb_to_sample(std::span<const std::uint8_t> access_unit);
// True for BLA, IDR and CRA pictures.
bool is_keyframe(std::span<const std::uint8_t> access_unit);

}  // namespace qor::mux::hevc
