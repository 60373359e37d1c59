#pragma once
// Monitor and window capture on X11: XShm grabs of the monitor's rectangle of the root window, XComposite
// pixmaps of a window, the cursor from XFixes and changes from XDamage, on one X connection per source.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "qor-capture/source.hpp"
#include "qor-capture/surface.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::x11_capture {

class X11CaptureSource final : public source::CaptureSource {
 public:
  // Captures a top-level window; a minimized window gives frames of content 0x0 until it is restored.
  static core::Result<X11CaptureSource> for_window(surface::DevicePtr device, const core::WindowInfo& window,
                                                   const source::CaptureOptions& options);
  // Captures a RandR monitor's rectangle of the screen; SourceNotFound when the monitor is gone.
  static core::Result<X11CaptureSource> for_monitor(surface::DevicePtr device, const core::MonitorInfo& monitor,
                                                    const source::CaptureOptions& options);

  X11CaptureSource(X11CaptureSource&&) noexcept;
  X11CaptureSource& operator=(X11CaptureSource&&) noexcept;
  ~X11CaptureSource() override;

  const std::string& name() const override;
  core::Luid adapter_luid() const override;
  // A frame arrives at start, after every change of the picture, and on pointer motion when the cursor
  // is drawn; never sooner than the minimum update interval after the previous one.
  core::Result<std::optional<source::CapturedFrame>> next_frame(std::chrono::nanoseconds timeout) override;
  void stop() override;
  source::SourceOffers offers() const override;

 private:
  // The capturer of one kind (monitor or window).
  explicit X11CaptureSource(std::unique_ptr<source::CaptureSource> capturer);
  std::unique_ptr<source::CaptureSource> capturer_;
};

// The interval in 100-ns units, truncated; negative gives 0.
std::int64_t interval_100ns(std::chrono::nanoseconds interval);
// The bounding box of changed rectangles; 0, 0, 0x0 for none.
core::Rect dirty_bounds(std::span<const core::Rect> rects);

}  // namespace qor::capture::x11_capture
