/*
 * Runs the engine's start and stop on two workers, keeps the recorder and its last status between
 * them, and turns their answers into toast text. A start's recorder comes back through
 * `take_started` into `recorder_`; a stop moves it out to the stopper, and `take_stopped` folds
 * the final counts into `status_`. The caller has to keep taking both answers, because a stop
 * asked for during a start that still succeeds is begun only when that start's answer is applied.
 * `settle` does the same by waiting, and the destructor relies on it.
 */
#include "qor-ui/app/recording_session.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "qor-core/text.hpp"
#include "qor-record/first_picture.hpp"

namespace qor::ui::recording_session {

namespace {

using i18n::tr;

// Stops the recorder; the status it had last, with how late its system sound began, which a track may
// learn only as it finishes, and the picture's counts as the file holds them: the stop fills the
// recording to its end.
RecordingSession::Stopped stop_recorder(record::Recorder& recorder, record::RecordingStatus last) {
  auto result = recorder.stop();
  // Read after the stop for the final counts; state, error and output path stay as they were
  // before it, and `stop_report` judges by those.
  const auto after = recorder.status();
  last.system_sound_late = after.system_sound_late;
  last.frames = after.frames;
  last.dropped = after.dropped;
  last.duplicated = after.duplicated;
  last.not_answering = after.not_answering;
  return {std::move(last), std::move(result)};
}

std::string lossy_file_name(const std::filesystem::path& path) {
  return core::to_utf8_lossy(path.filename().native());
}

}  // namespace

// Levels map -60 dB … 0 dB to 0 … 1: a peak of 0.1 is -20 dB, so (-20 + 60) / 60 = 0.67. A shown
// 0.5 with no peak and dt = 1 s falls by 1.6 * 0.1 to 0.34, so a long gap between frames does not
// drop the bar at once.
float meter_step(float shown, float peak, float dt_seconds) {
  const float dt = std::min(dt_seconds, 0.1f);
  const float fallen = std::max(shown - 1.6f * dt, 0.0f);
  // A peak that is not a number counts as no new level: the bar just goes on falling.
  if (std::isnan(peak)) return fallen;
  const float target = peak <= 0.0f ? 0.0f : std::clamp((20.0f * std::log10(peak) + 60.0f) / 60.0f, 0.0f, 1.0f);
  if (std::isnan(target)) return fallen;
  return std::max(fallen, target);
}

StopReport stop_report(i18n::Lang lang, const record::RecordingStatus& last,
                       const core::Result<mux::fmp4::FinishSummary>& stopped) {
  // The order ranks the outcomes: a failed stop hides everything else, and a failed recording is
  // red even when bytes were written.
  if (!stopped) return {failure_text(lang, Text::RecordingFailed, error_text(lang, stopped.error())), theme::RED};
  if (last.state == record::RecordingState::Failed) {
    // The status error already carries its context word ("…：error").
    return {last.error ? *last.error : std::string(tr(lang, Text::RecordingFailed)), theme::RED};
  }
  if (stopped->bytes == 0) {
    // Only a source that ended is to blame for an empty recording; otherwise it was stopped before its
    // first picture reached the file.
    if (last.source_ended) return {failure_text(lang, Text::RecordingFailed, *last.source_ended), theme::AMBER};
    return {std::string(tr(lang, Text::StoppedBeforeStart)), theme::AMBER};
  }
  auto saved = saved_text(lang, last.output_path, stopped->bytes);
  // A source that did not answer the stop: the file ends where it stopped answering.
  if (!last.not_answering.empty()) {
    saved = fmt::format("{} · {}", saved,
                        fmt::format(fmt::runtime(tr(lang, Text::SourcesNotAnswering)), fmt::join(last.not_answering, ", ")));
  }
  // `saved` may already name the sources that did not answer, so one toast can carry both remarks.
  if (last.system_sound_late) {
    return {fmt::format("{} · {}", saved, late_sound_text(lang, *last.system_sound_late)), theme::AMBER};
  }
  return {std::move(saved), last.not_answering.empty() ? theme::GREEN : theme::AMBER};
}

std::string late_sound_text(i18n::Lang lang, std::chrono::milliseconds late) {
  return fmt::format(fmt::runtime(tr(lang, Text::SystemSoundLate)),
                     fmt::format("{:.2f}", static_cast<double>(late.count()) / 1000.0));
}

std::string saved_text(i18n::Lang lang, const std::filesystem::path& path, std::uint64_t bytes) {
  return fmt::format("{} {} · {}", tr(lang, Text::Saved), lossy_file_name(path), i18n::size_text(bytes));
}

std::string failure_text(i18n::Lang lang, i18n::Text label, std::string_view detail) {
  return fmt::format("{}：{}", tr(lang, label), detail);
}

std::string error_text(i18n::Lang lang, const core::EngineError& error) {
  // The templates below name the folder themselves, so only the system's reason for the code is
  // wanted here, without the error's other words.
  const auto os_text = [&] { return core::EngineError::io_errno(error.code()).detail(); };
  switch (error.folder_failure()) {
    case core::FolderFailure::CannotCreateIn:
      return fmt::format(fmt::runtime(tr(lang, Text::CannotCreateInFolder)), error.folder(), os_text());
    case core::FolderFailure::CannotMake:
      return fmt::format(fmt::runtime(tr(lang, Text::CannotMakeFolder)), error.folder(), os_text());
    case core::FolderFailure::None: break;
  }
  return error.to_string();
}

std::string start_failure_text(i18n::Lang lang, const core::EngineError& error) {
  // Tested first and returned without the failure label, since a start that was called off is not
  // a failure.
  if (record::first_picture::is_stopped_before_start(error)) return std::string(tr(lang, Text::StoppedBeforeStart));
  const bool no_picture = record::first_picture::is_no_picture(error);
  return failure_text(lang, Text::RecordingFailed, no_picture ? std::string(tr(lang, Text::NoPicture)) : error_text(lang, error));
}

// ---- The session ---------------------------------------------------------------------------------------

RecordingSession::~RecordingSession() { settle(); }

core::Result<void> RecordingSession::start(core::RecordConfig config, std::function<void()> done, Prepare prepare) {
  if (waiting_on_engine()) return core::fail(core::EngineError::io_errno(EBUSY));
  // A recorder that ended on its own is released (its threads joined) on the worker too.
  auto held = std::make_shared<std::optional<record::Recorder>>(std::move(recorder_));
  // Moving from an optional leaves it engaged, so without this reset `has_recorder` and `phase`
  // would still see a recorder.
  recorder_.reset();
  // Shared because the worker's lambda is not mutable: through the pointer `prepare` can edit the
  // config and the recorder can take it by move.
  auto request = std::make_shared<core::RecordConfig>(std::move(config));
  stop_after_start_ = false;
  picture_wait_->store(false);
  // The record button says so while the start waits for the picture; the window is asked to show it.
  auto on_picture_wait = [flag = picture_wait_, repaint = done] {
    // The flag is set before the repaint is asked for, so the frame that follows can see it.
    flag->store(true);
    if (repaint) repaint();
  };
  // A stop source stays stopped once asked, so each start needs a new one; the old one would call
  // off the next start too.
  start_off_ = std::stop_source();
  auto begun = starter_.start(
      "qor-rec-start",
      [held, request, prepare = std::move(prepare), on_picture_wait, off = start_off_.get_token()]() -> Started {
        held->reset();
        // A start stopped meanwhile says so, whatever its dialog or source answered to being cut short.
        const auto called_off = [&off](core::EngineError error) {
          return core::fail(off.stop_requested() ? record::first_picture::stopped_before_start() : std::move(error));
        };
        if (prepare) {
          if (auto prepared = prepare(*request, off); !prepared) return called_off(prepared.error());
        }
        // `prepare` can succeed although a stop came meanwhile; this keeps the engine from being
        // started for it.
        if (off.stop_requested()) return called_off(record::first_picture::stopped_before_start());
        auto started = record::Recorder::start(std::move(*request), on_picture_wait, off);
        if (!started) return called_off(started.error());
        // A recorder that started in spite of a late stop is still handed back; `apply_started`
        // then finishes it properly.
        return started;
      },
      std::move(done));
  if (!begun) {
    // The job never ran, so `held` still has whatever was held before, and the session returns to
    // that state.
    recorder_ = std::move(*held);
    return core::fail(begun.error());
  }
  return {};
}

std::optional<core::Result<void>> RecordingSession::take_started() {
  auto started = starter_.take();
  if (!started) return std::nullopt;
  return apply_started(std::move(*started));
}

core::Result<void> RecordingSession::apply_started(Started started) {
  // Both are cleared before the error return, or a stop meant for a failed start would end the
  // next recording.
  const bool stop_now = std::exchange(stop_after_start_, false);
  auto done = std::exchange(stop_done_, nullptr);
  if (!started) return core::fail(started.error());
  // Taken before the recorder is moved away. A failed start does not get here and leaves the
  // previous recording's status in place.
  status_ = started->status();
  recorder_.emplace(std::move(*started));
  if (stop_now) begin_stop(std::move(done));
  return {};
}

bool RecordingSession::stop(std::function<void()> done) {
  // Asked before `recorder_`, which is empty during a start. The token cuts the start short, and
  // the flag catches a start that completes anyway. A second stop during the same start replaces
  // the first one's callback.
  if (starter_.busy()) {
    stop_after_start_ = true;
    stop_done_ = std::move(done);
    start_off_.request_stop();
    return true;
  }
  if (!recorder_) return false;
  begin_stop(std::move(done));
  return true;
}

void RecordingSession::begin_stop(std::function<void()> done) {
  auto running = std::make_shared<record::Recorder>(std::move(*recorder_));
  recorder_.reset();
  const auto last = running->status();
  auto begun = stopper_.start(
      "qor-rec-stop", [running, last] { return stop_recorder(*running, last); }, std::move(done));
  // Without a worker the recording is still finished, here.
  if (!begun) stopped_here_ = stop_recorder(*running, last);
}

std::optional<RecordingSession::Stopped> RecordingSession::take_stopped() {
  // A stop finished without a worker waits here; the exchange hands it out once.
  auto stopped = std::exchange(stopped_here_, std::nullopt);
  if (!stopped) stopped = stopper_.take();
  if (stopped) finish_stop(*stopped);
  return stopped;
}

void RecordingSession::finish_stop(const Stopped& stopped) {
  // After a failed stop the kept status is left as it was, and a recording that had failed stays
  // Failed even when its stop succeeded.
  if (stopped.result && status_) {
    status_->state = record::finished_unless_failed(stopped.last.state);
    status_->frames = stopped.last.frames;
    status_->dropped = stopped.last.dropped;
    status_->duplicated = stopped.last.duplicated;
    status_->bytes_written = stopped.result->bytes;
    status_->segments = stopped.result->segments;
  }
}

RecordingSession::Settled RecordingSession::settle() {
  Settled out;
  // The start has to be settled first: applying it may begin the stop that is waited for below.
  if (auto started = starter_.finish()) out.started = apply_started(std::move(*started));
  auto stopped = std::exchange(stopped_here_, std::nullopt);
  if (!stopped) stopped = stopper_.finish();
  if (stopped) {
    finish_stop(*stopped);
    out.stopped = std::move(stopped);
  }
  return out;
}

RecordingSession::Phase RecordingSession::phase() const {
  if (starter_.busy()) return Phase::Starting;
  // A stop already finished on this thread still counts as Finishing until its answer is taken.
  if (stopper_.busy() || stopped_here_) return Phase::Finishing;
  return recorder_ ? Phase::Running : Phase::Idle;
}

bool RecordingSession::refresh_status() {
  if (!recorder_) return false;
  status_ = recorder_->status();
  // Only reports that the recording should end; the caller has to call `stop`, and the recorder
  // stays held until then.
  return status_->state == record::RecordingState::Failed || recorder_->stop_requested();
}

bool RecordingSession::is_idle() const {
  if (phase() == Phase::Starting || phase() == Phase::Finishing) return false;
  if (!recorder_) return true;
  // A held recorder that has ended counts as idle, so a new start may replace it.
  return status_ && (status_->state == record::RecordingState::Finished ||
                     status_->state == record::RecordingState::Failed);
}

bool RecordingSession::is_running() const {
  if (phase() == Phase::Starting) return true;
  // Relies on the declaration order of the states: those before Finished count as running.
  return recorder_ && (!status_ || status_->state < record::RecordingState::Finished);
}

std::optional<record::RecordingStatus> RecordingSession::live_status() const {
  if (!recorder_) return std::nullopt;
  return recorder_->status();
}

void RecordingSession::set_muted(AudioSide side, bool muted) {
  if (!recorder_) return;
  if (side == AudioSide::Mic) {
    recorder_->set_mic_muted(muted);
  } else {
    recorder_->system_control().set_muted(muted);
  }
}

void RecordingSession::set_gain(AudioSide side, float gain) {
  if (!recorder_) return;
  (side == AudioSide::Mic ? recorder_->mic_control() : recorder_->system_control()).set_gain(gain);
}

void RecordingSession::step_meters(float dt) {
  // Without a live recording both peaks are taken as zero, so the bars sink instead of freezing,
  // from full to empty in 1 / 1.6 = 0.625 s.
  const bool live = status_ && recorder_ && status_->state <= record::RecordingState::Finishing;
  meter_levels_[0] = meter_step(meter_levels_[0], live ? status_->system_peak : 0.0f, dt);
  meter_levels_[1] = meter_step(meter_levels_[1], live ? status_->mic_peak : 0.0f, dt);
}

}  // namespace qor::ui::recording_session
