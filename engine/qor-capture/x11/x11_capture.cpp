/*
 * Wraps the capturer of one kind behind a movable source that forwards its calls to it, and holds
 * two helpers for update intervals and changed areas. The wrapper owns the capturer and stops it
 * before letting it go, on destruction and on move assignment alike.
 */
#include "qor-capture/x11/x11_capture.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include <fmt/format.h>


namespace qor::capture::x11_capture {

std::int64_t interval_100ns(std::chrono::nanoseconds interval) { return std::max<std::int64_t>(interval.count(), 0) / 100; }

// Folds the edges of the rectangles into one box: 8x8 blocks at 10,10 and 460,340 give 10,10 with
// size 458x338.
core::Rect dirty_bounds(std::span<const core::Rect> rects) {
  if (rects.empty()) return {};
  std::int32_t left = std::numeric_limits<std::int32_t>::max();
  std::int32_t top = std::numeric_limits<std::int32_t>::max();
  std::int32_t right = std::numeric_limits<std::int32_t>::min();
  std::int32_t bottom = std::numeric_limits<std::int32_t>::min();
  for (const auto& r : rects) {
    left = std::min(left, r.x);
    top = std::min(top, r.y);
    right = std::max(right, static_cast<std::int32_t>(r.x + static_cast<std::int32_t>(r.width)));
    bottom = std::max(bottom, static_cast<std::int32_t>(r.y + static_cast<std::int32_t>(r.height)));
  }
  // Rectangles without any extent leave no box, and the unsigned sizes below need positive
  // differences.
  if (left >= right || top >= bottom) return {};
  return core::Rect{left, top, static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

// for_monitor and for_window live beside the capturer of their kind.
X11CaptureSource::X11CaptureSource(std::unique_ptr<source::CaptureSource> capturer) : capturer_(std::move(capturer)) {}
X11CaptureSource::X11CaptureSource(X11CaptureSource&&) noexcept = default;
X11CaptureSource& X11CaptureSource::operator=(X11CaptureSource&& other) noexcept {
  if (this != &other) {
    // The old capturer must stop before it is replaced; the self check keeps an assignment to
    // itself from ending a running capture.
    stop();
    capturer_ = std::move(other.capturer_);
  }
  return *this;
}
X11CaptureSource::~X11CaptureSource() { stop(); }

const std::string& X11CaptureSource::name() const { return capturer_->name(); }
core::Luid X11CaptureSource::adapter_luid() const { return capturer_->adapter_luid(); }

core::Result<std::optional<source::CapturedFrame>> X11CaptureSource::next_frame(std::chrono::nanoseconds timeout) {
  return capturer_->next_frame(timeout);
}

source::SourceOffers X11CaptureSource::offers() const { return capturer_->offers(); }

void X11CaptureSource::stop() {
  // Null after a move, and the destructor still comes through here.
  if (capturer_) capturer_->stop();
}

}  // namespace qor::capture::x11_capture
