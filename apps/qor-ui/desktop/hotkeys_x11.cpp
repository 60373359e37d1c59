// The hotkey thread: the combinations grabbed on its own X connection, and the key presses it turns into
// queued actions.

#include "qor-ui/desktop/hotkeys.hpp"

#include <poll.h>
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

// Xlib last: its macros clash with other headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; ours is core::Status

namespace qor::ui::hotkeys {

namespace {

constexpr std::string_view kLog = "Quorin::hotkeys";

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
    // Set up before the server is held: setting it up waits for Xlib's process-wide lock, which a thread
    // opening a connection holds until the server answers it, and the server answers nobody else while
    // it is held here.
    capture::x11::ErrorTrap trap(connection_);
    // The server is held for the attempt, so no other client ever finds some lock variants ours and the
    // others free: a refusal gives back the variants that were granted before anyone can look.
    XGrabServer(d);
    for (unsigned lock : kLockVariants)
      XGrabKey(d, target->code, target->mods | lock, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    const bool refused = trap.sync() != 0;
    if (refused) ungrab_variants(*target);
    XUngrabServer(d);
    // The ungrabs of variants never granted fail too; the trap keeps them from ending the process. The
    // error's text is looked up once the server is free again: the lookup takes Xlib's lock as well.
    trap.sync();
    if (refused) return core::fail(trap.to_error("XGrabKey"));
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
    ungrab_variants(target);
    trap.sync();
  }

  void ungrab_variants(const Target& target) {
    Display* d = connection_.get();
    for (unsigned lock : kLockVariants) XUngrabKey(d, target.code, target.mods | lock, DefaultRootWindow(d));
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
        if (!action) {
          log::debug(kLog, "按鍵不是登記的快捷鍵", {log::field("keycode", event.xkey.keycode),
                                                   log::field("state", event.xkey.state)});
        } else if (held_[event.xkey.keycode]) {
          log::trace(kLog, "快捷鍵仍按著，略過", {log::field("keycode", event.xkey.keycode)});
        } else {
          log::debug(kLog, "快捷鍵按下", {log::field("keycode", event.xkey.keycode)});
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

}  // namespace qor::ui::hotkeys
