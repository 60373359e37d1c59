/*
 * Runs the desktop's sharing dialog for one source and turns the outcome into text for the user.
 * The settings' choices are first mapped to the capture platform's own terms; one ask then carries
 * the kept token into the session start, takes the new token out of the session and saves it. What
 * was granted goes from a worker to the UI thread through a single slot behind a mutex, which is
 * the only state shared here.
 */
#include "qor-ui/app/portal_source.hpp"

#include <utility>

#include <fmt/format.h>

#include "qor-capture/wayland/portal_screencast.hpp"
#include "qor-core/log.hpp"

namespace qor::ui::portal_source {

namespace {

namespace platform = capture::capture_platform;
using capture::portal_screencast::Failure;
using i18n::tr;

}  // namespace

platform::Choice choice_of(settings::CapturePlatform p) {
  switch (p) {
    case settings::CapturePlatform::Portal: return platform::Choice::Portal;
    case settings::CapturePlatform::X11: return platform::Choice::X11;
    case settings::CapturePlatform::Auto: break;
  }
  // Auto ends up here, and so would a value outside the enum, so the function returns a valid
  // choice for whatever it is given.
  return platform::Choice::Auto;
}

capture::platform::PlatformPtr platform_of(settings::CapturePlatform p) { return capture::platform::make(choice_of(p)); }

bool picked_by_desktop(const settings::SourceChoice& source) {
  return !std::holds_alternative<settings::SourceChoice::TestPattern>(source.value);
}

// Whatever is not a window gives Monitor, the test pattern included, so the result means something
// only where picked_by_desktop() is true.
Kind kind_of(const settings::SourceChoice& source) {
  return std::holds_alternative<settings::SourceChoice::Window>(source.value) ? Kind::Window : Kind::Monitor;
}

bool move_settings_tokens(settings::Settings& s, const capture::restore_tokens::TokenStore& store) {
  bool moved = false;
  for (const Kind kind : {Kind::Monitor, Kind::Window}) {
    auto& kept = kind == Kind::Window ? s.portal_token_window : s.portal_token_screen;
    if (!kept) continue;
    // Presence alone counts, even of an empty token: the settings change in either case, and the
    // result tells the caller so.
    moved = true;
    if (!kept->empty() && store.load(kind).empty()) {
      if (auto saved = store.save(kind, *kept); !saved) {
        log::warn("Quorin::portal", "螢幕分享的授權搬不進授權檔，下次會再詢問",
                  {log::field("path", store.file_of(kind).string()), log::field("error", saved.error().to_string())});
      }
    }
    // Cleared even when the save failed; the token is then gone, and the next ask has to go
    // through the dialog again.
    kept.reset();
  }
  return moved;
}

Picked pick(const Ask& ask, const platform::Starter& start) {
  // The token goes in and the new one comes out through the start itself, so that "choose again" can
  // leave the kept one out.
  Picked picked{std::unexpected(PickError{Failure::Other, core::EngineError::other("")}), std::nullopt, std::nullopt};
  std::optional<core::Rect> monitor;
  const platform::Starter portal = start ? start : platform::portal_starter(ask.cancel);
  // Stands between platform::pick() and the real start: it puts the kept token into a copy of the
  // request, and reads the new token and the monitor's place while the session is still at hand,
  // before its ownership passes on.
  const platform::Starter kept = [&](const capture::portal_screencast::Request& request) {
    auto asked = request;
    asked.restore_token = ask.token;
    auto session = portal(asked);
    if (session) {
      picked.token = (*session)->restore_token();
      monitor = (*session)->monitor_rect();
    }
    return session;
  };
  platform::PickRequest request;
  request.kind = ask.kind;
  request.include_cursor = ask.include_cursor;
  request.parent_window = ask.parent_window;
  picked.target = platform::pick(request, nullptr, kept);
  // Leaves before the save, so a failed ask does not touch the stored token, and `granted` stays
  // empty.
  if (!picked.target) return picked;
  picked.granted = Granted{ask.kind, picked.target->size, monitor};
  if (ask.tokens && picked.token) {
    // A failed save is only logged: the grant itself holds, and the caller still finds the new
    // token in `picked.token`.
    if (auto saved = ask.tokens->save(ask.kind, *picked.token); !saved) {
      log::warn("Quorin::portal", "螢幕分享的授權記不下來，下次仍會詢問",
                {log::field("path", ask.tokens->file_of(ask.kind).string()), log::field("error", saved.error().to_string())});
    }
  }
  return picked;
}

std::string parent_of(unsigned long window) {
  return window == 0 ? std::string() : fmt::format("x11:{:x}", window);
}

std::string failure_text(i18n::Lang lang, const PickError& error) {
  switch (error.failure) {
    case Failure::Cancelled: return std::string(tr(lang, Text::SharingCancelled));
    case Failure::Refused: return std::string(tr(lang, Text::SharingRefused));
    case Failure::NoPortal: return std::string(tr(lang, Text::NoSharingService));
    // These have no wording of their own, so the general text is followed by the error's own
    // message.
    case Failure::NoPipeWire:
    case Failure::None:
    case Failure::Other: break;
  }
  return fmt::format("{}：{}", tr(lang, Text::SharingFailed), error.error.to_string());
}

std::string granted_text(i18n::Lang lang, const Granted& g) {
  std::string text = fmt::format("{} \u00b7 {}", tr(lang, g.kind == Kind::Window ? Text::SharedWindow : Text::SharedScreen),
                                 g.size);
  // A window's text leaves the place out even if the session told one.
  if (g.kind == Kind::Monitor && g.monitor) {
    text += fmt::format(" \u00b7 {} ({}, {})", tr(lang, Text::MonitorAt), g.monitor->x, g.monitor->y);
  }
  return text;
}

void Answers::put(const Picked& picked) {
  std::lock_guard lock(mu_);
  // A pick without a grant leaves a waiting one alone, while a newer grant replaces it: the slot
  // holds the latest, not a queue.
  if (picked.granted) waiting_.granted = picked.granted;
}

Answers::Taken Answers::take() {
  std::lock_guard lock(mu_);
  // Reading and emptying happen under one lock, so a grant put at the same moment is either
  // returned now or kept for the next take.
  return std::exchange(waiting_, Taken{});
}

}  // namespace qor::ui::portal_source
