#pragma once
// The main window's body: its status card and statistics line, and the rules behind them and the action
// row, kept apart from the drawing so they can be checked on their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor-core/frame.hpp"
#include "qor-record/shared.hpp"
#include "qor-ui/model/i18n.hpp"
#include "qor-ui/model/settings.hpp"
#include "qor-ui/widgets/theme.hpp"

namespace qor::ui::panel {

// What the status card shows for the recording's state.
struct StatusLook {
  i18n::Text text = Text::StateIdle;
  theme::Color color = theme::DIM;
  bool active = false;  // red border, bright timer
  bool pulse = false;   // the dot pulses
  bool operator==(const StatusLook&) const = default;
};
// What the program waits for the engine to do: start a recording, or finish one; or for the desktop's
// sharing dialog to be answered; or, starting, for the source's first picture.
enum class EngineWait : std::uint8_t { Nothing, Start, Stop, Desktop, Picture };
// The engine's wait says more than the recorder's state while there is one.
StatusLook status_look(const std::optional<record::RecordingStatus>& status, bool has_recorder,
                       EngineWait wait = EngineWait::Nothing);

// "HH:MM:SS" of the whole seconds (hours may take more digits); "00:00:00" without a status.
std::string timer_text(std::optional<std::chrono::nanoseconds> elapsed);

// Frames per second over the elapsed time; 0 below half a second.
double actual_fps(std::uint64_t frames, std::chrono::nanoseconds elapsed);

// The statistics: on disk, segments, then fps and frames, duplicated and dropped when non-zero; each part
// a label and its value. The line joins them with kStatsSeparator.
inline constexpr std::string_view kStatsSeparator = "  \u00b7  ";
std::vector<std::string> stats_parts(i18n::Lang lang, const record::RecordingStatus& status);
std::string stats_line(i18n::Lang lang, const record::RecordingStatus& status);
// The parts laid out in lines no wider than `width` (as `measure` gives text widths), broken only between
// parts: a count never stands apart from its label, and the last part (the dropped frames, when there are
// any) is always shown whole.
std::vector<std::string> stats_lines(const std::vector<std::string>& parts, float width,
                                     const std::function<float(std::string_view)>& measure);
theme::Color stats_color(const record::RecordingStatus& status);

// The left gap that centres a 220-point state row in `width`, on a 1/32-point grid.
float state_row_gap(float width);

// Start and stop captions for the language and mode.
struct ActionLabels {
  std::string_view start;
  std::string_view stop;
};
ActionLabels action_labels(i18n::Lang lang, settings::RecordMode mode);
// The start button's caption: what the start waits for while it waits for the desktop or the picture.
std::string_view start_caption(i18n::Lang lang, const ActionLabels& labels, EngineWait wait);

// The monitor the capture area card works on: the primary (else first) one for the primary screen, the
// one with the same device name for a screen, none for a window or the test pattern.
std::optional<core::Rect> area_monitor(const settings::SourceChoice& source,
                                       const std::vector<core::MonitorInfo>& monitors);

// ---- Action row ------------------------------------------------------------------------------------

enum class ActionButton { Start, Stop, Screenshot };

struct ButtonLook {
  theme::Color fill;
  theme::Color content;
  theme::Color border;
  bool operator==(const ButtonLook&) const = default;
};
// The colours of one big button; `pressed` means held down since it was pressed on this button.
ButtonLook action_look(ActionButton button, bool enabled, bool pressed, bool hovered);

// The side of the icon box of a W × H button.
float action_icon_side(float width, float height);

// ---- Drawing (into the current ImGui window) ---------------------------------------------------------

// The status card: timer, state dot and text, encoder kind.
void status_card(i18n::Lang lang, const std::optional<record::RecordingStatus>& status, bool has_recorder,
                 EngineWait wait);
// The statistics line under the column.
void statistics_line(i18n::Lang lang, const record::RecordingStatus& status);
// The height the statistics take at the current width.
float statistics_height(i18n::Lang lang, const record::RecordingStatus& status);

}  // namespace qor::ui::panel
