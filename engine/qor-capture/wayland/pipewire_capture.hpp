#pragma once
// Screen and window capture from a screen-cast portal's PipeWire stream: shared-memory BGRx/BGRA/RGBx/RGBA
// frames copied out at once, with crop, damage and cursor metadata.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor-capture/wayland/portal_screencast.hpp"
#include "qor-capture/source.hpp"
#include "qor-capture/surface.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::pipewire_capture {

// Why a source ended, as the console and the log tell the user, in the engine's language.
inline constexpr std::string_view kSharingStopped = "桌面停止了分享";
inline constexpr std::string_view kWindowClosed = "視窗已關閉";
inline constexpr std::string_view kScreenStreamEnded = "螢幕的分享串流已結束";
inline constexpr std::string_view kPipeWireLost = "與 PipeWire 的連線中斷";

class PipeWireCaptureSource final : public source::CaptureSource {
 public:
  // Connects to the session's PipeWire remote (an error when the session hands over none) and its stream, and waits until the compositor has agreed on a format. `crop` (in the stream's pixels)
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
  // The desktop shows the pointer only in the stream's cursor metadata and lets no program see a click.
  source::SourceOffers offers() const override {
    return {.own_cursor = true, .sized_by_first_picture = true, .clicks = false};
  }

  // Why the source ended, for the user (kSharingStopped, kWindowClosed, …), or empty while it runs.
  std::string end_reason() const;

 private:
  struct State;
  explicit PipeWireCaptureSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qor::capture::pipewire_capture
