#pragma once
// The desktop's own global shortcuts (org.freedesktop.portal.GlobalShortcuts) for the six hotkey actions.
// On a Wayland desktop the X server sees key presses only while one of our windows has the focus; where
// the desktop offers the shortcut portal, it owns the keys instead: the thread "qor-shortcuts" binds the
// actions there and queues them as the hotkey thread's grabs would. Meanwhile nothing is grabbed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor-core/errors.hpp"
#include "qor-ui/desktop/hotkeys.hpp"
#include "qor-ui/model/i18n.hpp"

namespace qor::ui::global_shortcuts {

using hotkeys::HotkeyAction;
using hotkeys::HotkeyBinding;

// The combination in the desktop's shortcut format ("CTRL+ALT+r"): the modifiers CTRL, ALT, SHIFT, LOGO,
// then the key's keysym name (letters unshifted); none for a key that has no such name.
std::optional<std::string> portal_trigger(const settings::Hotkey& key);

// One shortcut handed to the desktop: its id is the action's map key.
struct Shortcut {
  HotkeyAction action;
  std::string description;                       // the action's label in the interface's language
  std::optional<std::string> preferred_trigger;  // the user's combination, when one is bound
};
// All six actions in code order, whether or not the user bound a combination to them.
std::vector<Shortcut> shortcuts_to_bind(const std::vector<HotkeyBinding>& bindings, i18n::Lang lang);

// Puts the desktop's trigger texts (shortcut id, text) into `triggers` by action; ids that name no
// action are left out.
void apply_triggers(hotkeys::HotkeyShared::Triggers& triggers,
                    const std::vector<std::pair<std::string, std::string>>& described);

// The thread "qor-shortcuts" and its session at the desktop.
class DesktopShortcuts {
 public:
  // Starts the thread. It binds the actions once the desktop's portal says it offers global shortcuts,
  // and otherwise ends at once, leaving the keys to the hotkey thread's grabs. `parent_window` is
  // "x11:<hex XID>" of the main window, for a dialog the desktop may show.
  static core::Result<std::unique_ptr<DesktopShortcuts>> start(std::shared_ptr<hotkeys::HotkeyShared> shared,
                                                               hotkeys::RepaintFn repaint, std::string parent_window,
                                                               i18n::Lang lang);
  // Binds anew with the bindings published now and descriptions in `lang`: a session binds only once,
  // so this opens a new one. UI thread.
  void rebind(i18n::Lang lang);
  // Closes the session and waits for the thread; the hotkey thread grabs the keys again.
  ~DesktopShortcuts();

  DesktopShortcuts(const DesktopShortcuts&) = delete;
  DesktopShortcuts& operator=(const DesktopShortcuts&) = delete;

 private:
  struct State;
  explicit DesktopShortcuts(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qor::ui::global_shortcuts
