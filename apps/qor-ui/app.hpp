#pragma once
// The desktop program's application object: everything the user interface holds, owned by the UI thread,
// and the actions it runs (recording start and stop, screenshots, source choice, toasts).

#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor-audio/device.hpp"
#include "qor-core/config.hpp"
#include "qor-core/frame.hpp"
#include "qor-core/thread.hpp"
#include "qor-encode/caps.hpp"
#include "qor-record/recorder.hpp"
#include "qor-record/shared.hpp"
#include "qor-shot/shot.hpp"
#include "qor-shot/watermark.hpp"
#include "qor-ui/dialog_task.hpp"
#include "qor-ui/i18n.hpp"
#include "qor-ui/region.hpp"
#include "qor-ui/settings.hpp"
#include "qor-ui/source_scan.hpp"
#include "qor-ui/worker_job.hpp"
#include "qor-ui/window.hpp"

#include "qor-ui/theme.hpp"

namespace qor::ui::hotkeys {
struct HotkeyShared;
enum class HotkeyAction : std::uint8_t;
}

namespace qor::ui::app {

using Clock = std::chrono::steady_clock;
using core::MonitorInfo;
using core::Rect;
using core::WindowInfo;

inline constexpr auto kToastLife = std::chrono::seconds(6);
inline constexpr std::uint8_t kNoCaptureTarget = 255;

// ---- Screenshots --------------------------------------------------------------------------------------

using shot::ShotRequest;
using shot::ShotTarget;

struct ShotSaved {
  std::filesystem::path path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;  // 0 when the size could not be read back
};
struct ShotFailed {
  std::string text;  // the error's display text
};
using ShotOutcome = std::variant<ShotSaved, ShotFailed>;

// An unbounded many-senders, one-receiver queue of screenshot outcomes.
class ShotChannel {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable arrived;
    std::deque<ShotOutcome> queue;
    bool receiver_alive = true;
  };
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // Dropped silently once the receiver is gone.
    void send(ShotOutcome outcome) const;

   private:
    std::shared_ptr<State> state_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    // The oldest waiting outcome, without waiting.
    std::optional<ShotOutcome> try_recv();
    // Waits up to `timeout` until an outcome is waiting (it stays queued); true when one is.
    bool wait_for(std::chrono::milliseconds timeout);

   private:
    std::shared_ptr<State> state_;
  };
  static std::pair<Sender, Receiver> make();
};

// Everything one screenshot worker needs, moved into it.
struct ShotJob {
  ShotChannel::Sender sender;
  std::filesystem::path output_path;
  ShotRequest request;
  std::chrono::milliseconds settle{0};  // waited before the capture, for windows to repaint
  // Raised when the program could wait no longer: the worker then writes nothing.
  std::shared_ptr<std::atomic<bool>> given_up = std::make_shared<std::atomic<bool>>(false);
};

// How often the update looks for a running screenshot worker's result.
inline constexpr std::chrono::milliseconds kShotPoll{100};
// How long a screenshot waits after the outline was taken off the screen.
inline constexpr std::chrono::milliseconds kOutlineSettle{100};
// How long the program, closing, waits for a screenshot under way.
inline constexpr std::chrono::milliseconds kShotExitWait{5000};

// The worker body: capture, output folder, watermark, save; sends exactly one outcome.
void screenshot_worker(ShotJob job);

// ---- Pure rules (tested on their own) ----------------------------------------------------------------

// The output canvas for a seed size: the source's own size rounded down to even, or a fixed height with
// the width that keeps the aspect.
std::pair<std::uint32_t, std::uint32_t> canvas_size(settings::Resolution resolution, std::uint32_t seed_w,
                                                    std::uint32_t seed_h);

// The monitor a source choice designates (screens only).
std::optional<MonitorInfo> source_monitor_in(const settings::SourceChoice& choice,
                                             const std::vector<MonitorInfo>& monitors);

// The capture target of a source choice with its size; none when nothing matches.
std::optional<std::pair<core::CaptureTarget, core::Size>> resolve_source_in(
    const settings::SourceChoice& choice, const std::vector<MonitorInfo>& monitors,
    const std::vector<WindowInfo>& windows);

// The saved region as a crop inside `monitor` (relative to its top-left corner, at least 32 × 32).
Rect region_crop_in(const settings::RegionRect& region, const Rect& monitor);

// The engine's anchor for a settings anchor (the last two are swapped).
core::Anchor engine_anchor(settings::PlacementAnchor anchor);
core::Placement engine_placement(const settings::PlacementSettings& place);
core::WatermarkSize watermark_size(float scale_percent);

// "Quorin_YYYYMMDD_HHMMSS.ext" for a recording started at `local`.
std::string recording_file_name(const std::tm& local, settings::RecordMode mode);

// The recording configuration for the settings, apart from output path, target, crop and canvas.
core::RecordConfig base_record_config(const settings::Settings& s);

// One meter step: the shown value falls at 1.6/s (dt capped at 0.1 s) but never below the peak's level.
float meter_step(float shown, float peak, float dt_seconds);

// The toast after a recording stopped: red when it failed (whatever reached the disk) or the stop failed,
// amber when no file was written, green with the file's name and size otherwise.
struct StopReport {
  std::string text;
  theme::Color color;
};
StopReport stop_report(i18n::Lang lang, const record::RecordingStatus& last,
                       const core::Result<mux::fmp4::FinishSummary>& stopped);

// "Saved name · size" / "label：detail".
std::string saved_text(i18n::Lang lang, const std::filesystem::path& path, std::uint64_t bytes);
std::string failure_text(i18n::Lang lang, i18n::Text label, std::string_view detail);

// ---- The application object ---------------------------------------------------------------------------

// The hotkey thread: the state it shares with the UI, a handle for its repaint requests, its join handle.
struct HotkeyThread {
  std::shared_ptr<hotkeys::HotkeyShared> shared;
  window::GuiHandle gui;
  core::NamedThread thread;
};

class App : public window::Application {
 public:
  // Builds the application object as the program starts (fonts, style, settings, hotkey thread, sources,
  // crash repair). Ends the process when the hotkey thread cannot be started.
  static std::unique_ptr<App> create(window::GuiHandle ctx);
  // The same with the settings given (tests); no fonts, style or hotkey thread.
  static std::unique_ptr<App> create_for_test(settings::Settings settings, window::GuiHandle ctx = {});
  // Stops the hotkey thread, then releases everything else.
  ~App() override;

  void update() override;
  void on_exit() override;

  // Takes every waiting screenshot outcome: clears the busy flag and shows each as the toast.
  void drain_shot_results();

  // Recording (on the UI thread; both block until the engine has started or finished).
  void start_recording();
  void stop_recording();
  // Starts one screenshot worker unless one is running.
  void take_screenshot();
  // Closing: lets a screenshot under way (or asked for by hotkey before the close) finish, for at most
  // `limit`; past it the worker writes nothing and its temporary file is removed.
  void finish_screenshot(std::chrono::milliseconds limit = kShotExitWait);

  // Source choice. `refresh_sources` lists everything at once (start-up); `request_source_scan` lists it
  // on a worker, and the update swaps the lists in when the scan is done.
  void refresh_sources();
  void request_source_scan();
  void apply_sources(source_scan::SourceLists lists);
  std::optional<std::pair<core::CaptureTarget, core::Size>> resolve_source() const;
  std::optional<MonitorInfo> source_monitor() const;
  std::optional<Rect> region_crop() const;

  // No recorder, or its last status is Finished or Failed.
  bool is_idle() const;
  // A recording exists whose last status is not yet Finished or Failed (also before the first status).
  bool is_recording() const { return !is_idle(); }

  // Replaces the toast; it expires 6 s from now.
  void set_toast(std::string text, theme::Color color);
  // Saves the settings; a failure is ignored.
  void save_settings() const;

  // Runs the hotkey capture of the settings window on the current window's key presses of this frame.
  void capture_key_input();

  // Opens a file dialog on its worker unless one is open; its answer is applied by `take_dialog_answer`.
  void open_dialog(dialog_task::Purpose purpose, std::vector<file_dialog::Argv> candidates);
  // Applies the answer of a dialog that has ended: the picked folder or image is stored and saved.
  void take_dialog_answer();

  // Opens the area selector over `monitor` (desktop pixels) with a frozen picture of it.
  void open_region_selector(const Rect& monitor);
  // The region viewport of this frame: decides the mode, shows the window, applies the outcome.
  void region_viewport();

  // ---- Drawn by the main window's modules --------------------------------------------------------
  void main_panel();
  void header_card();
  void mode_card(bool busy, std::string_view audio_only_hover);
  void audio_card_header();
  void audio_card();
  void audio_only_note();
  void capture_source_card(bool busy);
  void capture_area_card(std::optional<Rect> monitor, bool busy);
  void save_folder_card();
  // The settings window's content; true when the user asked to close it this frame.
  bool settings_viewport(const window::ViewportFrame& frame);

  // ---- State (the order is the start-up's) -------------------------------------------------------
  region::RegionSelector region_selector;
  ShotChannel::Sender shot_tx;
  ShotChannel::Receiver shot_rx;
  settings::Settings settings;
  std::vector<MonitorInfo> monitors;
  std::vector<WindowInfo> windows;
  std::vector<audio::device::AudioDevice> mic_devices;
  encode::caps::EncoderCaps encoder_caps;
  std::vector<audio::device::AudioDevice> system_devices;
  std::vector<core::CameraInfo> cameras;
  std::optional<record::Recorder> recorder;
  std::optional<record::RecordingStatus> status;
  std::optional<theme::Toast> toast;
  std::optional<std::string> hotkey_capture_error;
  Clock::time_point last_source_refresh;
  Clock::time_point last_window_scan;
  std::optional<Clock::time_point> outline_until;
  HotkeyThread hotkeys;
  window::GuiHandle ctx;
  std::array<float, 2> meter_levels{0.0f, 0.0f};  // system, microphone
  bool settings_dirty = false;
  bool hotkey_capture_changed = false;
  bool shot_busy = false;
  std::uint8_t capture_target = kNoCaptureTarget;
  core::NamedThread shot_thread;  // the running or last screenshot worker
  std::shared_ptr<std::atomic<bool>> shot_given_up;  // the running worker's give-up flag
  std::filesystem::path shot_path;                   // the running worker's output
  dialog_task::DialogTask dialog;                    // the file dialog open, if any
  worker_job::WorkerJob<source_scan::SourceLists> source_scanner;  // a scan under way, if any

 private:
  App(ShotChannel::Sender tx, ShotChannel::Receiver rx, settings::Settings s, window::GuiHandle gui);
  void hardware_fallback();
  // X cannot keep our outline out of a capture: take it off the screen first. True when it was shown.
  bool hide_outline_for_capture();
  void stop_hotkey_thread();
  void run_hotkey_action(hotkeys::HotkeyAction action);
};

// The action row's three buttons: which were clicked this frame.
struct ActionClicks {
  bool start = false;
  bool stop = false;
  bool screenshot = false;
};
ActionClicks action_row(float width, float height, std::string_view start_label, std::string_view stop_label,
                        bool recording, App& app);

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

}  // namespace qor::ui::app

namespace qor::ui {
using app::App;
}
