#pragma once
// The desktop's sharing dialog as the desktop program uses it on Wayland sessions: the capture platform the
// settings choose, one ask of the dialog (on whatever worker calls it) with the restore token kept
// in the owner-only store the console uses too, and what the answers show on the source card.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "qor-capture/capture_platform.hpp"
#include "qor-capture/platform.hpp"
#include "qor-core/frame.hpp"
#include "qor-ui/model/i18n.hpp"
#include "qor-ui/model/settings.hpp"

namespace qor::ui::portal_source {

using capture::capture_platform::PickError;
using Kind = core::PortalTarget::Kind;

capture::capture_platform::Choice choice_of(settings::CapturePlatform platform);
// The platform the user's choice gives in this session.
capture::platform::PlatformPtr platform_of(settings::CapturePlatform platform);
// Whether a source choice is one the desktop's dialog picks on the portal (screens and windows; the test
// pattern is drawn by the program itself).
bool picked_by_desktop(const settings::SourceChoice& source);
Kind kind_of(const settings::SourceChoice& source);

// Moves the tokens an older settings file kept into `store` (one the store already has stays: it is the
// newer), and clears them from the settings, which no longer write them. True when any was there.
bool move_settings_tokens(settings::Settings& s, const capture::restore_tokens::TokenStore& store);

// What the desktop granted, as the source card shows it.
struct Granted {
  Kind kind = Kind::Monitor;
  core::Size size;
  std::optional<core::Rect> monitor;  // the monitor's place on the desktop, when the desktop told it
  bool operator==(const Granted&) const = default;
};

// One answer of the dialog: the target (holding the granted session) or why there is none; the token
// it handed back (to replace the kept one) and what the card shows.
struct Picked {
  std::expected<core::PortalTarget, PickError> target;
  std::optional<std::string> token;  // none: keep the old one
  std::optional<Granted> granted;
};

struct Ask {
  Kind kind = Kind::Monitor;
  bool include_cursor = true;
  std::string parent_window;  // "x11:<hex XID>"
  std::string token;          // the kept token; empty asks anew
  std::stop_token cancel;     // closes a dialog still open (the program is closing)
  // Where the token the desktop hands back is kept; none keeps nothing.
  std::optional<capture::restore_tokens::TokenStore> tokens;
};

// Asks the desktop (blocks until the user answered or `ask.cancel` was requested) and keeps the token it
// hands back in `ask.tokens`. `start` is the portal itself unless a test gives one.
Picked pick(const Ask& ask, const capture::capture_platform::Starter& start = {});

// "x11:<hex XID>" of an X window; empty for none.
std::string parent_of(unsigned long window);

// The toast text of a dialog that gave no source.
std::string failure_text(i18n::Lang lang, const PickError& error);

// The card's line for what was granted: "Screen shared by the desktop · 1920x1080 · at (0, 0)".
std::string granted_text(i18n::Lang lang, const Granted& granted);

// Answers that came on workers, waiting for the UI thread to show them on the card.
class Answers {
 public:
  void put(const Picked& picked);
  struct Taken {
    std::optional<Granted> granted;
  };
  // Everything put since the last take.
  Taken take();

 private:
  std::mutex mu_;
  Taken waiting_;
};

}  // namespace qor::ui::portal_source
