#pragma once
// Which facility captures the screen in this session: the X server on X11 sessions, the desktop's
// screen-cast portal and a PipeWire stream on Wayland sessions (where the X server, Xwayland, sees no
// Wayland window and would record black). The platform object this chooses (platform.hpp) lists and opens
// sources; what here needs no platform (labels, the portal's dialog) serves every one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "qor-capture/wayland/portal_screencast.hpp"
#include "qor-capture/wayland/restore_tokens.hpp"
#include "qor-capture/pointer.hpp"
#include "qor-capture/source.hpp"
#include "qor-capture/surface.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::capture_platform {

enum class Platform : std::uint8_t { X11, Portal };
// What the user asked for: the session decides, or one platform by name.
enum class Choice : std::uint8_t { Auto, Portal, X11 };

// Auto is the portal on a Wayland session and X11 otherwise; a named platform is taken as it stands.
Platform choose(Choice choice, bool wayland_session);
// The same for this process's session. Programs ask the platform object (platform::make) rather than this.
Platform choose(Choice choice);
// The one place that asks the environment which desktop runs: a Wayland session when WAYLAND_DISPLAY is
// set or XDG_SESSION_TYPE is "wayland".
bool wayland_session();

// A start of the portal that did not give a session, sorted for the words a program puts to it.
struct PickError {
  portal_screencast::Failure failure = portal_screencast::Failure::Other;
  core::EngineError error;
};

using Starter = std::function<std::expected<std::unique_ptr<portal_screencast::Session>, PickError>(
    const portal_screencast::Request&)>;
// The desktop's real portal (portal_screencast::Session::start, its failures sorted by failure_of);
// `cancel` ends a dialog still open with Failure::Cancelled.
Starter portal_starter(std::stop_token cancel = {});

struct PickRequest {
  core::PortalTarget::Kind kind = core::PortalTarget::Kind::Monitor;
  bool include_cursor = true;
  std::optional<core::Rect> region;
  std::string parent_window;  // "x11:<hex XID>" of the asking program's window, or empty
  // How long the dialog may wait for its answer (portal_screencast::Request); none waits for the user.
  std::optional<std::chrono::milliseconds> answer_within;
};

// Asks the desktop for a source through its sharing dialog (none when a kept restore token still holds),
// and keeps the token the desktop hands back for the next time. Blocks until the user has answered. The
// target carries the granted session to the source that will record it.
std::expected<core::PortalTarget, PickError> pick(const PickRequest& request, const restore_tokens::TokenStore* tokens,
                                                  const Starter& start);

// "桌面分享的螢幕 (1920x1080)", "桌面分享的視窗 (800x600)".
std::string portal_label(core::PortalTarget::Kind kind, core::Size size);
// "主螢幕 NAME (1920x1080)" for the primary monitor, "NAME (1920x1080)" otherwise.
std::string monitor_label(const core::MonitorInfo& monitor);
// "TITLE — PROCESS".
std::string window_label(const core::WindowInfo& window);
// The label a recording shows for its source.
std::string label(const core::CaptureTarget& target);

// The device a target's frames are made on: a monitor's own adapter, else the default one.
core::Result<surface::DevicePtr> device_for(const core::CaptureTarget& target);

using SourcePtr = std::unique_ptr<source::CaptureSource>;

// What opening a source uses of the system; tests substitute fakes.
struct Openers {
  // Empty: the desktop's real portal, its dialog closed when the opening is called off
  // (CaptureOptions::cancel) or runs past the opening's bound.
  Starter start;
  std::function<core::Result<SourcePtr>(const surface::DevicePtr&, std::unique_ptr<portal_screencast::Session>,
                                        const source::CaptureOptions&, std::optional<core::Rect>)>
      open_stream;  // empty: the PipeWire stream of the session
  // Where a source that has to ask the desktop itself keeps its restore token; none keeps nothing.
  std::optional<restore_tokens::TokenStore> tokens = default_token_store();

  static std::optional<restore_tokens::TokenStore> default_token_store();
};

// The stream of a portal target: it takes over the session its grant holds, or asks the desktop anew when
// it holds none.
core::Result<SourcePtr> open_portal(const surface::DevicePtr& device, const core::PortalTarget& target,
                                    const source::CaptureOptions& options, const Openers& openers);

// The running source of a target, opened by the process's platform (platform::current). `fps` and
// `clock` drive the test pattern.
core::Result<SourcePtr> open_source(const surface::DevicePtr& device, const core::CaptureTarget& target,
                                    const source::CaptureOptions& options, double fps, core::clock::Clock& clock);

// The process's platform's reader of the pointer and its clicks (platform::CapturePlatform::open_pointer).
std::unique_ptr<pointer::PointerReader> open_pointer();

}  // namespace qor::capture::capture_platform
