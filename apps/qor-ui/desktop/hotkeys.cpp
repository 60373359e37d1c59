#include "qor-ui/desktop/hotkeys.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "qor-capture/x11/x11.hpp"
#include "qor-core/log.hpp"

// Only the key constants of GLFW; the module never calls it.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

// Xlib last: its macros clash with other headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; ours is core::Status

namespace qor::ui::hotkeys {

namespace {

constexpr std::string_view kLog = "Quorin::hotkeys";

// By action code; the map keys are the settings file's `kActionNames`.
struct ActionInfo {
  std::string_view variant;
  i18n::Text label;
};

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

// Windows virtual-key codes and the X keysyms of the same keys. Letters use the unshifted keysym.
struct VkSym {
  std::uint32_t vk;
  KeySym sym;
};
constexpr VkSym kVkSyms[] = {
    {0x08, XK_BackSpace}, {0x09, XK_Tab},       {0x0D, XK_Return},        {0x13, XK_Pause},
    {0x1B, XK_Escape},    {0x20, XK_space},     {0x21, XK_Prior},         {0x22, XK_Next},
    {0x23, XK_End},       {0x24, XK_Home},      {0x25, XK_Left},          {0x26, XK_Up},
    {0x27, XK_Right},     {0x28, XK_Down},      {0x2C, XK_Print},         {0x2D, XK_Insert},
    {0x2E, XK_Delete},    {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add},      {0x6D, XK_KP_Subtract},
    {0x6E, XK_KP_Decimal}, {0x6F, XK_KP_Divide}, {0x91, XK_Scroll_Lock},  {0xBA, XK_semicolon},
    {0xBB, XK_equal},     {0xBC, XK_comma},     {0xBD, XK_minus},         {0xBE, XK_period},
    {0xBF, XK_slash},     {0xC0, XK_grave},     {0xDB, XK_bracketleft},   {0xDC, XK_backslash},
    {0xDD, XK_bracketright}, {0xDE, XK_apostrophe},
};

// The keys a capture accepts: GLFW key code → virtual-key code.
struct GlfwVk {
  int key;
  std::uint32_t vk;
};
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

// The lock modifiers a grab must ignore: none, Caps Lock, Num Lock, both.
constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(const Hotkey& key) {
  return (key.ctrl ? ControlMask : 0u) | (key.alt ? Mod1Mask : 0u) | (key.shift ? ShiftMask : 0u) |
         (key.win ? Mod4Mask : 0u);
}

// Grabs on the root window of the thread's own connection. Key events of a passive grab reach this
// client without any event selection on root.
class X11Grabber final : public KeyGrabber {
 public:
  explicit X11Grabber(const capture::x11::Connection& connection) : connection_(connection) {}

  core::Status grab(const HotkeyBinding& binding) override {
    auto target = resolve(binding.hotkey);
    if (!target) return core::fail(target.error());
    Display* d = connection_.get();
    // The server is held for the attempt, so no other client ever finds some lock variants ours and the
    // others free: a refusal gives back the variants that were granted before anyone can look.
    XGrabServer(d);
    std::optional<core::EngineError> refused;
    {
      capture::x11::ErrorTrap trap(connection_);
      for (unsigned lock : kLockVariants)
        XGrabKey(d, target->code, target->mods | lock, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
      if (trap.sync() != 0) refused = trap.to_error("XGrabKey");
    }
    if (refused) release(*target);
    XUngrabServer(d);
    XFlush(d);
    if (refused) return core::fail(std::move(*refused));
    return {};
  }

  void ungrab(const HotkeyBinding& binding) override {
    if (auto target = resolve(binding.hotkey)) release(*target);
  }

  // The registered binding a key press is, if any.
  std::optional<HotkeyAction> match(const XKeyEvent& event, const std::vector<HotkeyBinding>& registered) const {
    for (const auto& b : registered) {
      auto target = resolve(b.hotkey);
      if (target && target->code == event.keycode && target->mods == (event.state & kModifierMask))
        return b.action;
    }
    return std::nullopt;
  }

 private:
  struct Target {
    KeyCode code;
    unsigned mods;
  };

  core::Result<Target> resolve(const Hotkey& key) const {
    if (connection_.lost()) return core::fail(core::EngineError::platform(0, "X server connection lost"));
    const auto sym = keysym_for_vk(key.vk);
    const KeyCode code = sym ? XKeysymToKeycode(connection_.get(), *sym) : 0;
    if (code == 0)
      return core::fail(core::EngineError::other(fmt::format("no X key for virtual-key code 0x{:02X}", key.vk)));
    return Target{code, x_modifiers(key)};
  }

  void release(const Target& target) {
    capture::x11::ErrorTrap trap(connection_);
    Display* d = connection_.get();
    for (unsigned lock : kLockVariants) XUngrabKey(d, target.code, target.mods | lock, DefaultRootWindow(d));
    trap.sync();
  }

  const capture::x11::Connection& connection_;
};

// Without an X connection every grab is refused with the reason the connection failed.
class NoDisplayGrabber final : public KeyGrabber {
 public:
  explicit NoDisplayGrabber(core::EngineError error) : error_(std::move(error)) {}
  core::Status grab(const HotkeyBinding&) override { return core::fail(error_); }
  void ungrab(const HotkeyBinding&) override {}

 private:
  core::EngineError error_;
};

void post_if_running(HotkeyShared& shared, Message message) {
  if (shared.thread_id.load() != 0) (void)shared.post(message);
}

void end_capture(CaptureSlots slots, HotkeyShared& shared, const RepaintFn& repaint) {
  slots.target.reset();
  slots.error.reset();
  if (shared.suspended.exchange(false)) {
    post_if_running(shared, Message::Reregister);
    if (repaint) repaint();
  }
}

void set_capture_error(CaptureSlots slots, std::string text) {
  if (slots.error != text) slots.changed = true;
  slots.error = std::move(text);
}

}  // namespace

std::optional<unsigned long> keysym_for_vk(std::uint32_t vk) {
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 112 && vk <= 135) return XK_F1 + (vk - 112);
  for (const auto& e : kVkSyms)
    if (e.vk == vk) return e.sym;
  return std::nullopt;
}

void queue_action(HotkeyShared& shared, HotkeyAction action, const RepaintFn& repaint) {
  log::debug(kLog, "快捷鍵觸發", {log::field("action", variant_name(action))});
  {
    std::lock_guard lock(shared.queue_mutex);
    shared.queue.push_back(action);
  }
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

bool HotkeyShared::post(Message message) {
  {
    std::lock_guard lock(messages_mutex_);
    messages_.push_back(message);
  }
  if (!wake_) return true;  // the thread polls for its messages then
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

void register_all(HotkeyShared& shared, std::vector<HotkeyBinding>& registered, KeyGrabber& grabber) {
  std::vector<HotkeyBinding> wanted;
  if (shared.suspended.load() || shared.desktop_owned.load()) {
    if (registered.empty()) return;
  } else {
    std::lock_guard lock(shared.bindings_mutex);
    wanted = shared.bindings;
  }
  if (wanted == registered) return;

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
  std::lock_guard lock(shared.failures_mutex);
  shared.failures = std::move(failed);
}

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
  if (!std::all_of(registered.begin(), registered.end(), is_wanted)) return false;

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
    if (list == shared.bindings) return;
    shared.bindings = std::move(list);
  }
  if (shared.on_publish) shared.on_publish();
  post_if_running(shared, Message::Reregister);
  if (repaint) repaint();
}

namespace {

// The hotkey thread's state: its own X connection (none when no server answers), the grabs in force and
// the keys still held, so a held combination fires once.
class HotkeyLoop {
 public:
  HotkeyLoop(std::shared_ptr<HotkeyShared> shared, RepaintFn repaint)
      : shared_(std::move(shared)), repaint_(std::move(repaint)), retry_(shared_->retry) {}

  void run() {
    open_connection();
    x_alive_ = connection_.has_value();
    reregister();
    bool running = !shared_->quit.load();
    while (running) {
      running = take_key_events() && take_messages();
      if (!running) break;
      retry_if_due();
      if (events_pending()) continue;
      running = wait_for_input();
    }
    close();
  }

 private:
  void open_connection() {
    if (auto opened = capture::x11::Connection::open()) {
      connection_.emplace(std::move(*opened));
      // Auto-repeat then sends presses only, so a held combination is one press plus repeats we drop.
      XkbSetDetectableAutoRepeat(connection_->get(), True, nullptr);
      auto g = std::make_unique<X11Grabber>(*connection_);
      x11_ = g.get();
      grabber_ = std::move(g);
    } else {
      log::warn(kLog, "快捷鍵無法使用", {log::field("error", opened.error().to_string())});
      grabber_ = std::make_unique<NoDisplayGrabber>(opened.error());
    }
  }

  void reregister() {
    register_all(*shared_, registered_, *grabber_);
    held_.fill(false);  // a release may have gone elsewhere while the grab was away
    retries_left_ = retry_.limit;
    schedule_retry(!shared_->failures_snapshot().empty());
  }

  // Another client may hold a combination only for a while (a probe, a key being set elsewhere): what
  // was refused is tried again, a bounded number of times.
  void schedule_retry(bool refused) {
    retry_at_.reset();
    if (refused && x_alive_ && retries_left_ > 0) retry_at_ = std::chrono::steady_clock::now() + retry_.interval;
  }

  void retry_if_due() {
    if (!retry_at_ || std::chrono::steady_clock::now() < *retry_at_) return;
    if (!x_alive_ || connection_->lost()) {
      retry_at_.reset();  // the server took every grab with it
      return;
    }
    --retries_left_;
    const auto before = shared_->failures_snapshot();
    const bool refused = retry_refused(*shared_, registered_, *grabber_);
    if (shared_->failures_snapshot() != before && repaint_) repaint_();
    if (refused && retries_left_ <= 0) {
      log::warn(kLog, "快捷鍵一直被其他程式佔用，不再重試", {log::field("tries", retry_.limit)});
    }
    schedule_retry(refused);
  }

  bool events_pending() const { return x_alive_ && !connection_->lost() && XPending(connection_->get()) > 0; }

  // Queues the actions of the key presses waiting; false once told to quit.
  bool take_key_events() {
    if (x_alive_ && connection_->lost()) {
      log::warn(kLog, "快捷鍵無法使用", {log::field("error", "X server connection lost")});
      x_alive_ = false;
      registered_.clear();  // the server took the grabs with it
    }
    while (events_pending()) {
      XEvent event;
      XNextEvent(connection_->get(), &event);
      if (event.type == KeyPress) {
        const auto action = x11_->match(event.xkey, registered_);
        if (action && !held_[event.xkey.keycode]) {
          held_[event.xkey.keycode] = true;
          queue_action(*shared_, *action, repaint_);
        }
      } else if (event.type == KeyRelease) {
        held_[event.xkey.keycode] = false;
      } else if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
      }
      if (shared_->quit.load()) return false;
    }
    return true;
  }

  // Runs the messages from the UI; false once told to quit.
  bool take_messages() {
    if (shared_->wake_fd() >= 0) {
      std::uint64_t count = 0;
      (void)::read(shared_->wake_fd(), &count, sizeof count);
    }
    while (const auto message = shared_->take_message()) {
      if (*message == Message::Reregister) reregister();
      else if (*message == Message::Quit) return false;
      if (shared_->quit.load()) return false;
    }
    return true;
  }

  // Sleeps until a message or an X event arrives; false when waiting failed.
  bool wait_for_input() {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    if (shared_->wake_fd() >= 0) fds[count++] = {shared_->wake_fd(), POLLIN, 0};
    if (x_alive_) fds[count++] = {ConnectionNumber(connection_->get()), POLLIN, 0};
    // Without a wake-up descriptor messages are picked up by polling.
    int timeout_ms = shared_->wake_fd() >= 0 ? -1 : 50;
    if (retry_at_) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(*retry_at_ - std::chrono::steady_clock::now());
      const int retry_ms = static_cast<int>(std::clamp<std::int64_t>(until.count(), 0, 60'000));
      timeout_ms = timeout_ms < 0 ? retry_ms : std::min(timeout_ms, retry_ms);
    }
    if (::poll(fds.data(), count, timeout_ms) < 0 && errno != EINTR) {
      log::warn(kLog, "快捷鍵執行緒等待失敗", {log::field("errno", errno)});
      return false;
    }
    return true;
  }

  void close() {
    for (const auto& b : registered_) grabber_->ungrab(b);
    registered_.clear();
    grabber_.reset();
    connection_.reset();
    log::debug(kLog, "快捷鍵執行緒結束");
  }

  std::shared_ptr<HotkeyShared> shared_;
  RepaintFn repaint_;
  std::optional<capture::x11::Connection> connection_;
  std::unique_ptr<KeyGrabber> grabber_;
  X11Grabber* x11_ = nullptr;
  bool x_alive_ = false;
  std::vector<HotkeyBinding> registered_;
  std::array<bool, 256> held_{};  // keycodes whose hotkey fired and that are not released yet
  GrabRetry retry_;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;  // the next try of what was refused
  int retries_left_ = 0;
};

}  // namespace

void thread_main(std::shared_ptr<HotkeyShared> shared, RepaintFn repaint) {
  // Stored before quit is first read: a stopper that misses the id is seen through quit instead.
  shared->thread_id.store(static_cast<std::uint32_t>(::gettid()));
  HotkeyLoop(std::move(shared), std::move(repaint)).run();
}

core::Result<core::NamedThread> start_thread(std::shared_ptr<HotkeyShared> shared, RepaintFn repaint) {
  return core::NamedThread::spawn("qor-hotkeys", [shared = std::move(shared), repaint = std::move(repaint)] {
    thread_main(shared, repaint);
  });
}

void stop_thread(HotkeyShared& shared, core::NamedThread& thread) {
  shared.quit.store(true);
  post_if_running(shared, Message::Quit);
  if (thread.joinable()) thread.join();
}

void start_capture(CaptureSlots slots, HotkeyAction action, HotkeyShared& shared, const RepaintFn& repaint) {
  slots.target = action;
  slots.error.reset();
  if (!shared.suspended.exchange(true)) {
    post_if_running(shared, Message::Reregister);
    if (repaint) repaint();
  }
}

void capture_key(CaptureSlots slots, settings::Settings& s, HotkeyShared& shared, const RepaintFn& repaint,
                 std::span<const PressedKey> presses) {
  if (!slots.target) return;
  if (std::any_of(presses.begin(), presses.end(), [](const PressedKey& p) { return p.key == GLFW_KEY_ESCAPE; })) {
    end_capture(slots, shared, repaint);
    return;
  }
  std::optional<Hotkey> key;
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
  for (const auto& [name, bound] : s.hotkeys) {
    const auto other = action_from_name(name);
    if (!other || *other == *slots.target || bound != *key) continue;
    set_capture_error(slots, fmt::format("{}（{}）", i18n::tr(s.lang, Text::HotkeyUsedByAction), i18n::tr(s.lang, label(*other))));
    return;
  }
  set_binding(s, *slots.target, *key);
  (void)s.save();
  publish_bindings(shared, bindings_from_map(s), repaint);
  end_capture(slots, shared, repaint);
}

}  // namespace qor::ui::hotkeys
