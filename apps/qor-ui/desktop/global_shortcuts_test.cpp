/*
 * Checks the step from actions to desktop shortcuts on plain values first, then the whole exchange
 * over a D-Bus daemon of its own with a fake portal on it. The fixture starts the shortcuts thread
 * against that portal and waits until the shared state says the desktop owns the keys, so a bus
 * test begins with a bound session. Signals are then sent by the portal or by another client, and
 * the tests read what became of them from the shared state, which the thread fills at its own
 * pace. For that reason results are polled for, and the absence of a result is given a fixed wait.
 */
#include "qor-ui/desktop/global_shortcuts.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "qor-capture/wayland/portal_fake_bus_test.hpp"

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
  // The flags stand in the order Ctrl, Alt, Shift, Win. A letter's code is its capital, yet 'R'
  // has to give the keysym "r". F keys count from 112, so 116 is F5 and 135 is F24; Page Up, 33,
  // goes by its keysym name "Prior".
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
  // Listed against code order, Screenshot (3) before ToggleRecording (2), so a trigger given out
  // by position in this list would land on the wrong action.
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
    // Only codes 2 and 3 are bound; code 0 stands for the unbound ones.
    EXPECT_EQ(shortcuts[2].preferred_trigger, "CTRL+ALT+r");
    EXPECT_EQ(shortcuts[3].preferred_trigger, "CTRL+ALT+p");
    EXPECT_EQ(shortcuts[0].preferred_trigger, std::nullopt) << "no binding: the desktop chooses";
  }
  EXPECT_EQ(shortcuts_to_bind({}, i18n::Lang::ZhHant)[3].description, "截圖");
}

TEST(ApplyTriggers, TextsGoToTheirActionsAndUnknownIdsAreLeftOut) {
  hotkeys::HotkeyShared::Triggers triggers;
  // Slot 4 is filled beforehand and not named in the list below: a text the desktop does not
  // mention has to stay.
  triggers[4] = "Ctrl+Alt+M";
  // Ids are matched exactly: "toggle_recording" fills slot 2, while "ToggleRecording" is dropped
  // and must not overwrite it. "select_region" goes to slot 5.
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

// ---- Against a portal of the test's own ----------------------------------------------------------------

namespace qor::ui::global_shortcuts {
namespace {

using capture::test_support::FakePortal;
using namespace std::chrono_literals;
constexpr const char* kIface = "org.freedesktop.portal.GlobalShortcuts";

// Polls every 10 ms. The predicate runs before the clock is looked at, so it is tried at least
// once, and a condition met during the last sleep still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The members are destroyed in reverse order, so the bus, declared first, outlives everything that
// talks over it.
class ShortcutsBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ready()) << "dbus-daemon did not start";
    portal_.emplace();
    ASSERT_TRUE(portal_->ok());
    // Set before the thread starts, since it binds on its own right after. A portal call is
    // answered twice: at once with the request's handle, later with a Response on that path, where
    // code 0 means success.
    portal_->on("BindShortcuts", [](FakePortal& f, const capture::test_support::Call& c) {
      f.reply_handle(c);
      f.respond(c.request_path, 0, [](sd_bus_message* m) {
        // Each 1 is an array length that sd-bus reads before the elements: one shortcut, then one
        // property in its dictionary.
        return sd_bus_message_append(m, "{sv}", "shortcuts", "a(sa{sv})", 1, "toggle_recording", 1,
                                     "trigger_description", "s", "Ctrl+Alt+R");
      });
    });
    auto started = DesktopShortcuts::start(shared_, nullptr, "", i18n::Lang::En);
    ASSERT_TRUE(started.has_value());
    shortcuts_ = std::move(*started);
    // A successful start only means that the thread runs; the binding follows on that thread, and
    // this flag tells when it is done.
    ASSERT_TRUE(eventually([&] { return shared_->desktop_owned.load(); })) << "the desktop never took the keys";
    session_ = portal_->session_path();
    ASSERT_FALSE(session_.empty());
  }
  void TearDown() override {
    // The shortcuts go first: their destructor closes the session and waits for the thread, while
    // the portal is still there.
    shortcuts_.reset();
    portal_.reset();
  }

  // Sends Activated with the session, the shortcut's id, a timestamp of 0 and no options. The body
  // is built later, so the session path is captured by value; `id` is kept as a pointer and must
  // outlive the call, as a literal does.
  void activate(bool forged, const char* id) {
    portal_->emit_later(forged, std::string(capture::portal_protocol::kPortalPath), kIface, "Activated",
                        [session = session_, id](sd_bus_message* m) {
                          return sd_bus_message_append(m, "osta{sv}", session.c_str(), id, std::uint64_t{0}, 0);
                        });
  }

  capture::test_support::PrivateBus bus_;
  std::optional<FakePortal> portal_;
  std::shared_ptr<hotkeys::HotkeyShared> shared_ = std::make_shared<hotkeys::HotkeyShared>();
  std::unique_ptr<DesktopShortcuts> shortcuts_;
  std::string session_;
};

// Another client on the bus knows our session's path: its Activated must not start a recording.
TEST_F(ShortcutsBus, ActivatedForgedByAnotherClientIsIgnored) {
  activate(true, "toggle_recording");
  // Nothing can be awaited when a signal is to be ignored, so the thread gets time to act on it
  // wrongly.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(shared_->take_actions().empty());
  // The same signal from the portal itself does arrive, which shows that the first was dropped for
  // its sender and not for its content.
  activate(false, "toggle_recording");
  std::deque<HotkeyAction> actions;
  EXPECT_TRUE(eventually([&] {
    // Taking the actions empties the queue, so what each poll gets has to be collected or it would
    // be lost.
    auto more = shared_->take_actions();
    actions.insert(actions.end(), more.begin(), more.end());
    return !actions.empty();
  }));
  EXPECT_EQ(actions, std::deque<HotkeyAction>{HotkeyAction::ToggleRecording});
}

TEST_F(ShortcutsBus, MalformedOrForgedShortcutsChangedLeavesTheTriggers) {
  // The texts come from the fixture's answer to BindShortcuts.
  const auto before = shared_->desktop_triggers();
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)[static_cast<std::size_t>(HotkeyAction::ToggleRecording)], "Ctrl+Alt+R");
  const std::string path(capture::portal_protocol::kPortalPath);
  struct Case {
    const char* what;
    bool forged;
    capture::test_support::Body body;
  };
  // The first three come from the real portal and fail by their content alone; the last is well
  // formed for the right session, so only its sender can rule it out.
  const Case cases[] = {
      {"a string for the list", false,
       [s = session_](sd_bus_message* m) { return sd_bus_message_append(m, "os", s.c_str(), "toggle_recording"); }},
      {"a list of the wrong shape", false,
       [s = session_](sd_bus_message* m) { return sd_bus_message_append(m, "oas", s.c_str(), 1, "toggle_recording"); }},
      {"no session", false, [](sd_bus_message*) { return 0; }},
      {"forged by another client", true,
       [s = session_](sd_bus_message* m) {
         return sd_bus_message_append(m, "oa(sa{sv})", s.c_str(), 1, "toggle_recording", 1, "trigger_description", "s",
                                      "Forged+X");
       }},
  };
  for (const auto& c : cases) portal_->emit_later(c.forged, path, kIface, "ShortcutsChanged", c.body);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(shared_->desktop_triggers(), before);
  EXPECT_TRUE(shared_->desktop_owned.load()) << "the session goes on";
}

}  // namespace
}  // namespace qor::ui::global_shortcuts
