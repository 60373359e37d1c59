#pragma once
// System-wide hotkeys: the six actions, the binding list the UI publishes, and the thread
// "qor-hotkeys" that grabs the combinations on its own X connection and queues the fired actions.
// Free of the GUI toolkit: repaint requests are a callback, key presses arrive as GLFW codes.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor-core/errors.hpp"
#include "qor-core/handle.hpp"
#include "qor-core/thread.hpp"
#include "qor-ui/model/i18n.hpp"
#include "qor-ui/model/settings.hpp"

namespace qor::ui::hotkeys {

using settings::Hotkey;

enum class HotkeyAction : std::uint8_t {
  StartRecording = 0,
  StopRecording = 1,
  ToggleRecording = 2,
  Screenshot = 3,
  ToggleMic = 4,
  SelectRegion = 5,
};
inline constexpr std::size_t kActionCount = 6;

// The action whose map key is exactly `name`.
std::optional<HotkeyAction> action_from_name(std::string_view name);
// The name of the action in `Settings.hotkeys`.
std::string_view map_key(HotkeyAction action);
// The name log events print ("StartRecording").
std::string_view variant_name(HotkeyAction action);
// The text that names the action to the user.
i18n::Text label(HotkeyAction action);

using settings::is_valid;

struct HotkeyBinding {
  HotkeyAction action = HotkeyAction::StartRecording;
  Hotkey hotkey;
  bool operator==(const HotkeyBinding&) const = default;
};

// The valid bindings of `Settings.hotkeys`, in map order.
std::vector<HotkeyBinding> bindings_from_map(const settings::Settings& s);
// Inserts or replaces the action's entry; nullopt removes it.
void set_binding(settings::Settings& s, HotkeyAction action, std::optional<Hotkey> key);
// "Ctrl + Alt + R".
std::string format_hotkey(const Hotkey& key);

// The X keysym of the key with virtual-key code `vk` (letters: the unshifted one); none for keys we do not know.
std::optional<unsigned long> keysym_for_vk(std::uint32_t vk);

// The virtual-key code of a GLFW key, for the keys a capture accepts.
std::optional<std::uint32_t> vk_from_glfw_key(int glfw_key);

// Messages to the hotkey thread.
enum class Message : std::uint32_t {
  Reregister = 0x0401,  // the wanted bindings or the suspended flag changed
  Quit = 0x0402,
};

// Asks the GUI to draw a frame soon; callable from any thread.
using RepaintFn = std::function<void()>;

// How the hotkey thread tries again the combinations another client held when they were grabbed: every
// `interval`, at most `limit` times after each registration pass.
struct GrabRetry {
  std::chrono::milliseconds interval{1000};
  int limit = 60;
};

// State shared by the UI thread and the hotkey thread. Each list has its own mutex; nobody holds two.
struct HotkeyShared {
  HotkeyShared();
  HotkeyShared(const HotkeyShared&) = delete;
  HotkeyShared& operator=(const HotkeyShared&) = delete;

  std::mutex bindings_mutex;
  std::vector<HotkeyBinding> bindings;  // wanted by the UI

  std::mutex failures_mutex;
  std::vector<HotkeyAction> failures;  // refused in the last registration pass

  std::mutex queue_mutex;
  std::deque<HotkeyAction> queue;  // fired actions, oldest first

  std::atomic<std::uint32_t> thread_id{0};  // the hotkey thread's id; 0 until it runs
  std::atomic<bool> suspended{false};       // a key capture is in progress: keep nothing grabbed
  std::atomic<bool> quit{false};
  // The desktop's own shortcuts run the actions (global_shortcuts): nothing is grabbed, so that one press
  // never fires twice.
  std::atomic<bool> desktop_owned{false};
  // Called on the UI thread after each change of `bindings`; set before the UI first publishes.
  std::function<void()> on_publish;
  GrabRetry retry;  // read by the thread as it starts

  // Queues a message for the hotkey thread; false when it could not be delivered.
  bool post(Message message);
  // The oldest undelivered message, without waiting.
  std::optional<Message> take_message();
  // Readable while messages may be waiting.
  int wake_fd() const { return wake_.get(); }

  // Every fired action, oldest first; the queue is left empty.
  std::deque<HotkeyAction> take_actions();
  std::vector<HotkeyAction> failures_snapshot();

  // How the desktop triggers each action (by action code) while its shortcuts are in force; none otherwise.
  using Triggers = std::array<std::string, kActionCount>;
  void set_desktop_triggers(std::optional<Triggers> triggers);
  std::optional<Triggers> desktop_triggers();

 private:
  std::mutex messages_mutex_;
  std::deque<Message> messages_;
  core::UniqueFd wake_;
  std::mutex triggers_mutex_;
  std::optional<Triggers> triggers_;
};

// What a registration pass does to the system; the hotkey thread's is X11 key grabs.
class KeyGrabber {
 public:
  virtual ~KeyGrabber() = default;
  // Takes the combination for this client; the error says why it was refused.
  virtual core::Status grab(const HotkeyBinding& binding) = 0;
  virtual void ungrab(const HotkeyBinding& binding) = 0;
};

// Brings the grabs in line with the wanted list (nothing while suspended); `registered` describes
// what is grabbed afterwards, refusals replace `shared.failures`. Never fails.
void register_all(HotkeyShared& shared, std::vector<HotkeyBinding>& registered, KeyGrabber& grabber);

// Tries again the wanted bindings that are not grabbed, keeping those in force; the refusals replace
// `shared.failures`. True while some are still refused. Nothing while suspended, or when the grabs in force
// are no longer all wanted (a registration pass is due).
bool retry_refused(HotkeyShared& shared, std::vector<HotkeyBinding>& registered, KeyGrabber& grabber);

// Queues a fired action for the UI and asks for a repaint; callable from any thread.
void queue_action(HotkeyShared& shared, HotkeyAction action, const RepaintFn& repaint);

// Replaces the wanted list when it differs, tells the thread and asks for a repaint.
void publish_bindings(HotkeyShared& shared, std::vector<HotkeyBinding> list, const RepaintFn& repaint);

// The body of "qor-hotkeys": grabs, waits, queues fired actions until told to quit. A combination another
// client holds is tried again as `shared.retry` says.
void thread_main(std::shared_ptr<HotkeyShared> shared, RepaintFn repaint);
// Starts "qor-hotkeys" on thread_main.
core::Result<core::NamedThread> start_thread(std::shared_ptr<HotkeyShared> shared, RepaintFn repaint);
// Ends the thread and waits for it; its grabs are gone afterwards.
void stop_thread(HotkeyShared& shared, core::NamedThread& thread);

// One key press of a frame, in GLFW terms (key code and GLFW_MOD_* bits).
struct PressedKey {
  int key = 0;
  int mods = 0;
};

// The application's capture fields.
struct CaptureSlots {
  std::optional<HotkeyAction>& target;  // action being captured, none when none is
  std::optional<std::string>& error;    // shown under the row being captured
  bool& changed;                        // raised when `error` changes
};

// Starts capturing a combination for `action`; the grabs are released meanwhile.
void start_capture(CaptureSlots slots, HotkeyAction action, HotkeyShared& shared, const RepaintFn& repaint);
// Runs one frame of a capture on that frame's key presses: Escape cancels, a valid free
// combination is stored, saved and published; otherwise the capture goes on.
void capture_key(CaptureSlots slots, settings::Settings& s, HotkeyShared& shared, const RepaintFn& repaint,
                 std::span<const PressedKey> presses);

}  // namespace qor::ui::hotkeys
