#pragma once
// The overlay layers of one frame of the video thread: the webcam, the watermark and the mouse effects,
// placed on the canvas from where the pointer is.

#include <cstdint>
#include <optional>
#include <vector>

#include "qor-capture/compose/compositor.hpp"
#include "qor-capture/source.hpp"
#include "qor-record/effects.hpp"
#include "qor-record/overlay.hpp"

namespace qor::record::video {

// The pointer as the source reports it beside each picture. A Wayland desktop lets no program read the
// pointer or its buttons: the screen-cast stream's cursor is all there is, and no press is ever seen.
class ReportedPointer final : public effects::PointerReader {
 public:
  // A picture without cursor news leaves the pointer where it was.
  void set(const std::optional<capture::source::CursorState>& cursor);
  effects::PointerSample read() override { return {at_, false, false, {}}; }

 private:
  std::optional<capture::compositor::Point> at_;
};

// The overlay layers of one frame of a sw × sh source whose top-left corner lies at `origin` on the
// screen, in drawing order: webcam, watermark, highlight, ripples.
std::vector<capture::compositor::OverlayLayer> compose_layers(overlay::Overlays& overlays,
                                                              const capture::compositor::Compositor& compositor,
                                                              std::uint32_t sw, std::uint32_t sh,
                                                              capture::compositor::Point origin);

}  // namespace qor::record::video
