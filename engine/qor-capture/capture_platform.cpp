/*
 * Chooses between X11 and the portal, runs the portal's dialog and turns a granted session into a
 * source. pick asks through a Starter, stores the restore token and puts the session in a Grant
 * inside the PortalTarget. open_portal later takes that session out, or calls pick itself when
 * there is none, and hands it to the stream opener. Copies of a target share one Grant, so a
 * session goes to a single source however often its target is copied. Opening other sources and
 * the pointer is left to the process's platform object.
 */
#include "qor-capture/capture_platform.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "qor-capture/enumerate.hpp"
#include "qor-capture/platform.hpp"
#include "qor-capture/wayland/pipewire_capture.hpp"
#include "qor-core/log.hpp"

namespace qor::capture::capture_platform {

namespace {

constexpr std::string_view kTarget = "qor_capture::capture_platform";

using portal_screencast::Session;
using Kind = core::PortalTarget::Kind;

// A granted session waiting for its source; only the first to ask gets it.
class Grant final : public core::PortalGrant {
 public:
  explicit Grant(std::unique_ptr<Session> session) : session_(std::move(session)) {}
  // Moving out leaves session_ null, so a second call returns null, which open_portal takes as a
  // reason to ask the desktop again. The lock keeps two threads that share the grant from both
  // moving the session.
  std::unique_ptr<Session> take() {
    std::lock_guard lock(mu_);
    return std::move(session_);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Session> session_;
};

std::string_view kind_name(Kind kind) { return kind == Kind::Window ? "window" : "monitor"; }

}  // namespace

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  // An empty WAYLAND_DISPLAY counts as unset. The null test on type must come first, since a
  // string_view cannot be built from a null pointer.
  return (display && *display) || (type && std::string_view(type) == "wayland");
}

core::Result<SourcePtr> open_portal(const surface::DevicePtr& device, const core::PortalTarget& target,
                                    const source::CaptureOptions& options, const Openers& openers) {
  std::unique_ptr<Session> session;
  // A target without a grant, or with a grant of another class, gives null here and goes on to the
  // dialog like one whose session is already taken.
  if (auto* grant = dynamic_cast<Grant*>(target.grant.get())) session = grant->take();
  if (!session) {
    const restore_tokens::TokenStore* tokens = openers.tokens ? &*openers.tokens : nullptr;
    PickRequest request{target.kind, options.include_cursor, target.region, {}};
    if (options.open_by) {
      // open_by is a point in time while the request wants a duration, so the rest is worked out
      // just before asking. With 2.5 s left the dialog gets 2500 ms; a bound already passed gives
      // 0, not a negative wait.
      const auto left = *options.open_by - std::chrono::steady_clock::now();
      request.answer_within = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds{0});
    }
    auto picked = pick(request, tokens, openers.start ? openers.start : portal_starter(options.cancel));
    if (!picked) return core::fail(picked.error().error);
    // pick fills the grant with a Grant on success, so the cast needs no check, and no one else
    // holds it yet. Only the session is kept from this pick: the crop below is still the region of
    // the target passed in.
    session = static_cast<Grant&>(*picked->grant).take();
  }
  if (openers.open_stream) return openers.open_stream(device, std::move(session), options, target.region);
  auto stream = pipewire_capture::PipeWireCaptureSource::open(device, std::move(session), options, target.region);
  if (!stream) return core::fail(stream.error());
  return SourcePtr(std::move(*stream));
}

// Named choices return inside the switch and ignore wayland_session; Auto alone leaves it. With no
// default label, a compiler can warn when a new Choice is not handled.
Platform choose(Choice choice, bool wayland_session) {
  switch (choice) {
    case Choice::Portal: return Platform::Portal;
    case Choice::X11: return Platform::X11;
    case Choice::Auto: break;
  }
  return wayland_session ? Platform::Portal : Platform::X11;
}

Platform choose(Choice choice) {
  // Only Auto needs to know the session.
  return choice == Choice::Auto ? choose(choice, wayland_session()) : choose(choice, false);
}

// The stop token is captured by value, so the starter may outlive the caller's copy and still see
// its stop request. A default-constructed token never asks for a stop.
Starter portal_starter(std::stop_token cancel) {
  return [cancel](const portal_screencast::Request& request)
             -> std::expected<std::unique_ptr<Session>, PickError> {
    auto session = Session::start(request, cancel);
    // Carries both the sorted failure and the full error, as open_portal passes on only the
    // latter.
    if (!session) return std::unexpected(PickError{Session::failure_of(session.error()), session.error()});
    return std::move(*session);
  };
}

// The order matters: the kept token is loaded before the start that offers it, and the new one is
// saved only after that start succeeded. With null tokens nothing is loaded or saved, and each
// call asks without a token.
std::expected<core::PortalTarget, PickError> pick(const PickRequest& request, const restore_tokens::TokenStore* tokens,
                                                  const Starter& start) {
  portal_screencast::Request asked;
  asked.type = request.kind == Kind::Window ? portal_screencast::SourceType::Window
                                            : portal_screencast::SourceType::Monitor;
  asked.include_cursor = request.include_cursor;
  asked.parent_window = request.parent_window;
  asked.answer_within = request.answer_within;
  if (tokens) asked.restore_token = tokens->load(request.kind);
  auto session = start(asked);
  // A failed start keeps the token: one the desktop never saw (no portal) still holds, and a stale one
  // only brings the dialog back.
  if (!session) return std::unexpected(std::move(session.error()));
  if (tokens) {
    // The session's token replaces the old one even when it is empty. A failed save is only
    // logged, because the grant itself is already good for this recording.
    if (auto saved = tokens->save(request.kind, (*session)->restore_token()); !saved) {
      log::warn(kTarget, "螢幕分享的授權記不下來，下次仍會詢問",
                {log::field("path", tokens->file_of(request.kind).string()),
                 log::field("error", saved.error().to_string())});
    }
  }
  // The session's own size comes first, then its monitor's rectangle; with neither, size keeps its
  // default.
  core::Size size;
  if (auto s = (*session)->size()) size = *s;
  else if (auto r = (*session)->monitor_rect()) size = {r->width, r->height};
  log::info(kTarget, "桌面已同意螢幕分享",
            {log::field("kind", kind_name(request.kind)), log::field("size", size),
             // Whether a kept grant was offered; the portal does not say whether its dialog showed.
             log::field("token_sent", !asked.restore_token.empty()),
             log::field("cursor_metadata", (*session)->cursor_as_metadata())});
  core::PortalTarget target;
  target.kind = request.kind;
  target.region = request.region;
  // The session moves away here, so everything read from it, for the log and for the size, has to
  // come earlier.
  target.grant = std::make_shared<Grant>(std::move(*session));
  target.label = portal_label(request.kind, size);
  target.size = size;
  return target;
}

std::string portal_label(Kind kind, core::Size size) {
  return fmt::format("{} ({})", kind == Kind::Window ? "桌面分享的視窗" : "桌面分享的螢幕", size);
}

std::string monitor_label(const core::MonitorInfo& monitor) {
  return fmt::format("{}{} ({})", monitor.primary ? "主螢幕 " : "", monitor.device_name,
                     core::Size{monitor.rect.width, monitor.rect.height});
}

std::string window_label(const core::WindowInfo& window) {
  return fmt::format("{} \u2014 {}", window.title, window.process_name);
}

std::string label(const core::CaptureTarget& target) {
  if (const auto* m = std::get_if<core::MonitorInfo>(&target)) return monitor_label(*m);
  if (const auto* w = std::get_if<core::WindowInfo>(&target)) return window_label(*w);
  if (const auto* p = std::get_if<core::PortalTarget>(&target)) {
    // A target that did not come from pick may have no label; one is then built from its kind and
    // size.
    return p->label.empty() ? portal_label(p->kind, p->size) : p->label;
  }
  // std::get throws for any other alternative, so a new kind of target needs its own branch above.
  const auto& t = std::get<core::TestPatternTarget>(target);
  return fmt::format("測試圖樣 ({})", core::Size{t.width, t.height});
}

core::Result<surface::DevicePtr> device_for(const core::CaptureTarget& target) {
  if (const auto* m = std::get_if<core::MonitorInfo>(&target)) return surface::create_device(m->adapter_luid);
  auto luid = enumerate::default_adapter_luid();
  if (!luid) return core::fail(luid.error());
  return surface::create_device(*luid);
}

std::optional<restore_tokens::TokenStore> Openers::default_token_store() {
  // Without a folder there is no store, and open_portal then passes null to pick.
  auto folder = restore_tokens::TokenStore::default_folder();
  if (!folder) return std::nullopt;
  return restore_tokens::TokenStore(std::move(*folder));
}

core::Result<SourcePtr> open_source(const surface::DevicePtr& device, const core::CaptureTarget& target,
                                    const source::CaptureOptions& options, double fps, core::clock::Clock& clock) {
  return platform::current()->open_source(device, target, options, fps, clock);
}

std::unique_ptr<pointer::PointerReader> open_pointer() { return platform::current()->open_pointer(); }

}  // namespace qor::capture::capture_platform
