#pragma once
// Annex B byte streams (H.264 and HEVC alike): finding the NAL units behind their start codes. Both the
// encoder, which rewrites its own slices, and the file writer, which repacks them, walk streams this way.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qor::core::annexb {

// Where the first start code at or after `from` begins, and where the payload after it begins;
// {len, len} when there is none.
struct StartCode {
  std::size_t code;
  std::size_t payload;
};
StartCode find_start_code(std::span<const std::uint8_t> buf, std::size_t from);

// Calls `fn(payload)` for every non-empty NAL unit behind a start code, in order.
template <class Fn>
void for_each_nal(std::span<const std::uint8_t> buf, Fn&& fn) {
  const std::size_t len = buf.size();
  std::size_t p = 0;
  while (p + 2 < len) {
    const auto start = find_start_code(buf, p);
    if (start.payload >= len && start.code >= len) return;
    const std::size_t end = find_start_code(buf, start.payload).code;
    p = end;
    if (end > start.payload) fn(buf.subspan(start.payload, end - start.payload));
  }
}

// The payloads of the non-empty NAL units of an Annex B buffer, in order (views into `buf`).
std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> buf);

}  // namespace qor::core::annexb
