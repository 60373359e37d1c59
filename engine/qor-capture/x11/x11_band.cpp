/*
 * Spreads reading a picture over a cycle in small passes. The row cursor wraps at the bottom,
 * while a separate time mark records how far the owed rows are paid off.
 */
#include "qor-capture/x11/x11_band.hpp"

namespace qor::capture::x11_band {

std::optional<core::EngineError> RefreshBand::pass(std::int64_t now, std::uint32_t height, const Read& read) {
  if (height == 0 || now < due()) return std::nullopt;
  const std::int64_t elapsed = std::min(now - read_to_ns_, kCycleNs);
  // Rounded up: 100 rows after 100 ms of the 900 ms cycle give 12, not 11.
  const auto wanted =
      static_cast<std::uint32_t>((static_cast<std::int64_t>(height) * elapsed + kCycleNs - 1) / kCycleNs);
  const std::uint32_t rows = std::clamp<std::uint32_t>(wanted, 1, std::min(most_rows(height), height));
  std::uint32_t done = 0;
  std::optional<core::EngineError> failure;
  while (done < rows) {
    const std::uint32_t first = row_ % height;
    // A pass stops at the bottom edge and goes on from row 0: 12 rows from row 95 of 100 are read
    // as 5, then 7.
    const std::uint32_t n = std::min(rows - done, height - first);
    if (auto read_now = read(first, n, done); !read_now) {
      failure = read_now.error();
      break;
    }
    row_ = (first + n) % height;
    done += n;
  }
  // Only rows really read count: a band that fell behind, or failed, catches up over the next passes.
  read_to_ns_ = done < wanted ? read_to_ns_ + static_cast<std::int64_t>(done) * kCycleNs / height : now;
  if (!failure) {
    failing_ = false;
    return std::nullopt;
  }
  retry_ns_ = now + kStepNs;
  if (failing_) return std::nullopt;
  failing_ = true;
  return failure;
}

}  // namespace qor::capture::x11_band
