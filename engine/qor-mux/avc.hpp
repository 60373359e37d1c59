#pragma once
// H.264 Annex B streams: NAL iteration, parameter sets, the avcC record and MP4 sample form.

#include <cstdint>
#include <span>
#include <vector>

#include "qor-core/errors.hpp"

namespace qor::mux::avc {

using Bytes = std::vector<std::uint8_t>;

struct AvcParameterSets {
  std::vector<Bytes> sps;
  std::vector<Bytes> pps;
  bool operator==(const AvcParameterSets&) const = default;
};

// Calls `fn(payload)` for every non-empty NAL unit behind a start code, in order.
template <class Fn>
void for_each_nal(std::span<const std::uint8_t> buf, Fn&& fn);

// The payloads of the non-empty NAL units of an Annex B buffer, in order (views into `buf`).
std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> buf);

AvcParameterSets split_parameter_sets(std::span<const std::uint8_t> annexb);
core::Result<Bytes> build_avcc(const AvcParameterSets& sets);
// Length-prefixed NAL units without parameter sets and delimiters; empty when nothing is left.
Bytes annexb_to_sample(std::span<const std::uint8_t> access_unit);
bool is_keyframe(std::span<const std::uint8_t> access_unit);

namespace detail {
// Position of the payload after the first start code at or after `from`, and where that code began;
// {len, len} when there is none.
struct StartCode {
  std::size_t code;
  std::size_t payload;
};
StartCode find_start_code(std::span<const std::uint8_t> buf, std::size_t from);
// Appends `unit` to `list` unless a byte-identical unit is already there.
void push_unique(std::vector<Bytes>& list, std::span<const std::uint8_t> unit);
void put_u32_be(Bytes& out, std::uint32_t v);
}  // namespace detail

template <class Fn>
void for_each_nal(std::span<const std::uint8_t> buf, Fn&& fn) {
  const std::size_t len = buf.size();
  std::size_t p = 0;
  while (p + 2 < len) {
    const auto start = detail::find_start_code(buf, p);
    if (start.payload >= len && start.code >= len) return;
    const std::size_t end = detail::find_start_code(buf, start.payload).code;
    p = end;
    if (end > start.payload) fn(buf.subspan(start.payload, end - start.payload));
  }
}

}  // namespace qor::mux::avc
