#pragma once
// The recording session: the engine's recorder while one runs (started and finished on workers of its
// own), its last status, the level meters that follow it, and the screenshot worker. It knows nothing of
// windows or settings; the application asks it to act and turns its answers into what the user sees.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qor-core/config.hpp"
#include "qor-core/errors.hpp"
#include "qor-record/recorder.hpp"
#include "qor-record/shared.hpp"
#include "qor-ui/app/screenshot_job.hpp"
#include "qor-ui/desktop/worker_job.hpp"
#include "qor-ui/model/i18n.hpp"
#include "qor-ui/widgets/theme.hpp"

namespace qor::ui::recording_session {

// ---- Pure rules (tested on their own) ----------------------------------------------------------------

// One meter step: the shown value falls at 1.6/s (dt capped at 0.1 s) but never below the peak's level.
float meter_step(float shown, float peak, float dt_seconds);

// The toast after a recording stopped: red when it failed (whatever reached the disk) or the stop failed,
// amber when no file was written, green with the file's name and size otherwise; amber with that and a
// word on the system sound when it began late, silent at the start.
struct StopReport {
  std::string text;
  theme::Color color;
};
StopReport stop_report(i18n::Lang lang, const record::RecordingStatus& last,
                       const core::Result<mux::fmp4::FinishSummary>& stopped);

// "System sound began 1.93 s late: …" in `lang`.
std::string late_sound_text(i18n::Lang lang, std::chrono::milliseconds late);
// "Saved name · size" / "label：detail".
std::string saved_text(i18n::Lang lang, const std::filesystem::path& path, std::uint64_t bytes);
std::string failure_text(i18n::Lang lang, i18n::Text label, std::string_view detail);
// An engine error as the toast tells it: in `lang` where the error has a text of the program's own (a
// folder that could not be made or written in), else the engine's own words.
std::string error_text(i18n::Lang lang, const core::EngineError& error);
// The toast of a start the engine refused, in the program's language where the reason has a text of its
// own (a source that gave no picture: a minimized window).
std::string start_failure_text(i18n::Lang lang, const core::EngineError& error);

// ---- The session ---------------------------------------------------------------------------------------

// The two sound rows a recording can be told about while it runs.
enum class AudioSide : std::uint8_t { System, Mic };

// What the session is doing: the engine's start and stop run on a worker of their own (a start waits up to
// a second for the sound devices, a stop for every thread to end and the file to be finished), so the
// window keeps drawing meanwhile.
enum class SessionPhase : std::uint8_t {
  Idle,       // no recorder
  Starting,   // the engine is starting a recording
  Running,    // a recorder is held (its own status says whether it still records)
  Finishing,  // the engine is finishing the recording
};

// UI thread only.
class RecordingSession {
 public:
  using Phase = SessionPhase;
  RecordingSession() = default;
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;
  // Waits for a start or stop under way: a recording is never left half started or half finished.
  ~RecordingSession();

  // Starts a recording of `config` on the starter worker; `done` runs there once the engine answered (a
  // repaint request). A recorder still held (one that ended on its own) is released there first. Fails
  // only when no worker could be made; the engine's own answer comes through `take_started`.
  // `prepare` runs on the worker first and may finish the config (the desktop's sharing dialog picks the
  // source there); its error ends the start as the engine's would. Its token is asked when the start is
  // stopped meanwhile.
  using Prepare = std::function<core::Result<void>(core::RecordConfig&, std::stop_token)>;
  core::Result<void> start(core::RecordConfig config, std::function<void()> done, Prepare prepare = {});
  // The engine's answer to a start, once it came: nothing, or its error. A stop asked for meanwhile is
  // begun now.
  std::optional<core::Result<void>> take_started();

  // What a stop leaves: the status the recording had last and the engine's answer.
  struct Stopped {
    record::RecordingStatus last;
    core::Result<mux::fmp4::FinishSummary> result;
  };
  // Asks the recording to end. A running one is finished on the stopper worker (`done` runs there once it
  // is); a start under way is called off, and its answer is first_picture::stopped_before_start() (or,
  // when it had started just then, the recording is finished). False when there is nothing to stop.
  bool stop(std::function<void()> done);
  // The end of a stop, once it came. The kept status then reads Finished (or Failed) with the final size.
  std::optional<Stopped> take_stopped();
  // Waits for the start or stop under way and for a stop asked for during a start, and gives what the
  // engine answered (closing the program).
  struct Settled {
    std::optional<core::Result<void>> started;
    std::optional<Stopped> stopped;
  };
  Settled settle();

  // Takes the running recording's status; true when the recording ended on its own (it failed, or it
  // asked to be stopped) and should now be stopped.
  bool refresh_status();

  Phase phase() const;
  bool has_recorder() const { return recorder_.has_value(); }
  // A start or a stop is under way on its worker.
  bool waiting_on_engine() const { return starter_.busy() || stopper_.busy(); }
  // The start under way waits for its source's first picture (a screen-cast stream coming up, or a
  // window that shows nothing).
  bool waiting_for_picture() const { return starter_.busy() && picture_wait_->load(); }
  // A stop is under way, or asked for once the start under way has started.
  bool stop_asked() const { return stopper_.busy() || stop_after_start_; }
  // No recorder and no start or stop under way, or the recorder's last status is Finished or Failed.
  bool is_idle() const;
  // A start under way, or a recorder whose status has not yet reached Finished (also before the first
  // status).
  bool is_running() const;
  // The status last taken (kept after the recording ended, for the statistics line).
  const std::optional<record::RecordingStatus>& status() const { return status_; }
  // The recorder's own status now; none without a recorder.
  std::optional<record::RecordingStatus> live_status() const;

  // Tell a running recording at once; nothing without one.
  void set_muted(AudioSide side, bool muted);
  void set_gain(AudioSide side, float gain);

  // One frame of the level meters, `dt` seconds after the last one.
  void step_meters(float dt);
  // System, microphone: 0 … 1.
  const std::array<float, 2>& meter_levels() const { return meter_levels_; }
  bool meters_lit() const { return meter_levels_[0] > 0.0f || meter_levels_[1] > 0.0f; }

  screenshot_job::ScreenshotWorker& shots() { return shots_; }
  const screenshot_job::ScreenshotWorker& shots() const { return shots_; }

  // For tests: a status or meter levels as a recording would have left them.
  void set_status_for_test(std::optional<record::RecordingStatus> status) { status_ = std::move(status); }
  void set_meter_levels_for_test(std::array<float, 2> levels) { meter_levels_ = levels; }

 private:
  using Started = core::Result<record::Recorder>;
  // Moves the held recorder to the stopper worker (without one it is stopped here).
  void begin_stop(std::function<void()> done);
  void finish_stop(const Stopped& stopped);
  // Holds the recorder a start gave (and begins a stop asked for meanwhile); the engine's error else.
  core::Result<void> apply_started(Started started);

  std::optional<record::Recorder> recorder_;
  // Raised by the starter worker while the start waits for the first picture.
  std::shared_ptr<std::atomic<bool>> picture_wait_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<record::RecordingStatus> status_;
  worker_job::WorkerJob<Started> starter_;
  worker_job::WorkerJob<Stopped> stopper_;
  std::function<void()> stop_done_;  // a stop asked for during the start: its repaint request
  std::stop_source start_off_;       // calls off the start under way
  bool stop_after_start_ = false;
  std::optional<Stopped> stopped_here_;  // a stop that found no worker, not yet taken
  std::array<float, 2> meter_levels_{0.0f, 0.0f};  // system, microphone
  screenshot_job::ScreenshotWorker shots_;
};

}  // namespace qor::ui::recording_session
