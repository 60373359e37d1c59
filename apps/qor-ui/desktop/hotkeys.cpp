/*
 * Ties hotkey actions to key combinations and carries them between the UI and the thread that
 * grabs the keys. A changed list is stored in the shared state first and a message is posted after
 * it; the grabbing thread then compares the list with the grabs it holds. Fired actions come back
 * through a queue that the UI empties. While the user picks a new combination the grabs are
 * suspended. Each shared list has its own mutex, and none is held while the grabber or the repaint
 * callback runs.
 */
#include "qor-ui/desktop/hotkeys.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "qor-core/log.hpp"

// Only the key constants of GLFW; the module never calls it.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace qor::ui::hotkeys {

namespace {

constexpr std::string_view kLog = "Quorin::hotkeys";

// By action code; the map keys are the settings file's `kActionNames`.
struct ActionInfo {
  std::string_view variant;
  i18n::Text label;
};

// The position is the action's code, so the order must be that of the enum and of `kActionNames`;
// the assertion below compares only the counts.
constexpr std::array<ActionInfo, kActionCount> kActions = {{
    {"StartRecording", Text::HotkeyStartRecording},
    {"StopRecording", Text::HotkeyStopRecording},
    {"ToggleRecording", Text::HotkeyToggleRecording},
    {"Screenshot", Text::HotkeyScreenshot},
    {"ToggleMic", Text::HotkeyToggleMic},
    {"SelectRegion", Text::SelectArea},
}};
static_assert(settings::kActionNames.size() == kActionCount);

const ActionInfo& info(HotkeyAction action) { return kActions.at(static_cast<std::size_t>(action)); }

// The keys a capture accepts: GLFW key code → virtual-key code.
struct GlfwVk {
  int key;
  std::uint32_t vk;
};
// Letters, digits and F1 to F12 run in step in both numberings and are computed in
// vk_from_glfw_key. Other keys need a pair here, and one without a pair cannot be captured.
constexpr GlfwVk kGlfwVks[] = {
    {GLFW_KEY_DOWN, 40},          {GLFW_KEY_LEFT, 37},          {GLFW_KEY_RIGHT, 39},
    {GLFW_KEY_UP, 38},            {GLFW_KEY_SPACE, 32},         {GLFW_KEY_INSERT, 45},
    {GLFW_KEY_DELETE, 46},        {GLFW_KEY_HOME, 36},          {GLFW_KEY_END, 35},
    {GLFW_KEY_PAGE_UP, 33},       {GLFW_KEY_PAGE_DOWN, 34},     {GLFW_KEY_COMMA, 188},
    {GLFW_KEY_BACKSLASH, 220},    {GLFW_KEY_SLASH, 191},        {GLFW_KEY_LEFT_BRACKET, 219},
    {GLFW_KEY_RIGHT_BRACKET, 221}, {GLFW_KEY_GRAVE_ACCENT, 192}, {GLFW_KEY_MINUS, 189},
    {GLFW_KEY_PERIOD, 190},       {GLFW_KEY_EQUAL, 187},        {GLFW_KEY_SEMICOLON, 186},
    {GLFW_KEY_APOSTROPHE, 222},
};

// A thread id of 0 means that no thread runs; nothing is posted then, so no stale message waits
// for a later start.
void post_if_running(HotkeyShared& shared, Message message) {
  if (shared.thread_id.load() != 0) (void)shared.post(message);
}

// The exchange lets only the call that really lifts the suspension post a message, so ending a
// capture that is not running leaves the grabs alone.
void end_capture(CaptureSlots slots, HotkeyShared& shared, const RepaintFn& repaint) {
  slots.target.reset();
  slots.error.reset();
  if (shared.suspended.exchange(false)) {
    post_if_running(shared, Message::Reregister);
    if (repaint) repaint();
  }
}

void set_capture_error(CaptureSlots slots, std::string text) {
  // Compared before the assignment, so the same mistake made again does not count as a change.
  if (slots.error != text) slots.changed = true;
  slots.error = std::move(text);
}

}  // namespace

void queue_action(HotkeyShared& shared, HotkeyAction action, const RepaintFn& repaint) {
  log::debug(kLog, "快捷鍵觸發", {log::field("action", variant_name(action))});
  {
    std::lock_guard lock(shared.queue_mutex);
    shared.queue.push_back(action);
  }
  // Called after the lock is released, so a callback that takes the actions cannot block on it.
  if (repaint) repaint();
}

std::optional<HotkeyAction> action_from_name(std::string_view name) {
  for (std::size_t i = 0; i < settings::kActionNames.size(); ++i)
    if (settings::kActionNames[i] == name) return static_cast<HotkeyAction>(i);
  return std::nullopt;
}

std::string_view map_key(HotkeyAction action) { return settings::kActionNames.at(static_cast<std::size_t>(action)); }
std::string_view variant_name(HotkeyAction action) { return info(action).variant; }
i18n::Text label(HotkeyAction action) { return info(action).label; }

// Entries with an unknown name or an invalid combination are left out here but stay in the
// settings.
std::vector<HotkeyBinding> bindings_from_map(const settings::Settings& s) {
  std::vector<HotkeyBinding> list;
  for (const auto& [name, key] : s.hotkeys) {
    const auto action = action_from_name(name);
    if (action && is_valid(key)) list.push_back({*action, key});
  }
  return list;
}

void set_binding(settings::Settings& s, HotkeyAction action, std::optional<Hotkey> key) {
  const std::string name(map_key(action));
  if (key) s.hotkeys[name] = *key;
  else s.hotkeys.erase(name);
}

// The modifiers have a fixed order, so equal combinations read alike: Ctrl, Alt and 82 give "Ctrl
// + Alt + R". 116 gives "F5" (116 - 111), and a code without a name, such as 7, gives "VK_07".
std::string format_hotkey(const Hotkey& key) {
  std::string text;
  auto part = [&text](std::string_view p) {
    if (!text.empty()) text += " + ";
    text += p;
  };
  if (key.ctrl) part("Ctrl");
  if (key.alt) part("Alt");
  if (key.shift) part("Shift");
  if (key.win) part("Win");
  static constexpr std::pair<std::uint32_t, std::string_view> kNames[] = {
      {32, "Space"}, {33, "PageUp"}, {34, "PageDown"}, {35, "End"},    {36, "Home"},  {37, "Left"},
      {38, "Up"},    {39, "Right"},  {40, "Down"},     {45, "Insert"}, {46, "Delete"}, {186, ";"},
      {187, "="},    {188, ","},     {189, "-"},       {190, "."},     {191, "/"},    {192, "`"},
      {219, "["},    {220, "\\"},    {221, "]"},       {222, "'"},
  };
  const std::uint32_t vk = key.vk;
  if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) {
    part(std::string(1, static_cast<char>(vk)));
  } else if (vk >= 112 && vk <= 135) {
    part(fmt::format("F{}", vk - 111));
  } else {
    const auto it = std::find_if(std::begin(kNames), std::end(kNames), [vk](const auto& n) { return n.first == vk; });
    part(it != std::end(kNames) ? std::string(it->second) : fmt::format("VK_{:02X}", vk));
  }
  return text;
}

// F5 is four past F1 and gives 112 + 4 = 116. Modifier keys have no code here, so pressing one
// alone yields none.
std::optional<std::uint32_t> vk_from_glfw_key(int glfw_key) {
  if (glfw_key >= GLFW_KEY_0 && glfw_key <= GLFW_KEY_9) return static_cast<std::uint32_t>(48 + glfw_key - GLFW_KEY_0);
  if (glfw_key >= GLFW_KEY_A && glfw_key <= GLFW_KEY_Z) return static_cast<std::uint32_t>(65 + glfw_key - GLFW_KEY_A);
  if (glfw_key >= GLFW_KEY_F1 && glfw_key <= GLFW_KEY_F12)
    return static_cast<std::uint32_t>(112 + glfw_key - GLFW_KEY_F1);
  for (const auto& e : kGlfwVks)
    if (e.key == glfw_key) return e.vk;
  return std::nullopt;
}

HotkeyShared::HotkeyShared() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The message is queued before the wake is written, so the woken thread finds it. If the write
// fails the result is false, but the message stays in the queue.
bool HotkeyShared::post(Message message) {
  {
    std::lock_guard lock(messages_mutex_);
    messages_.push_back(message);
  }
  if (!wake_) return true;  // the thread polls for its messages then
  // An eventfd adds up what is written, so several posts may end in a single wake.
  const std::uint64_t one = 1;
  ssize_t n;
  do n = ::write(wake_.get(), &one, sizeof one);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof one);
}

std::optional<Message> HotkeyShared::take_message() {
  std::lock_guard lock(messages_mutex_);
  if (messages_.empty()) return std::nullopt;
  const Message m = messages_.front();
  messages_.pop_front();
  return m;
}

std::deque<HotkeyAction> HotkeyShared::take_actions() {
  std::lock_guard lock(queue_mutex);
  // The queue is swapped for an empty one under the lock, so an action is handed out once.
  return std::exchange(queue, {});
}

std::vector<HotkeyAction> HotkeyShared::failures_snapshot() {
  std::lock_guard lock(failures_mutex);
  return failures;
}

void HotkeyShared::set_desktop_triggers(std::optional<Triggers> triggers) {
  std::lock_guard lock(triggers_mutex_);
  triggers_ = std::move(triggers);
}

std::optional<HotkeyShared::Triggers> HotkeyShared::desktop_triggers() {
  std::lock_guard lock(triggers_mutex_);
  return triggers_;
}

// Brings the grabs in line with the published list. `registered` is the caller's record of the
// grabs in force and must be passed in again each time. While suspended, or while the desktop owns
// the keys, the wanted list stays empty and all grabs are released.
void register_all(HotkeyShared& shared, std::vector<HotkeyBinding>& registered, KeyGrabber& grabber) {
  std::vector<HotkeyBinding> wanted;
  if (shared.suspended.load() || shared.desktop_owned.load()) {
    if (registered.empty()) return;
  } else {
    std::lock_guard lock(shared.bindings_mutex);
    wanted = shared.bindings;
  }
  // A refused binding is missing from `registered`, so the lists then differ and another call
  // tries everything again.
  if (wanted == registered) return;

  // All old grabs go before the first new one: if two actions swap their combinations, each new
  // grab would otherwise meet the other's old one.
  for (const auto& b : registered) grabber.ungrab(b);
  registered.clear();

  std::vector<HotkeyAction> failed;
  for (const auto& b : wanted) {
    if (!is_valid(b.hotkey)) continue;
    if (auto grabbed = grabber.grab(b)) {
      registered.push_back(b);
    } else {
      log::warn(kLog, "快捷鍵註冊失敗",
                {log::field("action", variant_name(b.action)), log::field("hotkey", format_hotkey(b.hotkey)),
                 log::field("error", grabbed.error().to_string())});
      failed.push_back(b.action);
    }
  }
  // The list is replaced as a whole, so earlier failures vanish once their keys are granted.
  std::lock_guard lock(shared.failures_mutex);
  shared.failures = std::move(failed);
}

// Tries only the missing bindings and leaves the grabs in force untouched, unlike register_all.
// True means that some are still refused and another try makes sense.
bool retry_refused(HotkeyShared& shared, std::vector<HotkeyBinding>& registered, KeyGrabber& grabber) {
  if (shared.suspended.load() || shared.desktop_owned.load()) return false;
  std::vector<HotkeyBinding> wanted;
  {
    std::lock_guard lock(shared.bindings_mutex);
    wanted = shared.bindings;
  }
  const auto is_wanted = [&](const HotkeyBinding& b) {
    return std::find(wanted.begin(), wanted.end(), b) != wanted.end();
  };
  // A grab that is no longer wanted shows that a newer list was published. Releasing it is
  // register_all's work, and a new grab made before that could collide with it.
  if (!std::all_of(registered.begin(), registered.end(), is_wanted)) return false;

  // Rebuilt in the order of the wanted list, because register_all compares the two in order. With
  // A, B, C wanted and B refused at first, a late grant has to give A, B, C; A, C, B would cause a
  // needless release and regrab.
  std::vector<HotkeyBinding> in_force;
  std::vector<HotkeyAction> failed;
  for (const auto& b : wanted) {
    if (!is_valid(b.hotkey)) continue;
    if (std::find(registered.begin(), registered.end(), b) != registered.end()) {
      in_force.push_back(b);
    } else if (auto grabbed = grabber.grab(b)) {
      log::info(kLog, "快捷鍵重試後註冊成功",
                {log::field("action", variant_name(b.action)), log::field("hotkey", format_hotkey(b.hotkey))});
      in_force.push_back(b);
    } else {
      log::debug(kLog, "快捷鍵仍被佔用", {log::field("action", variant_name(b.action)),
                                         log::field("error", grabbed.error().to_string())});
      failed.push_back(b.action);
    }
  }
  registered = std::move(in_force);
  const bool refused = !failed.empty();
  std::lock_guard lock(shared.failures_mutex);
  shared.failures = std::move(failed);
  return refused;
}

void publish_bindings(HotkeyShared& shared, std::vector<HotkeyBinding> list, const RepaintFn& repaint) {
  {
    std::lock_guard lock(shared.bindings_mutex);
    // An unchanged list ends here, without waking the thread or repainting.
    if (list == shared.bindings) return;
    shared.bindings = std::move(list);
  }
  if (shared.on_publish) shared.on_publish();
  post_if_running(shared, Message::Reregister);
  if (repaint) repaint();
}

// The flag is set before the message, so a thread woken by it already sees the flag; with no
// thread id yet, the flag alone carries the request. Returns only after the thread has ended, and
// a second call finds nothing to join.
void stop_thread(HotkeyShared& shared, core::NamedThread& thread) {
  shared.quit.store(true);
  post_if_running(shared, Message::Quit);
  if (thread.joinable()) thread.join();
}

void start_capture(CaptureSlots slots, HotkeyAction action, HotkeyShared& shared, const RepaintFn& repaint) {
  slots.target = action;
  slots.error.reset();
  // Existing grabs would keep their keys from the window, so they are released for the capture.
  // Choosing another action during a capture only moves the target, as the suspension is already
  // on.
  if (!shared.suspended.exchange(true)) {
    post_if_running(shared, Message::Reregister);
    if (repaint) repaint();
  }
}

void capture_key(CaptureSlots slots, settings::Settings& s, HotkeyShared& shared, const RepaintFn& repaint,
                 std::span<const PressedKey> presses) {
  if (!slots.target) return;
  // Escape anywhere in the batch cancels, even after a usable key.
  if (std::any_of(presses.begin(), presses.end(), [](const PressedKey& p) { return p.key == GLFW_KEY_ESCAPE; })) {
    end_capture(slots, shared, repaint);
    return;
  }
  std::optional<Hotkey> key;
  // The first press with a known code decides. With Left Ctrl and then R in one batch, Ctrl is
  // passed over and R is taken with its own modifiers. If none fits, the capture stays open.
  for (const auto& p : presses) {
    if (auto vk = vk_from_glfw_key(p.key)) {
      key = Hotkey{(p.mods & GLFW_MOD_CONTROL) != 0, (p.mods & GLFW_MOD_ALT) != 0, (p.mods & GLFW_MOD_SHIFT) != 0,
                   false, *vk};
      break;
    }
  }
  if (!key) return;
  if (!is_valid(*key)) {
    set_capture_error(slots, std::string(i18n::tr(s.lang, Text::HotkeyNeedsModifier)));
    return;
  }
  // The action's own present combination is no conflict. One held by another action is refused
  // with that action's name, and the capture goes on.
  for (const auto& [name, bound] : s.hotkeys) {
    const auto other = action_from_name(name);
    if (!other || *other == *slots.target || bound != *key) continue;
    set_capture_error(slots, fmt::format("{}（{}）", i18n::tr(s.lang, Text::HotkeyUsedByAction), i18n::tr(s.lang, label(*other))));
    return;
  }
  set_binding(s, *slots.target, *key);
  (void)s.save();
  // Published while still suspended, so the old combinations are not grabbed again in between. An
  // unchanged list posts nothing here; the message from end_capture then brings the grabs back.
  publish_bindings(shared, bindings_from_map(s), repaint);
  end_capture(slots, shared, repaint);
}

}  // namespace qor::ui::hotkeys
