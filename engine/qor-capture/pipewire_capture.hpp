#pragma once
// Screen and window capture from a screen-cast portal's PipeWire stream: shared-memory BGRx/BGRA/RGBx/RGBA
// frames copied out at once, with crop, damage and cursor metadata.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "qor-capture/portal_screencast.hpp"
#include "qor-capture/source.hpp"
#include "qor-capture/surface.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::pipewire_capture {

class PipeWireCaptureSource final : public source::CaptureSource {
 public:
  // Connects to the session's PipeWire remote (the default remote when the session hands over none) and
  // its stream, and waits until the compositor has agreed on a format. `crop` (in the stream's pixels)
  // records only that part of it, for a region. The source owns the session: when the portal closes it,
  // or the stream ends or fails, next_frame returns Closed (after the last picture that came).
  static core::Result<std::unique_ptr<PipeWireCaptureSource>> open(
      surface::DevicePtr device, std::unique_ptr<portal_screencast::Session> session,
      const source::CaptureOptions& options, std::optional<core::Rect> crop = std::nullopt);

  ~PipeWireCaptureSource() override;
  const std::string& name() const override;
  core::Luid adapter_luid() const override;
  // A frame whenever the compositor sent a new picture or moved the cursor; nothing when none came
  // within `timeout` (a still screen sends none).
  core::Result<std::optional<source::CapturedFrame>> next_frame(std::chrono::nanoseconds timeout) override;
  void stop() override;

  // Why the source ended, for the user: "the desktop ended the sharing", "the window was closed", … or empty.
  std::string end_reason() const;

 private:
  struct State;
  explicit PipeWireCaptureSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qor::capture::pipewire_capture
