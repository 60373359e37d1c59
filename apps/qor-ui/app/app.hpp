#pragma once
// The desktop program's application object: what the user interface holds, owned by the UI thread, and
// the actions it runs (recording start and stop, screenshots, source choice, toasts). The recording
// session does the recording and screenshot work; the cards and windows draw what they are handed and
// report what the user did, which the application applies.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor-core/frame.hpp"
#include "qor-core/thread.hpp"
#include "qor-encode/caps.hpp"
#include "qor-ui/model/recording_config.hpp"
#include "qor-ui/app/portal_source.hpp"
#include "qor-ui/app/recording_session.hpp"
#include "qor-ui/app/screenshot_job.hpp"
#include "qor-ui/app/source_scan.hpp"
#include "qor-ui/desktop/dialog_task.hpp"
#include "qor-ui/desktop/global_shortcuts.hpp"
#include "qor-ui/desktop/helper_failure.hpp"
#include "qor-ui/desktop/hotkeys.hpp"
#include "qor-ui/desktop/window.hpp"
#include "qor-ui/desktop/worker_job.hpp"
#include "qor-ui/main_window/cards.hpp"
#include "qor-ui/main_window/panel.hpp"
#include "qor-ui/model/i18n.hpp"
#include "qor-ui/model/settings.hpp"
#include "qor-ui/region/region.hpp"
#include "qor-ui/settings_window/settings_window.hpp"
#include "qor-ui/widgets/theme.hpp"

namespace qor::ui::app {

using Clock = std::chrono::steady_clock;
using core::MonitorInfo;
using core::Rect;
using core::WindowInfo;

inline constexpr auto kToastLife = std::chrono::seconds(6);
// How often frames come while a recording runs, and while the engine starts or finishes one.
inline constexpr auto kLivePoll = std::chrono::milliseconds(33);

// The hotkey thread: the state it shares with the UI, a handle for its repaint requests, its join handle.
struct HotkeyThread {
  std::shared_ptr<hotkeys::HotkeyShared> shared;
  window::GuiHandle gui;
  core::NamedThread thread;
};

// The settings window's hotkey capture: the action being captured and the message under its row.
struct HotkeyCapture {
  std::optional<hotkeys::HotkeyAction> target;
  std::optional<std::string> error;
  bool changed = false;  // raised when `error` changes
};

class App : public window::Application {
 public:
  // Builds the application object as the program starts (fonts, style, settings, hotkey thread, sources,
  // crash repair), with the settings `loaded` already (else loaded here). Ends the process when the hotkey
  // thread cannot be started.
  static std::unique_ptr<App> create(window::GuiHandle ctx, std::optional<settings::Loaded> loaded = std::nullopt);
  // The same with the settings given (tests); no fonts, style or hotkey thread.
  static std::unique_ptr<App> create_for_test(settings::Settings settings, window::GuiHandle ctx = {});
  // Stops the hotkey thread, then releases everything else.
  ~App() override;

  void update() override;
  void on_exit() override;

  // Takes every waiting screenshot outcome: clears the busy flag and shows each as the toast.
  void drain_shot_results();

  // Recording. The engine starts and finishes it on workers; the frame that follows their answer shows it.
  // A stop asked for during a start takes effect as soon as the start has completed.
  void start_recording();
  void stop_recording();
  // Waits for the engine's start or stop under way and shows its answer (closing; tests).
  void settle_recording();
  // Starts one screenshot worker unless one is running.
  void take_screenshot();
  // Closing: lets a screenshot under way (or asked for by hotkey before the close) finish, for at most
  // `limit`; past it the worker writes nothing and its temporary file is removed.
  void finish_screenshot(std::chrono::milliseconds limit = screenshot_job::kShotExitWait);

  // Source choice. `refresh_sources` lists everything at once (start-up); `request_source_scan` lists it
  // on a worker, and the update swaps the lists in when the scan is done.
  void refresh_sources();
  void request_source_scan();
  void apply_sources(source_scan::SourceLists lists);
  std::optional<std::pair<core::CaptureTarget, core::Size>> resolve_source() const;
  std::optional<MonitorInfo> source_monitor() const;
  std::optional<Rect> region_crop() const;

  // No recorder, or its last status is Finished or Failed.
  bool is_idle() const { return session_.is_idle(); }
  // A recording exists whose last status is not yet Finished or Failed (also before the first status).
  bool is_recording() const { return !is_idle(); }

  // The language button: both windows switch to the other language from the next frame shown; saved.
  void toggle_language();

  // Replaces the toast; it expires 6 s from now.
  void set_toast(std::string text, theme::Color color);
  // Saves the settings; a failure is ignored.
  void save_settings() const;

  // Opens the area selector over `monitor` (desktop pixels) with a frozen picture of it.
  void open_region_selector(const Rect& monitor);

  // The main window's column of cards, and the settings window's content (true when the user asked to
  // close it this frame).
  void main_panel();
  bool settings_viewport(const window::ViewportFrame& frame);

  // Wayland sessions: the desktop's portal captures, and its sharing dialog picks the screen or window.
  // The capture platform of the user's setting in this session, made again only when the setting changes.
  const capture::platform::PlatformPtr& platform() const;
  // Whether the desktop's own dialog picks the source (the platform names none).
  bool on_portal() const;
  // The source is one the desktop's dialog picks (a screen or window on the portal).
  bool portal_source_chosen() const;
  // The desktop's dialog is being asked (by the card or for a capture).
  bool waiting_for_desktop() const;
  // Opens the desktop's dialog for `kind` anew, on a worker; its grant serves the next capture.
  void ask_desktop(portal_source::Kind kind);
  // What the desktop granted last, as the source card shows it.
  const std::optional<portal_source::Granted>& portal_granted() const { return portal_granted_; }

  // ---- What the program holds ---------------------------------------------------------------------
  settings::Settings& settings() { return settings_; }
  const settings::Settings& settings() const { return settings_; }
  const source_scan::SourceLists& sources() const { return sources_; }
  // Until the first listing has answered, what the program can capture is not known yet.
  bool looking_for_sources() const { return !sources_known_; }
  const encode::caps::EncoderCaps& encoder_caps() const { return encoder_caps_; }
  recording_session::RecordingSession& session() { return session_; }
  const recording_session::RecordingSession& session() const { return session_; }
  // The toast shown under the cards, if any (tests move its expiry).
  std::optional<theme::Toast>& toast() { return toast_; }
  const region::RegionSelector& region_selector() const { return region_selector_; }
  // Volume changes are saved once the pointer lets go of the bar.
  bool settings_dirty() const { return settings_dirty_; }
  void mark_settings_dirty() { settings_dirty_ = true; }
  Clock::time_point last_source_refresh() const { return last_source_refresh_; }

  // For tests: the hotkey queue without its thread, and a listing made long ago.
  void use_hotkey_queue_for_test(std::shared_ptr<hotkeys::HotkeyShared> shared);
  void set_last_source_refresh_for_test(Clock::time_point when) { last_source_refresh_ = when; }

 private:
  App(settings::Settings s, window::GuiHandle gui);
  void hardware_fallback();
  // X cannot keep our outline out of a capture: take it off the screen first. True when it was shown.
  bool hide_outline_for_capture();
  // The toast of a start on the default settings because the settings file was malformed (kept as `kept_as`).
  void tell_settings_reset(const std::filesystem::path& kept_as);
  // The toast of a recording or screenshot that found no source to capture.
  void toast_no_source();
  void stop_hotkey_thread();
  // On a Wayland desktop, binds the hotkey actions at the desktop when it offers global shortcuts.
  void start_desktop_shortcuts();

  // The toasts of a start the engine refused and of a finished recording.
  void take_recording_answers();
  void show_started(const core::Result<void>& started);
  void show_stopped(const recording_session::RecordingSession::Stopped& stopped);

  // The steps of one frame, in order.
  void take_worker_answers();
  void run_hotkey_actions();
  void poll_screenshot();
  void tell_left_out_overlays();
  void run_hotkey_action(hotkeys::HotkeyAction action);
  // Runs the hotkey capture of the settings window on the current window's key presses of this frame.
  void capture_key_input();
  void follow_recording();
  void step_meters();
  void refresh_sources_when_idle(Clock::time_point now);
  void save_when_released();
  void expire_toast(Clock::time_point now);
  void darken_new_windows(Clock::time_point now);
  void central_panel();
  void follow_outline(Clock::time_point now);
  void show_settings_window();
  // Where the settings window, `points` large inside, asks to open; none to leave it to the window manager.
  std::optional<std::pair<int, int>> settings_place(std::pair<int, int> points) const;
  // The region viewport of this frame: decides the mode, shows the window, applies the outcome.
  void region_viewport();

  // Opens a file dialog on its worker unless one is open; its answer is applied by `take_dialog_answer`.
  void open_dialog(dialog_task::Purpose purpose, std::vector<file_dialog::Argv> candidates);
  // Applies the answer of a dialog that has ended: the picked folder or image is stored and saved.
  void take_dialog_answer();

  // What the status card says the program waits for.
  panel::EngineWait engine_wait() const;
  // What the cards reported, applied.
  void apply_header(const cards::HeaderClicks& clicks);
  void apply_audio(const cards::AudioChanges& changes);
  void apply_folder(const cards::FolderCardClicks& clicks);
  // Shows why the file manager could not open the folder, once its launch has been watched.
  void take_folder_answer();
  // Logs when a list of sound devices turns empty or no longer is, before `lists` replace the known ones.
  void note_audio_devices_change(const source_scan::SourceLists& lists) const;
  void video_cards();
  settings_window::PageInputs page_inputs();

  // The portal's side of capturing (app_portal.cpp).
  portal_source::Ask portal_ask(portal_source::Kind kind);
  // The work that yields a granted source for one capture, to run on its worker.
  std::function<portal_source::Picked(std::stop_token)> portal_pick_job(portal_source::Kind kind);
  // Tokens an older settings file kept go to the token store.
  void move_portal_tokens();
  void take_portal_answers();
  void start_portal_recording(core::RecordConfig config);
  // The toast of a start the desktop's dialog gave no source for; false when that was not the failure.
  bool show_portal_start_failure();
  void follow_portal_recording();
  // Tells in the stop's toast that the desktop ended the sharing.
  void note_portal_stopped();
  void take_portal_screenshot(screenshot_job::ShotJob job);

  // ---- State (the order is the start-up's) -------------------------------------------------------
  region::RegionSelector region_selector_;
  settings::Settings settings_;
  source_scan::SourceLists sources_;
  bool sources_known_ = false;
  std::optional<std::pair<int, int>> settings_place_;  // asked for as the settings window opened
  encode::caps::EncoderCaps encoder_caps_;
  recording_session::RecordingSession session_;
  std::optional<theme::Toast> toast_;
  // Where the toast's strip begins in the main window, as the last frame laid the column out with the
  // source card's line on what the desktop granted shown; and that line's height when it gave way.
  float toast_top_ = 0.0f;
  float yielded_line_ = 0.0f;
  std::optional<std::string> failure_toast_;  // a failed recording's text, shown once it is finished
  std::vector<record::LeftOutOverlay> shot_left_out_;  // of the screenshot under way
  bool left_out_told_ = false;  // the running recording's left-out layers have had their toast
  HotkeyCapture hotkey_capture_;
  Clock::time_point last_source_refresh_;
  Clock::time_point last_window_scan_;
  std::optional<Clock::time_point> outline_until_;
  HotkeyThread hotkeys_;
  std::unique_ptr<global_shortcuts::DesktopShortcuts> desktop_shortcuts_;  // Wayland desktops only
  window::GuiHandle ctx_;
  cards::AudioSwitches audio_switches_{};
  bool settings_dirty_ = false;
  dialog_task::DialogTask dialog_;                                  // the file dialog open, if any
  worker_job::WorkerJob<source_scan::SourceLists> source_scanner_;  // a scan under way, if any
  struct FolderOpened {
    std::filesystem::path folder;
    std::expected<void, helper_failure::HelperFailure> launched;
  };
  worker_job::WorkerJob<FolderOpened> folder_opener_;  // the file manager's launch, watched a moment
  std::shared_ptr<portal_source::Answers> portal_answers_ = std::make_shared<portal_source::Answers>();
  std::shared_ptr<std::atomic<bool>> desktop_asking_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::optional<portal_source::PickError>> portal_failure_ =
      std::make_shared<std::optional<portal_source::PickError>>();
  std::stop_source portal_cancel_;                              // closes the desktop's dialogs at exit
  worker_job::WorkerJob<portal_source::Picked> portal_picker_;  // the card's ask of the dialog, if any
  // The desktop's grants between captures, shared with the console; none when no folder is known.
  std::optional<capture::restore_tokens::TokenStore> portal_tokens_ =
      capture::capture_platform::Openers::default_token_store();
  std::optional<portal_source::Granted> portal_granted_;
  mutable capture::platform::PlatformPtr platform_;          // see platform()
  mutable settings::CapturePlatform platform_setting_{};  // the setting it was made for
  bool recording_portal_ = false;  // the recording under way captures through the portal
  bool sharing_ended_ = false;     // ... and the desktop ended its sharing
};

// The region viewport's content: the selector overlay over the whole window.
struct RegionViewportRefs {
  region::RegionSelector& selector;
  Rect monitor;
  region::SelectorOutcome& outcome;
  i18n::Lang lang;
};
void region_viewport_body(RegionViewportRefs refs, float pixels_per_point);

// Gives the program's windows the dark title bar variant; UI thread only.
void apply_dark_title_bars();

// Every text the interface can show in `lang`, with the characters of texts it composes at run time.
std::vector<std::string_view> interface_texts(i18n::Lang lang);

// Hands every text of `lang` to the fonts at once, so that a switch of language costs one rebuild of the
// atlas before the next frame instead of one for each frame that meets new characters.
void meet_interface_texts(i18n::Lang lang);

}  // namespace qor::ui::app

namespace qor::ui {
using app::App;
}
