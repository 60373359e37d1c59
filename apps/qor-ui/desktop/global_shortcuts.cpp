/*
 * A background thread asks the desktop portal, over the user's session bus, to own the program's
 * hotkeys, and leaves or returns them to the X11 grabs when the portal cannot. The thread opens
 * the bus, creates a session, binds the shortcuts and then waits in `run`; the portal's answers
 * arrive as Response signals, which a callback stores and the loop handles. `HotkeyShared` carries
 * the outcome to the rest of the program: the `desktop_owned` flag, the trigger texts and the
 * queued actions. Callers on other threads only set a flag and write to the wake-up descriptor,
 * flag first, so the sleeping loop finds it.
 */
#include "qor-ui/desktop/global_shortcuts.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "qor-capture/wayland/portal_bus.hpp"
#include "qor-capture/wayland/portal_protocol.hpp"
#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"
#include "qor-core/thread.hpp"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>

namespace qor::ui::global_shortcuts {

namespace {

namespace pb = capture::portal_bus;
using capture::portal_protocol::kPortalName;
using capture::portal_protocol::kPortalPath;

constexpr std::string_view kLog = "Quorin::hotkeys";
constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
// Every call the portal answers at once (the answers that wait for the user come as signals). The program's
// exit does not wait for them: a call ends as soon as the thread is told to stop.
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;

// Reads an array a(sa{sv}) of shortcuts: each id with its trigger_description (empty when none).
int read_described(sd_bus_message* m, std::vector<std::pair<std::string, std::string>>& out) {
  // sd-bus returns a positive number when a container was entered, 0 at the end of the array and a
  // negative errno on failure, so the loop's exit value still has to be checked after it.
  int r = sd_bus_message_enter_container(m, 'a', "(sa{sv})");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "sa{sv}")) > 0) {
    const char* id = nullptr;
    if ((r = sd_bus_message_read_basic(m, 's', &id)) < 0) return r;
    std::string trigger;
    // The type is checked before the read, so an entry of another type is left unread and reported
    // as not taken.
    r = pb::read_dict(m, [&](std::string_view key, std::string_view sig, sd_bus_message* v) {
      const char* text = nullptr;
      if (key != "trigger_description" || sig != "s" || sd_bus_message_read_basic(v, 's', &text) < 0) return false;
      trigger = text ? text : "";
      return true;
    });
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    // Both texts are copied, because the pointers sd-bus hands out belong to the message.
    out.emplace_back(id ? id : "", std::move(trigger));
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

// Gives the trigger text for the portal: modifiers in a fixed order, then the X keysym's name.
// Ctrl and Shift with the keysym XK_F5 give "CTRL+SHIFT+F5". A key without a keysym, or whose
// keysym has no name, gives nullopt, and the shortcut is then offered without a preferred trigger.
std::optional<std::string> portal_trigger(const settings::Hotkey& key) {
  const auto sym = hotkeys::keysym_for_vk(key.vk);
  const char* name = sym ? XKeysymToString(*sym) : nullptr;
  if (!name) return std::nullopt;
  std::string text;
  if (key.ctrl) text += "CTRL+";
  if (key.alt) text += "ALT+";
  if (key.shift) text += "SHIFT+";
  if (key.win) text += "LOGO+";
  return text + name;
}

// Lists each action code from 0 to kActionCount - 1, bound or not, so the user can assign a key to
// an unbound one on the desktop's side. If an action has several bindings, the first one is used.
std::vector<Shortcut> shortcuts_to_bind(const std::vector<HotkeyBinding>& bindings, i18n::Lang lang) {
  std::vector<Shortcut> out;
  for (std::size_t code = 0; code < hotkeys::kActionCount; ++code) {
    const auto action = static_cast<HotkeyAction>(code);
    Shortcut s{action, std::string(i18n::tr(lang, hotkeys::label(action))), std::nullopt};
    const auto bound = std::find_if(bindings.begin(), bindings.end(), [action](const HotkeyBinding& b) { return b.action == action; });
    if (bound != bindings.end()) s.preferred_trigger = portal_trigger(bound->hotkey);
    out.push_back(std::move(s));
  }
  return out;
}

// Merges rather than replaces: ids that name no action are skipped, and actions absent from
// `described` keep their text. A caller that wants a fresh list clears `triggers` first, as
// `take_answer` does.
void apply_triggers(hotkeys::HotkeyShared::Triggers& triggers,
                    const std::vector<std::pair<std::string, std::string>>& described) {
  for (const auto& [id, text] : described)
    if (const auto action = hotkeys::action_from_name(id)) triggers.at(static_cast<std::size_t>(*action)) = text;
}

// The thread's side. The UI touches only `lang`, `rebind_due`, `stopping` and the wake-up descriptor.
struct DesktopShortcuts::State {
  std::shared_ptr<hotkeys::HotkeyShared> shared;
  hotkeys::RepaintFn repaint;
  std::string parent_window;
  // Guards `lang`, which `rebind` writes from the caller's thread while `bind` reads it on this
  // one.
  std::mutex lang_mutex;
  i18n::Lang lang = i18n::Lang::En;
  // A flag, not a count: several requests made before the loop looks lead to one new session.
  std::atomic<bool> rebind_due{false};
  std::atomic<bool> stopping{false};
  // Lets other threads end the loop's poll. If it could not be created, the loop polls in steps of
  // 50 ms instead.
  core::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  core::NamedThread thread;

  // Owned by the thread.
  enum class Step { Idle, Creating, Binding };
  // Declared before the slots and messages below, so on destruction those are released before the
  // bus.
  pb::Bus bus;
  std::string unique_name;
  std::string portal_owner;  // the portal's unique name: only its signals count
  pb::Slot signals[2];
  pb::Slot session_closed;
  pb::Slot response;
  std::string session;
  Step step = Step::Idle;
  pb::Message answer;  // a Response that came, handled outside the bus's callbacks
  bool session_ended = false;
  hotkeys::HotkeyShared::Triggers triggers;

  // The write's result can be ignored: the descriptor is non-blocking, and a write refused because
  // the counter is full means it is readable already.
  void wake_up() {
    const std::uint64_t one = 1;
    if (wake) (void)!::write(wake.get(), &one, sizeof one);
  }

  void run() {
    // Without a usable portal the thread simply ends. It has not set `desktop_owned`, so the X11
    // grabs stay as they are.
    if (!open()) return;
    begin();
    while (!stopping.load()) {
      if (answer) take_answer();
      if (session_ended) end_session("the desktop closed the session");
      // A rebind waits until no request is under way. `step` is tested first, so the flag is not
      // consumed while a request is still open.
      if (step == Step::Idle && rebind_due.exchange(false)) {
        // `desktop_owned` stays true across a rebind, so the grabs do not come back in between; if
        // the new session fails, `end_session` returns them.
        close_session();
        begin();
      }
      const int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) {
        log::warn(kLog, "桌面快捷鍵的連線中斷", {log::field("error", std::strerror(-r))});
        break;
      }
      // A positive result means sd-bus did some work and may have more queued, so the loop sleeps
      // only once nothing is left to process.
      if (r > 0 || answer || session_ended) continue;
      pollfd fds[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), 0},
                       {wake.get(), POLLIN, 0}};
      if (::poll(fds, wake ? 2 : 1, wake ? -1 : 50) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        // Reading resets the eventfd's counter to 0; left unread, it would make each later poll
        // return at once.
        std::uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
      }
    }
    // The session is closed before the grabs are requested again, so the desktop has been asked to
    // let go of the keys first.
    close_session();
    give_back();
  }

  // The session bus, and whether its portal offers global shortcuts.
  bool open() {
    sd_bus* raw = nullptr;
    if (const int r = sd_bus_open_user(&raw); r < 0) {
      log::info(kLog, "沒有工作階段匯流排，快捷鍵沿用 X11 按鍵攔截", {log::field("error", std::strerror(-r))});
      return false;
    }
    bus.reset(raw);
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUs);
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus.get(), &unique) < 0 || !unique) return false;
    unique_name = unique;
    pb::BusError error;
    std::uint32_t version = 0;
    // Reading the version doubles as the test for whether the portal has this interface at all.
    int r = pb::portal_property(bus.get(), kShortcutsIface, "version", wake.get(), give_up(), error, version);
    if (r < 0) {
      log::info(kLog, "桌面沒有提供全域快捷鍵，快捷鍵沿用 X11 按鍵攔截", {log::field("error", error.text(r))});
      return false;
    }
    if ((r = pb::name_owner(bus.get(), kPortalName, wake.get(), give_up(), portal_owner)) < 0) {
      log::info(kLog, "桌面的快捷鍵服務沒有名字，快捷鍵沿用 X11 按鍵攔截", {log::field("error", std::strerror(-r))});
      return false;
    }
    log::info(kLog, "桌面提供全域快捷鍵", {log::field("version", version)});
    // These two subscriptions last as long as the thread and are not tied to a session; the
    // handlers compare the session path themselves, so a rebind need not renew them.
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus.get(), &slot, portal_owner.c_str(), kPortalPath.data(), kShortcutsIface, "Activated",
                            &State::on_activated, this) < 0)
      return false;
    signals[0].reset(slot);
    if (sd_bus_match_signal(bus.get(), &slot, portal_owner.c_str(), kPortalPath.data(), kShortcutsIface,
                            "ShortcutsChanged", &State::on_changed, this) < 0)
      return false;
    signals[1].reset(slot);
    return true;
  }

  // CreateSession; BindShortcuts follows its answer.
  void begin() {
    // `session` must be empty here, because `call` puts a non-empty one in front as the first
    // argument, which CreateSession does not take. `close_session` and `end_session` both leave it
    // empty.
    const std::string session_token = pb::next_token("shortcuts");
    call("CreateSession", Step::Creating, nullptr, [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", session_token.c_str());
    });
  }

  void bind() {
    // Bindings and language are copied under their locks, so neither lock is held during the
    // portal call, which can take up to 5 seconds.
    std::vector<HotkeyBinding> bindings;
    {
      std::lock_guard lock(shared->bindings_mutex);
      bindings = shared->bindings;
    }
    i18n::Lang l;
    {
      std::lock_guard lock(lang_mutex);
      l = lang;
    }
    const auto shortcuts = shortcuts_to_bind(bindings, l);
    // Once a step fails, `r` stays negative and the rest are skipped, so the first error is the
    // one returned.
    call("BindShortcuts", Step::Binding, [&](sd_bus_message* m) {
      int r = sd_bus_message_open_container(m, 'a', "(sa{sv})");
      for (const auto& s : shortcuts) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sa{sv}");
        // This id comes back in the portal's signals and answers, where `action_from_name` looks
        // up the action.
        if (r >= 0) r = sd_bus_message_append(m, "s", std::string(hotkeys::map_key(s.action)).c_str());
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "description", "s", s.description.c_str());
        if (r >= 0 && s.preferred_trigger)
          r = sd_bus_message_append(m, "{sv}", "preferred_trigger", "s", s.preferred_trigger->c_str());
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_append(m, "s", parent_window.c_str());
      return r;
    });
  }

  // One call of the portal's request pattern, answered later by a Response signal. `args` appends the
  // arguments before the options, `options` entries after the handle token.
  template <class Args, class Options = std::nullptr_t>
  void call(const char* method, Step next, Args args, Options options = nullptr) {
    const std::string token = pb::next_token("request");
    const std::string expected = capture::portal_protocol::object_path("request", unique_name, token);
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &m, kPortalName.data(), kPortalPath.data(), kShortcutsIface, method);
    pb::Message owner(m);
    // Subscribed before the call, so an answer that comes at once is not missed.
    if (r >= 0) r = watch_response(expected);
    if (r >= 0 && !session.empty()) r = sd_bus_message_append(m, "o", session.c_str());
    // Decided at compile time, since a nullptr passed for "no arguments" cannot be called.
    if constexpr (!std::is_same_v<Args, std::nullptr_t>) {
      if (r >= 0) r = args(m);
    }
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
    if constexpr (!std::is_same_v<Options, std::nullptr_t>) {
      if (r >= 0) r = options(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    pb::BusError error;
    pb::Message reply;
    if (r >= 0) r = pb::call(bus.get(), m, kCallTimeoutUs, wake.get(), give_up(), error, reply);
    // Points into `reply`, which therefore has to outlive its use below.
    const char* handle = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply.get(), "o", &handle);
    // A portal that does not name requests by token: follow the path it gave.
    if (r >= 0 && handle && expected != handle) r = watch_response(handle);
    // Failures in building, subscribing and calling all end here: the watch is dropped and the
    // keys go back to the X11 grabs.
    if (r < 0) {
      response.reset();
      step = Step::Idle;
      end_session(fmt::format("{}: {}", method, error.text(r)));
      return;
    }
    // Set in time even if the Response arrived during the call, because `on_response` only stores
    // it and `take_answer` runs later, from the loop.
    step = next;
  }

  std::function<bool()> give_up() {
    return [this] { return stopping.load(); };
  }

  // Replaces the current watch, but only after the new one is in place; on failure the old one
  // stays.
  int watch_response(const std::string& path) {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_match_signal(bus.get(), &slot, portal_owner.c_str(), path.c_str(), kRequestIface, "Response",
                                      &State::on_response, this);
    if (r >= 0) response.reset(slot);
    return r;
  }

  static int on_response(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<State*>(self);
    if (!pb::sent_by(m, s->portal_owner)) return 0;
    // The callback only borrows the message, so a reference of our own keeps it until the loop
    // handles it.
    s->answer.reset(sd_bus_message_ref(m));
    return 0;
  }

  void take_answer() {
    pb::Message m = std::move(answer);
    response.reset();
    // Idle before the answer is handled, so each failure path leaves the loop ready for a rebind;
    // `bind` sets the next step itself.
    const Step was = std::exchange(step, Step::Idle);
    // Starts as a non-zero code, so an answer that cannot be read is treated like a refusal; only
    // 0 means success.
    std::uint32_t code = 2;
    if (sd_bus_message_read_basic(m.get(), 'u', &code) < 0 || code != 0) {
      end_session(fmt::format("{} answered {}", was == Step::Creating ? "CreateSession" : "BindShortcuts", code));
      return;
    }
    if (was == Step::Creating) {
      pb::read_dict(m.get(), [&](std::string_view key, std::string_view sig, sd_bus_message* v) {
        const char* path = nullptr;
        // The path is accepted as a string or an object path; `sig[0]` then passes the matching
        // type to the read.
        if (key != "session_handle" || (sig != "s" && sig != "o") || sd_bus_message_read_basic(v, sig[0], &path) < 0)
          return false;
        session = path ? path : "";
        return true;
      });
      if (session.empty()) return end_session("the portal named no session");
      sd_bus_slot* slot = nullptr;
      if (sd_bus_match_signal(bus.get(), &slot, portal_owner.c_str(), session.c_str(), kSessionIface, "Closed",
                              &State::on_session_closed, this) >= 0)
        session_closed.reset(slot);
      bind();
    } else if (was == Step::Binding) {
      std::vector<std::pair<std::string, std::string>> described;
      pb::read_dict(m.get(), [&](std::string_view key, std::string_view sig, sd_bus_message* v) {
        return key == "shortcuts" && sig == "a(sa{sv})" && read_described(v, described) >= 0;
      });
      // The answer describes the whole binding, so texts from an earlier session are cleared
      // first. An answer without readable shortcuts still leads to `take_over`, with empty texts.
      triggers = {};
      apply_triggers(triggers, described);
      take_over();
    }
  }

  static int on_activated(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<State*>(self);
    const char* session = nullptr;
    const char* id = nullptr;
    if (!pb::sent_by(m, s->portal_owner)) return 0;
    // Drops signals for a session other than the current one, including any that arrive after a
    // rebind has closed it.
    if (sd_bus_message_read(m, "os", &session, &id) < 0 || !session || s->session != session) return 0;
    const auto action = id ? hotkeys::action_from_name(id) : std::nullopt;
    log::debug(kLog, "桌面快捷鍵觸發", {log::field("id", id ? id : "")});
    // While a combination is being captured the keys are the capture's, as when the grabs are away.
    if (action && s->shared->desktop_owned.load() && !s->shared->suspended.load())
      hotkeys::queue_action(*s->shared, *action, s->repaint);
    return 0;
  }

  static int on_changed(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<State*>(self);
    const char* session = nullptr;
    std::vector<std::pair<std::string, std::string>> described;
    if (!pb::sent_by(m, s->portal_owner)) return 0;
    if (sd_bus_message_read(m, "o", &session) < 0 || !session || s->session != session) return 0;
    if (read_described(m, described) < 0) return 0;
    apply_triggers(s->triggers, described);
    log::info(kLog, "桌面快捷鍵已變更", {log::field("triggers", s->trigger_summary())});
    if (s->shared->desktop_owned.load()) {
      s->shared->set_desktop_triggers(s->triggers);
      if (s->repaint) s->repaint();
    }
    return 0;
  }

  static int on_session_closed(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<State*>(self);
    // Only a flag, because `end_session` releases the slot this callback is running from; the loop
    // calls it once `sd_bus_process` has returned.
    if (pb::sent_by(m, s->portal_owner)) s->session_ended = true;
    return 0;
  }

  // "start_recording= stop_recording=Ctrl+Alt+S …" for the log.
  std::string trigger_summary() const {
    std::string texts;
    for (std::size_t i = 0; i < triggers.size(); ++i)
      texts += fmt::format("{}{}={}", i ? " " : "", hotkeys::map_key(static_cast<HotkeyAction>(i)), triggers[i]);
    return texts;
  }

  // The desktop's shortcuts are in force: the grabs go.
  void take_over() {
    log::info(kLog, "已向桌面綁定快捷鍵", {log::field("session", session), log::field("triggers", trigger_summary())});
    // The texts are published before the flag, and the hotkey thread is told last, so whoever sees
    // the flag or handles the message finds the new state.
    shared->set_desktop_triggers(triggers);
    shared->desktop_owned.store(true);
    reregister();
  }

  // The desktop took no shortcuts or gave them up: the hotkey thread grabs them again.
  void end_session(const std::string& why) {
    // Cleared first, or the loop would end the session again on its next round.
    session_ended = false;
    log::warn(kLog, "桌面快捷鍵無法使用，改用 X11 按鍵攔截", {log::field("error", why)});
    session.clear();
    session_closed.reset();
    give_back();
  }

  void give_back() {
    // Acts only if the desktop held the keys. When the very first CreateSession fails, the flag is
    // still false and nothing is posted; a second call at exit is harmless for the same reason.
    if (!shared->desktop_owned.exchange(false)) return;
    shared->set_desktop_triggers(std::nullopt);
    reregister();
  }

  void reregister() {
    if (shared->thread_id.load() != 0) (void)shared->post(hotkeys::Message::Reregister);
    if (repaint) repaint();
  }

  void close_session() {
    // Dropped before Close is sent, so a Closed signal following our own request is not mistaken
    // for the desktop ending the session.
    session_closed.reset();
    if (session.empty() || !bus) return;
    // Also on the way out: bounded, so that a portal that hangs holds the exit for a moment only.
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &m, kPortalName.data(), session.c_str(), kSessionIface, "Close") >= 0) {
      pb::Message owner(m);
      sd_bus_message* reply = nullptr;
      pb::BusError error;
      // A plain bounded call instead of `pb::call` with `give_up`: on the way out `stopping` is
      // already true, and such a call would be abandoned at once.
      const int r = sd_bus_call(bus.get(), m, pb::kCloseTimeoutUs, &error.e, &reply);
      if (r < 0) log::debug(kLog, "關閉桌面快捷鍵工作階段失敗", {log::field("error", error.text(r))});
      sd_bus_message_unref(reply);
    }
    session.clear();
  }
};

DesktopShortcuts::DesktopShortcuts(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Success means only that the thread was started. Whether the desktop takes the shortcuts is
// decided later on that thread and shows in the shared state and the log.
core::Result<std::unique_ptr<DesktopShortcuts>> DesktopShortcuts::start(std::shared_ptr<hotkeys::HotkeyShared> shared,
                                                                        hotkeys::RepaintFn repaint,
                                                                        std::string parent_window, i18n::Lang lang) {
  auto state = std::make_unique<State>();
  state->shared = std::move(shared);
  state->repaint = std::move(repaint);
  state->parent_window = std::move(parent_window);
  state->lang = lang;
  // The raw pointer stays valid when `state` is moved below, since only the owning pointer moves.
  // The fields are filled in before the thread starts and so need no lock here.
  auto thread = core::NamedThread::spawn("qor-shortcuts", [s = state.get()] { s->run(); });
  if (!thread) return core::fail(thread.error());
  state->thread = std::move(*thread);
  return std::unique_ptr<DesktopShortcuts>(new DesktopShortcuts(std::move(state)));
}

void DesktopShortcuts::rebind(i18n::Lang lang) {
  {
    std::lock_guard lock(state_->lang_mutex);
    state_->lang = lang;
  }
  state_->rebind_due.store(true);
  state_->wake_up();
}

// The join must finish before `state_` is freed, because the thread works on it through a raw
// pointer. It also waits for the thread's closing of the session.
DesktopShortcuts::~DesktopShortcuts() {
  state_->stopping.store(true);
  state_->wake_up();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace qor::ui::global_shortcuts
