#include "qor-core/annexb.hpp"

#include <cstring>

namespace qor::core::annexb {

// Same result as testing every position from `from` for 00 00 01 and 00 00 00 01, but jumps between
// 0x01 bytes with memchr: slice data is long and start codes are rare.
StartCode find_start_code(std::span<const std::uint8_t> b, std::size_t from) {
  const std::size_t len = b.size();
  std::size_t k = from + 2;
  while (k < len) {
    const void* hit = std::memchr(b.data() + k, 1, len - k);
    if (!hit) break;
    k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b.data());
    if (b[k - 1] == 0 && b[k - 2] == 0) {
      if (k >= from + 3 && b[k - 3] == 0) return {k - 3, k + 1};
      return {k - 2, k + 1};
    }
    ++k;
  }
  return {len, len};
}

std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> buf) {
  std::vector<std::span<const std::uint8_t>> out;
  for_each_nal(buf, [&](std::span<const std::uint8_t> nal) { out.push_back(nal); });
  return out;
}

}  // namespace qor::core::annexb
