#pragma once
// The refresh band of the X11 capture: a few rows of the picture read again on every step, so every
// row is read at least once a cycle whatever XDamage reports. The band owns the schedule; the capture
// owns the reading.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

#include "qor-core/errors.hpp"

namespace qor::capture::x11_band {

class RefreshBand {
 public:
  // Reads content rows [first, first + count) into band rows [to, to + count).
  using Read = std::function<core::Status(std::uint32_t first, std::uint32_t count, std::uint32_t to)>;

  // Every row is read again at least this often while reads succeed.
  static constexpr std::int64_t kCycleNs = 900'000'000;
  // Passes are this far apart; each reads the rows the cycle has come to since.
  static constexpr std::int64_t kStepNs = 100'000'000;

  // The most rows one pass reads of a picture `height` rows tall: the height the band's memory needs.
  static std::uint32_t most_rows(std::uint32_t height) { return height / 4 + 1; }

  // Nothing is owed before `now`: the cycle counts from here.
  void restart(std::int64_t now) {
    read_to_ns_ = now;
    retry_ns_ = now;
  }
  // The moment the next pass has something to do.
  std::int64_t due() const { return std::max(read_to_ns_ + kStepNs, retry_ns_); }
  // The row the next pass reads first.
  std::uint32_t next_row() const { return row_; }

  // Reads, through `read`, the rows of a picture `height` rows tall that the cycle has come to since
  // the last pass. A failed read ends the pass: its rows and the ones after it stay owed and come first
  // in a pass one step later. Returns the error of a failure that follows a good read (or the start),
  // so a run of failures is told once.
  std::optional<core::EngineError> pass(std::int64_t now, std::uint32_t height, const Read& read);

 private:
  std::int64_t read_to_ns_ = 0;  // the rows owed up to this moment are read
  std::int64_t retry_ns_ = 0;    // no pass before this moment after a failed read
  std::uint32_t row_ = 0;
  bool failing_ = false;
};

}  // namespace qor::capture::x11_band
