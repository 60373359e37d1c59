// Stand-ins for the screen-cast portal and its PipeWire stream while they are not built into this
// program: every start fails as "no portal", so a Wayland session says so instead of recording black.

#include <cstdlib>
#include <string_view>

#include "qor-capture/pipewire_capture.hpp"
#include "qor-capture/portal_screencast.hpp"

namespace qor::capture::portal_screencast {

namespace {
// start and failure_of must share this text, since the comparison there is what tells this failure
// from others.
constexpr std::string_view kMissing = "這個版本沒有內建螢幕分享（xdg-desktop-portal）的支援";
}

core::Result<std::unique_ptr<Session>> Session::start(const Request&, std::stop_token) {
  return core::fail(core::EngineError::other(std::string(kMissing)));
}

Failure Session::failure_of(const core::EngineError& error) {
  // Kind and text must both match; another error of kind Other gives None.
  return error.kind() == core::ErrorKind::Other && error.to_string() == kMissing ? Failure::NoPortal : Failure::None;
}

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  // Either variable is enough. An empty WAYLAND_DISPLAY counts as unset, so "" with a session type
  // of "x11" gives false.
  return (display && *display) || (type && std::string_view(type) == "wayland");
}

}  // namespace qor::capture::portal_screencast

namespace qor::capture::pipewire_capture {

struct PipeWireCaptureSource::State {
  std::string name;
};

// The session is taken by value, so the caller gives it up and it is destroyed even though opening
// fails.
core::Result<std::unique_ptr<PipeWireCaptureSource>> PipeWireCaptureSource::open(
    surface::DevicePtr, std::unique_ptr<portal_screencast::Session>, const source::CaptureOptions&,
    std::optional<core::Rect>) {
  return core::fail(core::EngineError::other(std::string(portal_screencast::kMissing)));
}

PipeWireCaptureSource::PipeWireCaptureSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, after State is defined, because unique_ptr needs the complete type to delete it.
PipeWireCaptureSource::~PipeWireCaptureSource() = default;
const std::string& PipeWireCaptureSource::name() const { return state_->name; }
core::Luid PipeWireCaptureSource::adapter_luid() const { return {}; }
core::Result<std::optional<source::CapturedFrame>> PipeWireCaptureSource::next_frame(std::chrono::nanoseconds) {
  // Returns at once without waiting out the timeout, and reports the end of the source rather than
  // an empty result, which would invite another call.
  return core::fail(core::EngineError::closed());
}
void PipeWireCaptureSource::stop() {}
std::string PipeWireCaptureSource::end_reason() const { return {}; }

}  // namespace qor::capture::pipewire_capture
