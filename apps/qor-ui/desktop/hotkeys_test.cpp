#include "qor-ui/desktop/hotkeys.hpp"
#include "qor-core/child_reap_test.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qor-capture/x11/x11.hpp"
#include "qor-core/log.hpp"
#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-ui/testing/test_env.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; ours is core::Status

extern char** environ;

namespace qor::ui::hotkeys {
namespace {

using namespace std::chrono_literals;
using settings::Settings;

Hotkey ctrl_alt(char letter) { return Hotkey{true, true, false, false, static_cast<std::uint32_t>(letter)}; }

// ---- Names, texts and key tables ------------------------------------------------------------------

TEST(HotkeyNames, ActionNamesLabelsAndLookup) {
  struct Case {
    HotkeyAction action;
    std::string_view key;
    std::string_view variant;
    i18n::Text label;
  };
  const Case cases[] = {
      {HotkeyAction::StartRecording, "start_recording", "StartRecording", Text::HotkeyStartRecording},
      {HotkeyAction::StopRecording, "stop_recording", "StopRecording", Text::HotkeyStopRecording},
      {HotkeyAction::ToggleRecording, "toggle_recording", "ToggleRecording", Text::HotkeyToggleRecording},
      {HotkeyAction::Screenshot, "screenshot", "Screenshot", Text::HotkeyScreenshot},
      {HotkeyAction::ToggleMic, "toggle_mic", "ToggleMic", Text::HotkeyToggleMic},
      {HotkeyAction::SelectRegion, "select_region", "SelectRegion", Text::SelectArea},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_key(c.action), c.key);
    EXPECT_EQ(variant_name(c.action), c.variant);
    EXPECT_EQ(label(c.action), c.label);
    EXPECT_EQ(action_from_name(c.key), c.action);
  }
  for (std::string_view other : {"", "Screenshot", "screenshot ", "toggle", "StartRecording"})
    EXPECT_EQ(action_from_name(other), std::nullopt) << other;
}

TEST(HotkeyNames, FormatHotkey) {
  struct Case {
    Hotkey key;
    std::string_view text;
  };
  const Case cases[] = {
      {ctrl_alt('R'), "Ctrl + Alt + R"},
      {{true, false, false, false, 186}, "Ctrl + ;"},
      {{false, true, false, false, 0x6A}, "Alt + VK_6A"},
      {{false, false, false, false, 13}, "VK_0D"},
      {{false, false, false, false, 0x100}, "VK_100"},
      {{true, true, true, true, 135}, "Ctrl + Alt + Shift + Win + F24"},
      {{false, false, false, false, 112}, "F1"},
      {{false, false, true, false, 192}, "Shift + `"},
      {{true, false, false, false, 220}, "Ctrl + \\"},
      {{true, false, false, false, 222}, "Ctrl + '"},
      {{false, false, false, true, 32}, "Win + Space"},
      {{true, false, false, false, '0'}, "Ctrl + 0"},
      {{false, true, false, false, 34}, "Alt + PageDown"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_hotkey(c.key), c.text);
}

TEST(HotkeyNames, Validity) {
  EXPECT_TRUE(is_valid(ctrl_alt('R')));
  EXPECT_TRUE(is_valid({false, false, false, true, 'M'}));
  EXPECT_TRUE(is_valid({false, false, false, false, 112}));
  EXPECT_TRUE(is_valid({false, false, false, false, 135}));
  EXPECT_FALSE(is_valid({false, false, false, false, 111}));
  EXPECT_FALSE(is_valid({false, false, false, false, 136}));
  EXPECT_FALSE(is_valid({false, false, false, false, 'R'}));
  EXPECT_FALSE(is_valid({true, true, true, true, 0}));
}

TEST(HotkeyNames, GlfwKeysACaptureTakes) {
  const std::pair<int, std::optional<std::uint32_t>> cases[] = {
      {GLFW_KEY_A, 65},          {GLFW_KEY_Z, 90},           {GLFW_KEY_0, 48},      {GLFW_KEY_9, 57},
      {GLFW_KEY_F1, 112},        {GLFW_KEY_F12, 123},        {GLFW_KEY_DOWN, 40},   {GLFW_KEY_LEFT, 37},
      {GLFW_KEY_RIGHT, 39},      {GLFW_KEY_UP, 38},          {GLFW_KEY_SPACE, 32},  {GLFW_KEY_INSERT, 45},
      {GLFW_KEY_DELETE, 46},     {GLFW_KEY_HOME, 36},        {GLFW_KEY_END, 35},    {GLFW_KEY_PAGE_UP, 33},
      {GLFW_KEY_PAGE_DOWN, 34},  {GLFW_KEY_COMMA, 188},      {GLFW_KEY_BACKSLASH, 220},
      {GLFW_KEY_SLASH, 191},     {GLFW_KEY_LEFT_BRACKET, 219}, {GLFW_KEY_RIGHT_BRACKET, 221},
      {GLFW_KEY_GRAVE_ACCENT, 192}, {GLFW_KEY_MINUS, 189},   {GLFW_KEY_PERIOD, 190}, {GLFW_KEY_EQUAL, 187},
      {GLFW_KEY_SEMICOLON, 186}, {GLFW_KEY_APOSTROPHE, 222},
      // Not taken.
      {GLFW_KEY_TAB, std::nullopt}, {GLFW_KEY_BACKSPACE, std::nullopt}, {GLFW_KEY_ENTER, std::nullopt},
      {GLFW_KEY_ESCAPE, std::nullopt}, {GLFW_KEY_F13, std::nullopt}, {GLFW_KEY_KP_MULTIPLY, std::nullopt},
      {GLFW_KEY_LEFT_CONTROL, std::nullopt}, {GLFW_KEY_WORLD_1, std::nullopt},
  };
  for (const auto& [key, vk] : cases) EXPECT_EQ(vk_from_glfw_key(key), vk) << key;
}

TEST(HotkeyBindings, FromMapKeepsValidActionsInNameOrder) {
  Settings s;
  s.hotkeys = {{"toggle_recording", ctrl_alt('R')},
               {"screenshot", {false, false, false, false, 116}},
               {"select_region", {false, false, false, false, 'A'}},  // no modifier: dropped
               {"no_such_action", ctrl_alt('N')},
               {"stop_recording", {true, false, false, false, 0}}};   // no key: dropped
  const std::vector<HotkeyBinding> expected = {
      {HotkeyAction::Screenshot, {false, false, false, false, 116}},
      {HotkeyAction::ToggleRecording, ctrl_alt('R')},
  };
  EXPECT_EQ(bindings_from_map(s), expected);

  set_binding(s, HotkeyAction::Screenshot, ctrl_alt('P'));
  set_binding(s, HotkeyAction::ToggleMic, ctrl_alt('M'));
  set_binding(s, HotkeyAction::ToggleRecording, std::nullopt);
  set_binding(s, HotkeyAction::StartRecording, std::nullopt);
  EXPECT_EQ(s.hotkeys.at("screenshot"), ctrl_alt('P'));
  EXPECT_EQ(s.hotkeys.at("toggle_mic"), ctrl_alt('M'));
  EXPECT_FALSE(s.hotkeys.contains("toggle_recording"));
  EXPECT_FALSE(s.hotkeys.contains("start_recording"));
}

// ---- Registration pass and publishing, against a recording grabber --------------------------------

class FakeGrabber : public KeyGrabber {
 public:
  core::Status grab(const HotkeyBinding& b) override {
    log.push_back("grab " + format_hotkey(b.hotkey));
    if (b.hotkey == refused) return core::fail(core::EngineError::platform(10, "BadAccess"));
    return {};
  }
  void ungrab(const HotkeyBinding& b) override { log.push_back("ungrab " + format_hotkey(b.hotkey)); }

  std::vector<std::string> take() { return std::exchange(log, {}); }
  Hotkey refused{};
  std::vector<std::string> log;
};

void set_wanted(HotkeyShared& shared, std::vector<HotkeyBinding> list) {
  std::lock_guard lock(shared.bindings_mutex);
  shared.bindings = std::move(list);
}

TEST(HotkeyRegistration, RefusalsAreListedAndRetriedInvalidOnesNeverGrabbed) {
  HotkeyShared shared;
  FakeGrabber grabber;
  grabber.refused = ctrl_alt('S');
  set_wanted(shared, {{HotkeyAction::ToggleRecording, ctrl_alt('R')},
                      {HotkeyAction::SelectRegion, {false, false, false, false, 'A'}},
                      {HotkeyAction::StopRecording, ctrl_alt('S')},
                      {HotkeyAction::Screenshot, {false, false, false, false, 116}}});
  std::vector<HotkeyBinding> registered;
  register_all(shared, registered, grabber);
  EXPECT_EQ(grabber.take(), (std::vector<std::string>{"grab Ctrl + Alt + R", "grab Ctrl + Alt + S", "grab F5"}));
  EXPECT_EQ(shared.failures_snapshot(), std::vector{HotkeyAction::StopRecording});
  ASSERT_EQ(registered.size(), 2u);

  // The same wanted list again: the refused one makes the lists differ, so all are done afresh.
  grabber.refused = {};
  register_all(shared, registered, grabber);
  EXPECT_EQ(grabber.take(), (std::vector<std::string>{"ungrab Ctrl + Alt + R", "ungrab F5", "grab Ctrl + Alt + R",
                                                      "grab Ctrl + Alt + S", "grab F5"}));
  EXPECT_TRUE(shared.failures_snapshot().empty());
}

// A retry grabs only what is still refused and keeps the grabs in force; it leaves a pass that is due (the
// wanted list changed, a key capture began) to the pass.
TEST(HotkeyRegistration, ARetryGrabsOnlyWhatIsStillRefused) {
  HotkeyShared shared;
  FakeGrabber grabber;
  grabber.refused = ctrl_alt('S');
  const std::vector<HotkeyBinding> wanted = {{HotkeyAction::ToggleRecording, ctrl_alt('R')},
                                             {HotkeyAction::StopRecording, ctrl_alt('S')},
                                             {HotkeyAction::Screenshot, {false, false, false, false, 116}}};
  set_wanted(shared, wanted);
  std::vector<HotkeyBinding> registered;
  register_all(shared, registered, grabber);
  grabber.take();

  EXPECT_TRUE(retry_refused(shared, registered, grabber));
  EXPECT_EQ(grabber.take(), std::vector<std::string>{"grab Ctrl + Alt + S"});
  EXPECT_EQ(shared.failures_snapshot(), std::vector{HotkeyAction::StopRecording});
  EXPECT_EQ(registered.size(), 2u);

  grabber.refused = {};
  EXPECT_FALSE(retry_refused(shared, registered, grabber));
  EXPECT_EQ(grabber.take(), std::vector<std::string>{"grab Ctrl + Alt + S"});
  EXPECT_TRUE(shared.failures_snapshot().empty());
  EXPECT_EQ(registered, wanted);  // in the wanted order: the next pass finds nothing to do
  register_all(shared, registered, grabber);
  EXPECT_TRUE(grabber.take().empty());

  grabber.refused = ctrl_alt('S');
  set_wanted(shared, {{HotkeyAction::ToggleRecording, ctrl_alt('T')}, {HotkeyAction::StopRecording, ctrl_alt('S')}});
  EXPECT_FALSE(retry_refused(shared, registered, grabber));
  EXPECT_TRUE(grabber.take().empty());
  EXPECT_EQ(registered, wanted);
  shared.suspended = true;
  registered.clear();
  EXPECT_FALSE(retry_refused(shared, registered, grabber));
  EXPECT_TRUE(grabber.take().empty());
}

// A key capture, and the desktop's own shortcuts, each keep every combination ungrabbed while they last.
TEST(HotkeyRegistration, SuspendedOrDesktopOwnedKeepsNothingGrabbed) {
  for (std::atomic<bool> HotkeyShared::*flag : {&HotkeyShared::suspended, &HotkeyShared::desktop_owned}) {
    HotkeyShared shared;
    FakeGrabber grabber;
    grabber.refused = ctrl_alt('S');
    set_wanted(shared, {{HotkeyAction::ToggleMic, ctrl_alt('M')}, {HotkeyAction::StopRecording, ctrl_alt('S')}});
    std::vector<HotkeyBinding> registered;
    register_all(shared, registered, grabber);
    grabber.take();
    register_all(shared, registered, grabber);  // only the refused one differs: all are done afresh
    grabber.take();

    (shared.*flag) = true;
    register_all(shared, registered, grabber);
    EXPECT_EQ(grabber.take(), std::vector<std::string>{"ungrab Ctrl + Alt + M"});
    EXPECT_TRUE(registered.empty());
    EXPECT_TRUE(shared.failures_snapshot().empty()) << "nothing is refused while nothing is wanted";
    register_all(shared, registered, grabber);
    EXPECT_FALSE(retry_refused(shared, registered, grabber)) << "a retry must not grab behind the flag";
    EXPECT_TRUE(grabber.take().empty());

    (shared.*flag) = false;
    grabber.refused = {};
    register_all(shared, registered, grabber);
    EXPECT_EQ(grabber.take(), (std::vector<std::string>{"grab Ctrl + Alt + M", "grab Ctrl + Alt + S"}));
  }
}

TEST(HotkeyRegistration, PublishTellsTheThreadOnlyOfChanges) {
  HotkeyShared shared;
  int published = 0;
  shared.on_publish = [&published] { ++published; };
  int repaints = 0;
  const RepaintFn repaint = [&repaints] { ++repaints; };
  const std::vector<HotkeyBinding> list = {{HotkeyAction::Screenshot, ctrl_alt('P')}};

  publish_bindings(shared, list, repaint);  // thread not running yet: nothing to tell
  EXPECT_EQ(shared.take_message(), std::nullopt);
  EXPECT_EQ(repaints, 1);

  shared.thread_id = 1234;
  publish_bindings(shared, list, repaint);
  EXPECT_EQ(shared.take_message(), std::nullopt);
  EXPECT_EQ(repaints, 1);

  publish_bindings(shared, {}, repaint);
  EXPECT_EQ(shared.take_message(), Message::Reregister);
  EXPECT_EQ(shared.take_message(), std::nullopt);
  EXPECT_EQ(repaints, 2);
  EXPECT_EQ(published, 2) << "the desktop's shortcuts are bound anew after each change, and only then";
  std::lock_guard lock(shared.bindings_mutex);
  EXPECT_TRUE(shared.bindings.empty());
}

// Shared state made while the process has no descriptor left, so it has no wake-up descriptor.
std::shared_ptr<HotkeyShared> shared_without_wake_fd() {
  const int probe = ::dup(0);
  if (probe < 0) return nullptr;
  ::close(probe);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe);  // the lowest free descriptor is over the limit
  ::setrlimit(RLIMIT_NOFILE, &low);
  // Only the constructor runs under the low limit: the sanitizers' own checks need descriptors too.
  auto shared = std::make_unique<HotkeyShared>();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  return std::shared_ptr<HotkeyShared>(std::move(shared));
}

TEST(HotkeyRegistration, MessagesAreQueuedWithoutAWakeUpDescriptor) {
  auto shared = shared_without_wake_fd();
  ASSERT_NE(shared, nullptr);
  ASSERT_LT(shared->wake_fd(), 0);
  EXPECT_TRUE(shared->post(Message::Reregister));
  EXPECT_TRUE(shared->post(Message::Quit));
  EXPECT_EQ(shared->take_message(), Message::Reregister);
  EXPECT_EQ(shared->take_message(), Message::Quit);
  EXPECT_EQ(shared->take_message(), std::nullopt);
}

// ---- Key capture ------------------------------------------------------------------------------------

class HotkeyCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qor-hotkeys-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    env_.emplace("XDG_CONFIG_HOME", dir_.string());
    s.lang = i18n::Lang::En;
    s.hotkeys = {{"stop_recording", ctrl_alt('S')}, {"screenshot", ctrl_alt('P')}};
    shared.thread_id = 77;  // as if the thread ran: posted messages stay in the queue for the test
    publish_bindings(shared, bindings_from_map(s), nullptr);
    (void)shared.take_message();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void start(HotkeyAction action) {
    start_capture(slots(), action, shared, repaint);
    ASSERT_TRUE(shared.suspended);
    ASSERT_EQ(shared.take_message(), Message::Reregister);
  }
  void press(std::vector<PressedKey> keys) { capture_key(slots(), s, shared, repaint, keys); }
  CaptureSlots slots() { return CaptureSlots{target, error, changed}; }
  std::vector<HotkeyBinding> wanted() {
    std::lock_guard lock(shared.bindings_mutex);
    return shared.bindings;
  }
  // The capture has ended and the grabs are asked back.
  void expect_ended() {
    EXPECT_EQ(target, std::nullopt);
    EXPECT_EQ(error, std::nullopt);
    EXPECT_FALSE(shared.suspended);
    bool reregister = false;
    while (auto m = shared.take_message()) reregister |= *m == Message::Reregister;
    EXPECT_TRUE(reregister);
  }

  std::filesystem::path dir_;
  std::optional<testing::ScopedEnv> env_;
  Settings s;
  HotkeyShared shared;
  int repaints = 0;
  RepaintFn repaint = [this] { ++repaints; };
  std::optional<HotkeyAction> target;
  std::optional<std::string> error;
  bool changed = false;
};

constexpr int kCtrlAlt = GLFW_MOD_CONTROL | GLFW_MOD_ALT;

TEST_F(HotkeyCapture, StoresSavesAndPublishesAValidFreeCombination) {
  press({{GLFW_KEY_R, kCtrlAlt}});  // not capturing: ignored
  EXPECT_EQ(s.hotkeys.size(), 2u);

  start(HotkeyAction::ToggleRecording);
  press({{GLFW_KEY_LEFT_CONTROL, GLFW_MOD_CONTROL}, {GLFW_KEY_R, kCtrlAlt | GLFW_MOD_SUPER}, {GLFW_KEY_T, kCtrlAlt}});
  EXPECT_EQ(s.hotkeys.at("toggle_recording"), ctrl_alt('R'));  // the first mapped key; never Win
  expect_ended();
  EXPECT_EQ(wanted(), bindings_from_map(s));
  const auto saved = settings::load_from(dir_ / "Quorin" / "settings.json");
  EXPECT_EQ(saved.hotkeys, s.hotkeys);
}

TEST_F(HotkeyCapture, TheActionsOwnCombinationIsNoConflict) {
  start(HotkeyAction::Screenshot);
  press({{GLFW_KEY_P, kCtrlAlt}});
  EXPECT_EQ(s.hotkeys.at("screenshot"), ctrl_alt('P'));
  expect_ended();
}

TEST_F(HotkeyCapture, EscapeCancelsEvenWithAnotherKeyInTheSameFrame) {
  start(HotkeyAction::ToggleMic);
  press({{GLFW_KEY_M, kCtrlAlt}, {GLFW_KEY_ESCAPE, 0}});
  EXPECT_FALSE(s.hotkeys.contains("toggle_mic"));
  expect_ended();
}

TEST_F(HotkeyCapture, UnmappedInvalidAndTakenKeysKeepCapturing) {
  start(HotkeyAction::Screenshot);
  const auto before = s.hotkeys;

  press({{GLFW_KEY_TAB, GLFW_MOD_SHIFT}, {GLFW_KEY_F13, 0}});
  EXPECT_EQ(error, std::nullopt);
  EXPECT_FALSE(changed);

  press({{GLFW_KEY_X, 0}});
  EXPECT_EQ(error, std::string(i18n::tr(i18n::Lang::En, Text::HotkeyNeedsModifier)));
  EXPECT_TRUE(changed);
  changed = false;
  press({{GLFW_KEY_Y, 0}});  // the same text again is no change
  EXPECT_FALSE(changed);

  press({{GLFW_KEY_S, kCtrlAlt}});
  EXPECT_EQ(error, "Already used by another action（" + std::string(i18n::tr(i18n::Lang::En, Text::HotkeyStopRecording)) + "）");
  EXPECT_TRUE(changed);

  EXPECT_EQ(target, HotkeyAction::Screenshot);
  EXPECT_TRUE(shared.suspended);
  EXPECT_EQ(shared.take_message(), std::nullopt);
  EXPECT_EQ(s.hotkeys, before);

  press({{GLFW_KEY_F9, 0}});  // F-keys need no modifier
  EXPECT_EQ(s.hotkeys.at("screenshot"), (Hotkey{false, false, false, false, 120}));
  expect_ended();
}

// ---- The thread on a real X server ----------------------------------------------------------------

using capture::testing_x11::PrivateXServer;

#define QOR_START_X_SERVER(server)                                   \
  QOR_REQUIRE_X_TEST_ENV();                                          \
  PrivateXServer server;                                             \
  ASSERT_TRUE(server.ok()) << "Xvfb did not start"

// Runs xdotool with the given arguments on $DISPLAY and waits for it.
void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) == 0) {
    const auto ended = qor::core::testing::reap_within(pid, 10s);
    if (ended) status = *ended;
    else qor::core::testing::kill_and_reap(pid);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << "xdotool " << args[1] << " failed";
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A second client of the server: grabs combinations itself and tells whether someone else holds one.
class OtherClient {
 public:
  OtherClient() : connection_(*capture::x11::Connection::open()) {}

  // Grabs the combination; false when another client holds it.
  bool grab(KeySym sym, unsigned mods) {
    capture::x11::ErrorTrap trap(connection_);
    XGrabKey(d(), code(sym), mods, DefaultRootWindow(d()), False, GrabModeAsync, GrabModeAsync);
    return trap.sync() == 0;
  }
  void ungrab(KeySym sym, unsigned mods) {
    XUngrabKey(d(), code(sym), mods, DefaultRootWindow(d()));
    XSync(d(), False);
  }
  // Whether another client holds the combination now (probed by grabbing it for a moment: a grab of the
  // hotkey thread that falls in that moment is refused, and tried again later).
  bool held_elsewhere(KeySym sym, unsigned mods) {
    if (!grab(sym, mods)) return true;
    ungrab(sym, mods);
    return false;
  }

 private:
  Display* d() { return connection_.get(); }
  KeyCode code(KeySym sym) { return XKeysymToKeycode(d(), sym); }
  capture::x11::Connection connection_;
};

constexpr unsigned kXCtrlAlt = ControlMask | Mod1Mask;
// A thread that stops at all stops at once; this only tells a hang from a stop on a busy machine.
constexpr auto kStopBound = 5s;

// The scheduler's state letter of one of this process's threads ('S' while it waits), 0 when unknown.
char thread_state(std::uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto name_end = stat.rfind(')');  // the name itself may hold blanks and parentheses
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

// A combination no test checks: its action marks the end of what a test sent. The server hands key
// events to the grabbing client in the order they were made, so an action that should not have fired
// before the marker has been queued by the time the marker's is.
const HotkeyBinding kMarker{HotkeyAction::SelectRegion, ctrl_alt('Q')};
constexpr const char* kMarkerKeys = "ctrl+alt+q";

class HotkeyThreadTest : public ::testing::Test {
 protected:
  void start() {
    auto started = start_thread(shared, [this] { ++repaints; });
    ASSERT_TRUE(started.has_value());
    thread = std::move(*started);
  }
  void publish(std::vector<HotkeyBinding> list) { publish_bindings(*shared, std::move(list), nullptr); }
  // The list with the end marker after it.
  void publish_marked(std::vector<HotkeyBinding> list) {
    list.push_back(kMarker);
    publish(std::move(list));
  }
  bool queued(HotkeyAction action) {
    std::lock_guard lock(shared->queue_mutex);
    return std::find(shared->queue.begin(), shared->queue.end(), action) != shared->queue.end();
  }
  // Runs xdotool with `args` and then presses the marker until its action arrives; every other action
  // queued by then, in order.
  std::vector<HotkeyAction> actions_until_marker(std::vector<std::string> args = {}) {
    const HotkeyAction marker = kMarker.action;
    args.insert(args.end(), {"key", kMarkerKeys});
    xdotool(args);
    // The marker may not be grabbed yet (a registration pass under way): press it again now and then.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!eventually([&] { return queued(marker); }, 1s)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the marker " << kMarkerKeys << " never fired";
        break;
      }
      xdotool({"key", kMarkerKeys});
    }
    std::vector<HotkeyAction> out;
    for (const HotkeyAction action : shared->take_actions()) {
      if (action != marker) out.push_back(action);
    }
    return out;
  }
  // Presses the combination until its action arrives, i.e. until the thread has grabbed it, then clears
  // the queue of it and of any repeat. (Probing with a grab of our own could take the combination away
  // from the thread's pass.)
  bool fires(const std::string& combo) {
    for (int i = 0; i < 50; ++i) {
      xdotool({"key", combo});
      const bool arrived = eventually(
          [&] {
            std::lock_guard lock(shared->queue_mutex);
            return !shared->queue.empty();
          },
          100ms);
      if (arrived) {
        actions_until_marker();
        return true;
      }
    }
    return false;
  }
  void TearDown() override { stop_thread(*shared, thread); }

  std::shared_ptr<HotkeyShared> shared = std::make_shared<HotkeyShared>();
  std::atomic<int> repaints{0};
  core::NamedThread thread;
};

TEST_F(HotkeyThreadTest, PressesQueueTheirActionsInOrderWhateverTheLockKeys) {
  QOR_START_X_SERVER(server);
  publish_marked({{HotkeyAction::ToggleRecording, ctrl_alt('R')},
                  {HotkeyAction::Screenshot, {false, false, false, false, 116}},
                  {HotkeyAction::ToggleMic, {false, false, false, true, 'M'}}});
  start();
  ASSERT_TRUE(fires("super+m"));
  OtherClient other;
  EXPECT_TRUE(other.held_elsewhere(XK_F5, 0));
  EXPECT_TRUE(other.held_elsewhere(XK_m, Mod4Mask));
  EXPECT_TRUE(other.held_elsewhere(XK_r, kXCtrlAlt | LockMask | Mod2Mask));

  EXPECT_EQ(actions_until_marker({"key", "ctrl+alt+r", "F5", "super+m", "r", "ctrl+r", "ctrl+alt+r"}),
            (std::vector<HotkeyAction>{HotkeyAction::ToggleRecording, HotkeyAction::Screenshot, HotkeyAction::ToggleMic,
                                       HotkeyAction::ToggleRecording}));
  EXPECT_GE(repaints.load(), 4);

  EXPECT_EQ(actions_until_marker({"key", "Num_Lock", "Caps_Lock", "ctrl+alt+r", "Num_Lock", "Caps_Lock"}),
            std::vector<HotkeyAction>{HotkeyAction::ToggleRecording});
  EXPECT_TRUE(shared->failures_snapshot().empty());
}

TEST_F(HotkeyThreadTest, HoldingACombinationFiresOnce) {
  QOR_START_X_SERVER(server);
  publish_marked({{HotkeyAction::Screenshot, ctrl_alt('P')}});
  start();
  ASSERT_TRUE(fires("ctrl+alt+p"));
  // The server repeats a key held longer than its 660 ms delay.
  EXPECT_EQ(actions_until_marker({"keydown", "ctrl+alt+p", "sleep", "1.2", "keyup", "ctrl+alt+p"}),
            std::vector<HotkeyAction>{HotkeyAction::Screenshot});
  EXPECT_EQ(actions_until_marker({"key", "ctrl+alt+p"}), std::vector<HotkeyAction>{HotkeyAction::Screenshot});
}

TEST_F(HotkeyThreadTest, ACombinationHeldByAnotherClientIsRefusedAndRetried) {
  QOR_START_X_SERVER(server);
  OtherClient other;
  ASSERT_TRUE(other.grab(XK_s, kXCtrlAlt));
  const std::vector<HotkeyBinding> list = {
      {HotkeyAction::StopRecording, ctrl_alt('S')}, {HotkeyAction::ToggleRecording, ctrl_alt('R')}, kMarker};
  publish(list);
  shared->retry = {100ms, 1000};
  start();
  ASSERT_TRUE(eventually([&] { return !shared->failures_snapshot().empty(); }));
  EXPECT_EQ(shared->failures_snapshot(), std::vector{HotkeyAction::StopRecording});
  // A refused binding holds none of its lock variants either, at any moment the thread tries again.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(other.held_elsewhere(XK_s, kXCtrlAlt | LockMask));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(actions_until_marker({"key", "ctrl+alt+r"}), std::vector<HotkeyAction>{HotkeyAction::ToggleRecording});

  // Once the other client lets go, the thread takes the combination by itself: nothing tells it.
  const int repaints_before = repaints.load();
  other.ungrab(XK_s, kXCtrlAlt);
  ASSERT_TRUE(eventually([&] { return shared->failures_snapshot().empty(); }, 20s));
  EXPECT_EQ(shared->take_message(), std::nullopt);
  EXPECT_GT(repaints.load(), repaints_before);  // the hotkeys page shows it
  EXPECT_TRUE(other.held_elsewhere(XK_s, kXCtrlAlt));
  EXPECT_EQ(actions_until_marker({"key", "ctrl+alt+s"}), std::vector<HotkeyAction>{HotkeyAction::StopRecording});
}

// A combination held for good is tried a bounded number of times; the next registration pass tries anew.
TEST_F(HotkeyThreadTest, RetriesEndAfterTheirBound) {
  QOR_START_X_SERVER(server);
  log::install_memory(*log::Filter::parse("Quorin::hotkeys=debug"));
  OtherClient other;
  ASSERT_TRUE(other.grab(XK_s, kXCtrlAlt));
  const std::vector<HotkeyBinding> list = {{HotkeyAction::StopRecording, ctrl_alt('S')}, kMarker};
  publish(list);
  shared->retry = {20ms, 3};
  start();
  std::vector<std::string> lines;
  const auto count = [&](std::string_view text) {
    for (auto& l : log::take_memory_lines()) lines.push_back(std::move(l));
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  const bool gave_up = eventually([&] { return count("不再重試") > 0; }, 20s);
  ASSERT_TRUE(gave_up) << ::testing::PrintToString(lines);
  EXPECT_EQ(count("快捷鍵仍被佔用"), 3) << ::testing::PrintToString(lines);

  other.ungrab(XK_s, kXCtrlAlt);
  std::this_thread::sleep_for(300ms);  // fifteen intervals: no try comes any more
  EXPECT_EQ(count("快捷鍵仍被佔用"), 3);
  EXPECT_EQ(count("快捷鍵重試後註冊成功"), 0);
  log::install_memory(*log::Filter::parse("warn"));
  EXPECT_FALSE(other.held_elsewhere(XK_s, kXCtrlAlt));
  EXPECT_EQ(shared->failures_snapshot(), std::vector{HotkeyAction::StopRecording});

  ASSERT_TRUE(shared->post(Message::Reregister));
  ASSERT_TRUE(eventually([&] { return shared->failures_snapshot().empty(); }));
  EXPECT_EQ(actions_until_marker({"key", "ctrl+alt+s"}), std::vector<HotkeyAction>{HotkeyAction::StopRecording});
}

// Xlib holds its process-wide lock while a new connection waits for the server's answer, and the server
// answers nobody else while the thread holds it for a grab. A refused combination tried again and again
// beside other threads opening connections (the program's window watch and source listing do) must hold
// up none of them: nothing the thread does within its hold of the server may wait for Xlib's lock.
TEST_F(HotkeyThreadTest, ConnectionsOpenedWhileARefusedCombinationIsRetriedAreNeverHeldUp) {
  QOR_START_X_SERVER(server);
  OtherClient other;
  ASSERT_TRUE(other.grab(XK_s, kXCtrlAlt));
  publish_marked({{HotkeyAction::StopRecording, ctrl_alt('S')}});
  shared->retry = {1ms, 1'000'000};
  start();
  ASSERT_TRUE(eventually([&] { return !shared->failures_snapshot().empty(); }));
  std::atomic<int> opened{0};
  std::atomic<bool> done{false};
  std::thread opener([&] {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
      if (capture::x11::Connection::open()) ++opened;
    }
    done = true;
  });
  const bool finished = eventually([&] { return done.load(); }, 30s);
  // A connection left waiting is freed by the server's end, and the thread with it.
  if (!finished) server.kill_now();
  opener.join();
  ASSERT_TRUE(finished) << "a connection waited for good while the thread held the server; " << opened.load()
                        << " opened before it";
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(shared->failures_snapshot(), std::vector{HotkeyAction::StopRecording});
}

TEST_F(HotkeyThreadTest, PublishingANewListMovesTheGrabs) {
  QOR_START_X_SERVER(server);
  start();
  OtherClient other;
  publish_marked({{HotkeyAction::ToggleRecording, ctrl_alt('R')}});
  ASSERT_TRUE(fires("ctrl+alt+r"));
  publish_marked({{HotkeyAction::ToggleRecording, ctrl_alt('T')}});
  ASSERT_TRUE(fires("ctrl+alt+t"));
  EXPECT_TRUE(other.held_elsewhere(XK_t, kXCtrlAlt));
  EXPECT_FALSE(other.held_elsewhere(XK_r, kXCtrlAlt | Mod2Mask));
  EXPECT_FALSE(other.held_elsewhere(XK_r, kXCtrlAlt));
  EXPECT_EQ(actions_until_marker({"key", "ctrl+alt+r", "ctrl+alt+t"}), std::vector<HotkeyAction>{HotkeyAction::ToggleRecording});
}

// Without a wake-up descriptor the thread finds binding changes by polling.
TEST_F(HotkeyThreadTest, ANewListMovesTheGrabsWithoutAWakeUpDescriptor) {
  shared = shared_without_wake_fd();
  ASSERT_NE(shared, nullptr);
  ASSERT_LT(shared->wake_fd(), 0);
  QOR_START_X_SERVER(server);
  start();
  publish_marked({{HotkeyAction::ToggleRecording, ctrl_alt('R')}});
  ASSERT_TRUE(fires("ctrl+alt+r"));
  publish_marked({{HotkeyAction::ToggleRecording, ctrl_alt('T')}});
  ASSERT_TRUE(fires("ctrl+alt+t"));
  EXPECT_EQ(actions_until_marker({"key", "ctrl+alt+r", "ctrl+alt+t"}), std::vector<HotkeyAction>{HotkeyAction::ToggleRecording});
}

TEST_F(HotkeyThreadTest, NoHotkeyFiresDuringAKeyCapture) {
  QOR_START_X_SERVER(server);
  Settings s;
  s.hotkeys = {{"toggle_recording", ctrl_alt('R')}};
  publish_marked(bindings_from_map(s));
  start();
  ASSERT_TRUE(fires("ctrl+alt+r"));
  OtherClient other;

  std::optional<HotkeyAction> target;
  std::optional<std::string> error;
  bool changed = false;
  start_capture({target, error, changed}, HotkeyAction::Screenshot, *shared, nullptr);
  ASSERT_TRUE(eventually([&] { return !other.held_elsewhere(XK_r, kXCtrlAlt); }));
  xdotool({"key", "ctrl+alt+r"});

  // The marker is released with the rest during the capture; pressed after it, it comes back first.
  const PressedKey escape[] = {{GLFW_KEY_ESCAPE, 0}};
  capture_key({target, error, changed}, s, *shared, nullptr, escape);
  EXPECT_TRUE(actions_until_marker().empty());
  EXPECT_TRUE(fires("ctrl+alt+r"));
}

TEST_F(HotkeyThreadTest, QuitEndsAWaitingThreadPromptlyAndReleasesItsGrabs) {
  QOR_START_X_SERVER(server);
  publish_marked({{HotkeyAction::ToggleRecording, ctrl_alt('R')}});
  start();
  ASSERT_TRUE(fires("ctrl+alt+r"));
  OtherClient other;
  ASSERT_TRUE(eventually([&] { return thread_state(shared->thread_id) == 'S'; })) << "the thread never waited";
  const auto before = std::chrono::steady_clock::now();
  stop_thread(*shared, thread);
  EXPECT_LT(std::chrono::steady_clock::now() - before, kStopBound);
  EXPECT_FALSE(thread.joinable());
  EXPECT_FALSE(other.held_elsewhere(XK_r, kXCtrlAlt));
}

TEST_F(HotkeyThreadTest, QuitBeforeTheThreadRunsEndsItWithoutAMessage) {
  QOR_START_X_SERVER(server);
  publish({{HotkeyAction::ToggleRecording, ctrl_alt('R')}});
  shared->quit = true;  // as a stopper that found no thread id yet
  const auto before = std::chrono::steady_clock::now();
  start();
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_NE(shared->thread_id.load(), 0u);
  EXPECT_EQ(shared->take_message(), std::nullopt);
  OtherClient other;
  EXPECT_FALSE(other.held_elsewhere(XK_r, kXCtrlAlt));
}

TEST_F(HotkeyThreadTest, ALostServerLeavesTheThreadAnsweringMessages) {
  QOR_START_X_SERVER(server);
  log::install_memory(*log::Filter::parse("Quorin::hotkeys=warn"));
  publish_marked({{HotkeyAction::ToggleRecording, ctrl_alt('R')}});
  start();
  ASSERT_TRUE(fires("ctrl+alt+r"));
  server.kill_now();
  std::vector<std::string> lines;
  const bool noticed = eventually([&] {
    for (auto& l : log::take_memory_lines()) lines.push_back(std::move(l));
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.find("X server connection lost") != std::string::npos; });
  });
  log::install_memory(*log::Filter::parse("warn"));
  ASSERT_TRUE(noticed) << "the thread did not notice the server go";
  publish({{HotkeyAction::Screenshot, ctrl_alt('P')}});
  ASSERT_TRUE(eventually([&] { return !shared->failures_snapshot().empty(); }));
  EXPECT_EQ(shared->failures_snapshot(), std::vector{HotkeyAction::Screenshot});
  const auto before = std::chrono::steady_clock::now();
  stop_thread(*shared, thread);
  EXPECT_LT(std::chrono::steady_clock::now() - before, kStopBound);
}

TEST_F(HotkeyThreadTest, WithoutAnXServerEveryBindingIsRefused) {
  testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  publish({{HotkeyAction::ToggleRecording, ctrl_alt('R')},
           {HotkeyAction::SelectRegion, {false, false, false, false, 'A'}},
           {HotkeyAction::Screenshot, ctrl_alt('P')}});
  start();
  ASSERT_TRUE(eventually([&] { return !shared->failures_snapshot().empty(); }));
  EXPECT_EQ(shared->failures_snapshot(), (std::vector{HotkeyAction::ToggleRecording, HotkeyAction::Screenshot}));
  const auto before = std::chrono::steady_clock::now();
  stop_thread(*shared, thread);
  EXPECT_LT(std::chrono::steady_clock::now() - before, kStopBound);
}

}  // namespace
}  // namespace qor::ui::hotkeys
