#pragma once
// H.264 Annex B streams: NAL iteration, parameter sets, the avcC record and MP4 sample form.

#include <cstdint>
#include <span>
#include <vector>

#include "qor-core/annexb.hpp"
#include "qor-core/errors.hpp"

namespace qor::mux::avc {

using Bytes = std::vector<std::uint8_t>;

struct AvcParameterSets {
  std::vector<Bytes> sps;
  std::vector<Bytes> pps;
  bool operator==(const AvcParameterSets&) const = default;
};

using core::annexb::for_each_nal;
using core::annexb::nal_units;

AvcParameterSets split_parameter_sets(std::span<const std::uint8_t> annexb);
core::Result<Bytes> build_avcc(const AvcParameterSets& sets);
// Length-prefixed NAL units without parameter sets and delimiters; empty when nothing is left.
Bytes annexb_to_sample(std::span<const std::uint8_t> access_unit);
bool is_keyframe(std::span<const std::uint8_t> access_unit);

namespace detail {
// Appends `unit` to `list` unless a byte-identical unit is already there.
void push_unique(std::vector<Bytes>& list, std::span<const std::uint8_t> unit);
void put_u32_be(Bytes& out, std::uint32_t v);
}  // namespace detail

}  // namespace qor::mux::avc
