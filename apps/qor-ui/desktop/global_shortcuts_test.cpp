#include "qor-ui/desktop/global_shortcuts.hpp"

#include <gtest/gtest.h>

namespace qor::ui::global_shortcuts {
namespace {

using settings::Hotkey;

// The desktop reads triggers as xkbcommon names them: its modifier names, then the keysym of the key
// pressed without Shift.
TEST(PortalTrigger, ModifiersThenTheKeysymName) {
  struct Case {
    Hotkey key;
    std::optional<std::string> trigger;
  };
  const Case cases[] = {
      {{true, true, false, false, 'R'}, "CTRL+ALT+r"},
      {{false, false, false, false, 116}, "F5"},
      {{false, false, false, false, 135}, "F24"},
      {{true, false, true, false, 186}, "CTRL+SHIFT+semicolon"},
      {{false, true, false, true, '7'}, "ALT+LOGO+7"},
      {{true, true, true, true, 33}, "CTRL+ALT+SHIFT+LOGO+Prior"},
      {{false, true, false, false, 0x6A}, "ALT+KP_Multiply"},
      {{true, false, false, false, 220}, "CTRL+backslash"},
      {{true, false, false, false, 0x07}, std::nullopt},  // no key has that code
  };
  for (const auto& c : cases) EXPECT_EQ(portal_trigger(c.key), c.trigger) << c.key.vk;
}

// Every action is offered, the user's combination as the preferred trigger where one is bound, and the
// ids are the settings file's names, so an Activated id maps back to its action.
TEST(ShortcutsToBind, SixActionsWithLabelsAndTheBoundTriggers) {
  const std::vector<HotkeyBinding> bindings = {{HotkeyAction::Screenshot, {true, true, false, false, 'P'}},
                                               {HotkeyAction::ToggleRecording, {true, true, false, false, 'R'}}};
  for (const auto lang : {i18n::Lang::En, i18n::Lang::ZhHant}) {
    const auto shortcuts = shortcuts_to_bind(bindings, lang);
    ASSERT_EQ(shortcuts.size(), hotkeys::kActionCount);
    for (std::size_t code = 0; code < shortcuts.size(); ++code) {
      const auto action = static_cast<HotkeyAction>(code);
      EXPECT_EQ(shortcuts[code].action, action);
      EXPECT_EQ(shortcuts[code].description, i18n::tr(lang, hotkeys::label(action)));
      EXPECT_EQ(hotkeys::action_from_name(hotkeys::map_key(action)), action);
    }
    EXPECT_EQ(shortcuts[2].preferred_trigger, "CTRL+ALT+r");
    EXPECT_EQ(shortcuts[3].preferred_trigger, "CTRL+ALT+p");
    EXPECT_EQ(shortcuts[0].preferred_trigger, std::nullopt) << "no binding: the desktop chooses";
  }
  EXPECT_EQ(shortcuts_to_bind({}, i18n::Lang::ZhHant)[3].description, "截圖");
}

TEST(ApplyTriggers, TextsGoToTheirActionsAndUnknownIdsAreLeftOut) {
  hotkeys::HotkeyShared::Triggers triggers;
  triggers[4] = "Ctrl+Alt+M";
  apply_triggers(triggers, {{"toggle_recording", "Ctrl+Alt+R"},
                            {"ToggleRecording", "wrong case"},
                            {"screenshot", ""},
                            {"select_region", "Super+A"},
                            {"something_else", "Ctrl+X"}});
  const hotkeys::HotkeyShared::Triggers expected = {"", "", "Ctrl+Alt+R", "", "Ctrl+Alt+M", "Super+A"};
  EXPECT_EQ(triggers, expected);
}

}  // namespace
}  // namespace qor::ui::global_shortcuts
