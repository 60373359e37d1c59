/*
 * Turns a recording's status into what the main window shows: the status card with its timer and
 * state row, and the wrapped statistics below a given width. Most functions here are plain rules
 * without ImGui, covering wording, colours, line breaking, button looks and the screen an area
 * belongs to; the drawing functions at the end call them. The statistics are drawn and measured
 * through one shared layout helper, so that the room reserved matches the lines drawn. Nothing is
 * kept between frames: each result follows from the arguments and, when drawing, the current ImGui
 * window.
 */
#include "qor-ui/main_window/panel.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qor-ui/desktop/fonts.hpp"
#include "qor-ui/desktop/window.hpp"
#include "qor-ui/widgets/theme.hpp"

namespace qor::ui::panel {

using i18n::tr;
using record::RecordingState;

// The order of the checks sets the priority. A wait on the engine or desktop hides whatever the
// status says; next comes a missing status, then a failure, and last the running states, which
// count only while there is a recorder. A status left at Recording after its recorder is gone
// therefore reads as idle.
StatusLook status_look(const std::optional<record::RecordingStatus>& status, bool has_recorder, EngineWait wait) {
  if (wait == EngineWait::Start) return {Text::EngineStarting, theme::AMBER, true, false};
  if (wait == EngineWait::Stop) return {Text::EngineFinishing, theme::AMBER, true, false};
  if (wait == EngineWait::Desktop) return {Text::WaitingForDesktop, theme::AMBER, true, false};
  if (wait == EngineWait::Picture) return {Text::WaitingForPicture, theme::AMBER, true, false};
  if (!status) {
    // A recorder that has not reported yet already reads as recording, but without the last flag,
    // which is set only once a status confirms it.
    if (has_recorder) return {Text::StateRecording, theme::RED, true, false};
    return {Text::StateIdle, theme::DIM, false, false};
  }
  // Tested before has_recorder, so a failure stays visible after the recorder is gone.
  if (status->state == RecordingState::Failed) return {Text::StateFailed, theme::RED, false, false};
  if (has_recorder) {
    switch (status->state) {
      case RecordingState::Starting: return {Text::StateStarting, theme::AMBER, true, false};
      case RecordingState::Finishing: return {Text::StateFinishing, theme::AMBER, true, false};
      case RecordingState::Recording: return {Text::StateRecording, theme::RED, true, true};
      default: break;
    }
  }
  return {Text::StateIdle, theme::DIM, false, false};
}

// Fractions of a second are cut off and negative times count as zero. 3661.9 s gives 01:01:01;
// hours are not wrapped into days, so 100 hours print as 100:00:00.
std::string timer_text(std::optional<std::chrono::nanoseconds> elapsed) {
  if (!elapsed) return "00:00:00";
  const auto s = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(*elapsed).count());
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

double actual_fps(std::uint64_t frames, std::chrono::nanoseconds elapsed) {
  const double e = static_cast<double>(elapsed.count()) / 1e9;
  // Below half a second the average would be erratic, for example 30 frames in 0.4 s reading as
  // 75, and at zero it would divide by zero.
  return e < 0.5 ? 0.0 : static_cast<double>(frames) / e;
}

std::vector<std::string> stats_parts(i18n::Lang lang, const record::RecordingStatus& st) {
  std::vector<std::string> parts;
  auto add = [&](i18n::Text id, const std::string& value) { parts.push_back(fmt::format("{} {}", tr(lang, id), value)); };
  add(Text::OnDisk, i18n::size_text(st.bytes_written));
  add(Text::Segments, std::to_string(st.segments));
  // Without frames a rate and a count would say nothing, so both are left out; size and segments
  // are listed even at zero.
  if (st.frames > 0) {
    add(Text::ActualFps, fmt::format("{:.1f}", actual_fps(st.frames, st.elapsed)));
    add(Text::Frames, std::to_string(st.frames));
  }
  if (st.duplicated > 0) add(Text::Duplicated, std::to_string(st.duplicated));
  if (st.dropped > 0) add(Text::Dropped, std::to_string(st.dropped));
  return parts;
}

std::string stats_line(i18n::Lang lang, const record::RecordingStatus& st) {
  std::string line;
  for (const auto& p : stats_parts(lang, st)) {
    if (!line.empty()) line += kStatsSeparator;
    line += p;
  }
  return line;
}

// Fills lines greedily and breaks only between parts. With a width of 100, a separator of 10 and
// three parts of 40, the first two share a line (90) and the third would make 140, so it starts
// the next. A part wider than the limit still gets a line of its own, uncut.
std::vector<std::string> stats_lines(const std::vector<std::string>& parts, float width,
                                     const std::function<float(std::string_view)>& measure) {
  std::vector<std::string> lines;
  for (const auto& part : parts) {
    if (!lines.empty()) {
      // The joined text is measured as a whole on a copy, so the separator counts towards the
      // width and the last line stays unchanged if it does not fit.
      std::string longer = lines.back();
      longer.append(kStatsSeparator).append(part);
      if (measure(longer) <= width) {
        lines.back() = std::move(longer);
        continue;
      }
    }
    lines.push_back(part);
  }
  return lines;
}

theme::Color stats_color(const record::RecordingStatus& st) { return st.dropped > 0 ? theme::AMBER : theme::DIM; }

// Half of the width beyond 220, rounded to 1/32 of a point, and zero for narrower cards. A width
// of 301.03 gives 40.515, rounded to 40.5.
float state_row_gap(float width) { return std::round(std::max(width - 220.0f, 0.0f) / 2.0f * 32.0f) / 32.0f; }

ActionLabels action_labels(i18n::Lang lang, settings::RecordMode mode) {
  const bool audio = mode == settings::RecordMode::Audio;
  return {tr(lang, audio ? Text::StartAudio : Text::StartVideo), tr(lang, audio ? Text::StopAudio : Text::StopVideo)};
}

// Only the two waits that can hold up a start on the desktop's side replace the caption; during
// the others the button keeps its usual label.
std::string_view start_caption(i18n::Lang lang, const ActionLabels& labels, EngineWait wait) {
  if (wait == EngineWait::Desktop) return tr(lang, Text::WaitingForDesktop);
  if (wait == EngineWait::Picture) return tr(lang, Text::WaitingForPicture);
  return labels.start;
}

std::optional<core::Rect> area_monitor(const settings::SourceChoice& source,
                                       const std::vector<core::MonitorInfo>& monitors) {
  using SC = settings::SourceChoice;
  if (std::holds_alternative<SC::PrimaryScreen>(source.value)) {
    const auto it = std::find_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; });
    if (it != monitors.end()) return it->rect;
    // With no screen flagged as primary, the first one listed stands in.
    if (!monitors.empty()) return monitors.front().rect;
    return std::nullopt;
  }
  if (const auto* screen = std::get_if<SC::Screen>(&source.value)) {
    for (const auto& m : monitors) {
      if (m.device_name == screen->device_name) return m.rect;
    }
  }
  // Reached for sources that are no screen and for a named screen that is not listed. No other
  // screen is substituted, as a region would then be placed against the wrong bounds.
  return std::nullopt;
}

// Disabled wins over pressed, and pressed over hovered, since a held button is usually hovered as
// well.
ButtonLook action_look(ActionButton button, bool enabled, bool pressed, bool hovered) {
  const theme::Color hue = button == ActionButton::Start ? theme::RED
                           : button == ActionButton::Stop ? theme::TEXT
                                                          : theme::ACCENT;
  ButtonLook look{theme::SURFACE, theme::TEXT, theme::BORDER};
  if (!enabled) {
    look.content = theme::DIM;
  } else if (pressed) {
    look.fill = theme::at(hue, 30);
    look.content = hue;
  } else if (hovered) {
    look.fill = theme::SURFACE_HOVER;
    look.content = hue;
  }
  // Kept outside the chain above so that a button both pressed and hovered gets the tinted border
  // too.
  if (enabled && hovered) look.border = theme::at(hue, 60);
  return look;
}

// The tighter of the two limits applies, so the icon fits flat and narrow buttons alike: 100 × 80
// gives min(52, 33.6) = 33.6.
float action_icon_side(float width, float height) { return std::min(0.52f * width, 0.42f * height); }

}  // namespace qor::ui::panel

namespace qor::ui::panel {

namespace {

using i18n::tr;
using theme::Color;

constexpr float kTimerSize = 34.0f;
// Shared by measuring and drawing; with two different sizes the lines would break at the wrong
// places.
constexpr float kStatsSize = 10.5f;

}  // namespace

void status_card(i18n::Lang lang, const std::optional<record::RecordingStatus>& status, bool has_recorder,
                 EngineWait wait) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const auto look = status_look(status, has_recorder, wait);
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect r(pos, pos + ImVec2(ImGui::GetContentRegionAvail().x, 92.0f));
  // The space is claimed before the visibility test below, so a card scrolled out of view still
  // takes its 92 points and the content after it does not move.
  ImGui::ItemSize(r);
  if (!ImGui::ItemAdd(r, ImGui::GetID("status-card"))) return;

  ImDrawList* dl = window->DrawList;
  dl->AddRectFilled(r.Min, r.Max, theme::to_imgui(theme::SURFACE), 10.0f);
  dl->AddRect(r.Min, r.Max, theme::to_imgui(look.active ? theme::at(theme::RED, 45) : theme::BORDER), 10.0f,
              ImDrawFlags_None, 1.0f);

  ImFont* mono = fonts::mono_font();
  const std::string timer =
      timer_text(status ? std::optional(status->elapsed) : std::nullopt);
  const ImVec2 timer_size = theme::text_size(timer, kTimerSize, mono);
  // Raised 10 points above the middle to leave room for the state row.
  const ImVec2 centre(r.GetCenter().x, r.GetCenter().y - 10.0f);
  theme::draw_text(dl, centre - timer_size * 0.5f, timer, kTimerSize, look.active ? theme::TEXT : theme::MUTED, mono);
  theme::hover_text(tr(lang, Text::Elapsed));

  // The state row: a child area 24 points high whose top lies 28 points above the card's bottom.
  const ImVec2 saved = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos({r.Min.x, r.Max.y - 28.0f});
  ImGui::PushID("state-row");
  {
    // The row lives in its own block so that it ends before the ID is popped and the cursor put
    // back.
    theme::Row row(24.0f);
    row.next(12.0f);
    ImGui::SetCursorScreenPos(ImGui::GetCursorScreenPos() + ImVec2(state_row_gap(r.GetWidth()), 0.0f));
    theme::status_dot(look.color, look.pulse);
    const std::string_view state_text = tr(lang, look.text);
    row.next(theme::text_size(state_text, 12.0f).y);
    theme::label(state_text, 12.0f, look.color);
    // The encoder is mentioned only once its name is known; the row shows just its kind, and
    // hovering reveals the name.
    if (status && !status->encoder_name.empty()) {
      const std::string kind = fmt::format("\u00b7 {}", tr(lang, status->encoder_hardware ? Text::EncoderHardware : Text::EncoderSoftware));
      row.next(theme::text_size(kind, 11.0f).y);
      theme::label(kind, 11.0f, theme::DIM);
      theme::hover_text(fmt::format("{}: {}", tr(lang, Text::EncoderName), status->encoder_name));
    }
  }
  ImGui::PopID();
  // The state row moved the cursor inside space already claimed; without this the next widget
  // would be placed from there instead of below the card.
  ImGui::SetCursorScreenPos(saved);
}

namespace {

// Breaks the lines at the width available at the moment of the call, so measuring and drawing
// agree only at the same content width.
std::vector<std::string> statistics_texts(i18n::Lang lang, const record::RecordingStatus& status) {
  return stats_lines(stats_parts(lang, status), ImGui::GetContentRegionAvail().x,
                     [](std::string_view text) { return theme::text_size(text, kStatsSize).x; });
}

}  // namespace

void statistics_line(i18n::Lang lang, const record::RecordingStatus& status) {
  for (const auto& line : statistics_texts(lang, status)) theme::label(line, kStatsSize, stats_color(status));
}

float statistics_height(i18n::Lang lang, const record::RecordingStatus& status) {
  const auto lines = statistics_texts(lang, status);
  float height = 0.0f;
  for (const auto& line : lines) height += theme::text_size(line, kStatsSize).y;
  // Spacing lies between lines only: three lines of 12 with a spacing of 4 take 36 + 8 = 44. The
  // test also keeps the unsigned subtraction from wrapping on an empty list.
  if (lines.size() > 1) height += static_cast<float>(lines.size() - 1) * ImGui::GetStyle().ItemSpacing.y;
  return height;
}

}  // namespace qor::ui::panel

