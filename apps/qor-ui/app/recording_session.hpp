#pragma once
// The recording session: the engine's recorder while one runs, its last status, the level meters that
// follow it, and the screenshot worker. It knows nothing of windows or settings; the application asks
// it to act and turns its answers into what the user sees.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor-core/config.hpp"
#include "qor-core/errors.hpp"
#include "qor-record/recorder.hpp"
#include "qor-record/shared.hpp"
#include "qor-ui/app/screenshot_job.hpp"
#include "qor-ui/model/i18n.hpp"
#include "qor-ui/widgets/theme.hpp"

namespace qor::ui::recording_session {

// ---- Pure rules (tested on their own) ----------------------------------------------------------------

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

// ---- The session ---------------------------------------------------------------------------------------

// The two sound rows a recording can be told about while it runs.
enum class AudioSide : std::uint8_t { System, Mic };

// UI thread only.
class RecordingSession {
 public:
  // Starts a recording of `config`, blocking until the engine has started it; the engine's error when
  // it could not.
  core::Result<void> start(core::RecordConfig config);

  // What a stop leaves: the status the recording had last and the engine's answer.
  struct Stopped {
    record::RecordingStatus last;
    core::Result<mux::fmp4::FinishSummary> result;
  };
  // Stops the recording, blocking until its file is finished; none without one. The kept status then
  // reads Finished (or Failed) with the final size.
  std::optional<Stopped> stop();

  // Takes the running recording's status; true when the recording ended on its own (it failed, or it
  // asked to be stopped) and should now be stopped.
  bool refresh_status();

  bool has_recorder() const { return recorder_.has_value(); }
  // No recorder, or its last status is Finished or Failed.
  bool is_idle() const;
  // A recorder whose status has not yet reached Finished (also before the first status).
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
  std::optional<record::Recorder> recorder_;
  std::optional<record::RecordingStatus> status_;
  std::array<float, 2> meter_levels_{0.0f, 0.0f};  // system, microphone
  screenshot_job::ScreenshotWorker shots_;
};

}  // namespace qor::ui::recording_session
