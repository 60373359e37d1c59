#include "qor-ui/app/recording_session.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qor-core/text.hpp"

namespace qor::ui::recording_session {

namespace {

using i18n::tr;

std::string lossy_file_name(const std::filesystem::path& path) {
  return core::to_utf8_lossy(path.filename().native());
}

}  // namespace

float meter_step(float shown, float peak, float dt_seconds) {
  const float dt = std::min(dt_seconds, 0.1f);
  const float fallen = std::max(shown - 1.6f * dt, 0.0f);
  if (std::isnan(peak)) return fallen;
  const float target = peak <= 0.0f ? 0.0f : std::clamp((20.0f * std::log10(peak) + 60.0f) / 60.0f, 0.0f, 1.0f);
  if (std::isnan(target)) return fallen;
  return std::max(fallen, target);
}

StopReport stop_report(i18n::Lang lang, const record::RecordingStatus& last,
                       const core::Result<mux::fmp4::FinishSummary>& stopped) {
  if (!stopped) return {failure_text(lang, Text::RecordingFailed, stopped.error().to_string()), theme::RED};
  if (last.state == record::RecordingState::Failed) {
    // The status error already carries its context word ("…：error").
    return {last.error ? *last.error : std::string(tr(lang, Text::RecordingFailed)), theme::RED};
  }
  if (stopped->bytes == 0) return {failure_text(lang, Text::RecordingFailed, tr(lang, Text::NoCaptureSource)), theme::AMBER};
  return {saved_text(lang, last.output_path, stopped->bytes), theme::GREEN};
}

std::string saved_text(i18n::Lang lang, const std::filesystem::path& path, std::uint64_t bytes) {
  return fmt::format("{} {} · {}", tr(lang, Text::Saved), lossy_file_name(path), i18n::size_text(bytes));
}

std::string failure_text(i18n::Lang lang, i18n::Text label, std::string_view detail) {
  return fmt::format("{}：{}", tr(lang, label), detail);
}

// ---- The session ---------------------------------------------------------------------------------------

core::Result<void> RecordingSession::start(core::RecordConfig config) {
  auto started = record::Recorder::start(std::move(config));
  if (!started) return core::fail(started.error());
  status_ = started->status();
  recorder_.reset();
  recorder_.emplace(std::move(*started));
  return {};
}

std::optional<RecordingSession::Stopped> RecordingSession::stop() {
  if (!recorder_) return std::nullopt;
  record::Recorder running = std::move(*recorder_);
  recorder_.reset();
  const auto last = running.status();
  auto stopped = running.stop();
  if (stopped && status_) {
    status_->state = record::finished_unless_failed(last.state);
    status_->bytes_written = stopped->bytes;
    status_->segments = stopped->segments;
  }
  return Stopped{last, std::move(stopped)};
}

bool RecordingSession::refresh_status() {
  if (!recorder_) return false;
  status_ = recorder_->status();
  return status_->state == record::RecordingState::Failed || recorder_->stop_requested();
}

bool RecordingSession::is_idle() const {
  if (!recorder_) return true;
  return status_ && (status_->state == record::RecordingState::Finished ||
                     status_->state == record::RecordingState::Failed);
}

bool RecordingSession::is_running() const {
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
  const bool live = status_ && recorder_ && status_->state <= record::RecordingState::Finishing;
  meter_levels_[0] = meter_step(meter_levels_[0], live ? status_->system_peak : 0.0f, dt);
  meter_levels_[1] = meter_step(meter_levels_[1], live ? status_->mic_peak : 0.0f, dt);
}

}  // namespace qor::ui::recording_session
