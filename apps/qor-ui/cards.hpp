#pragma once
// The main window's cards (header, mode, audio, capture source and area, save folder, action row): the
// rules behind what they show, kept apart from the drawing so they can be checked on their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor-core/frame.hpp"
#include "qor-record/shared.hpp"
#include "qor-ui/i18n.hpp"
#include "qor-ui/settings.hpp"
#include "qor-ui/theme.hpp"

namespace qor::ui::cards {

// ---- Capture source ---------------------------------------------------------------------------------

inline constexpr std::size_t kMaxWindowEntries = 40;

// "主螢幕 " (primary only, in both languages) + device name + " (WxH)".
std::string monitor_label(const core::MonitorInfo& m);
// title + " — " + process name.
std::string window_label(const core::WindowInfo& w);

// The combo box's text for the stored source.
std::string source_text(i18n::Lang lang, const settings::SourceChoice& source,
                        const std::vector<core::MonitorInfo>& monitors);

// The area button's caption: "(x, y, w, h)", or "Whole screen" without a stored region.
std::string region_caption(i18n::Lang lang, const std::optional<settings::RegionRect>& region);

// ---- Audio card -------------------------------------------------------------------------------------

struct AudioRow {
  std::optional<i18n::Text> note;  // the switch's hover text
  i18n::Text label = Text::SystemAudio;
  float gain = 1.0f;
  float level = 0.0f;
  bool muted = false;
  bool available = false;
  bool enabled = false;
  bool is_mic = false;

  bool dimmed() const { return muted || !(available && enabled); }
};

// What a row needs of the program's state.
struct AudioFacts {
  const settings::Settings& settings;
  const std::optional<record::RecordingStatus>& status;
  bool busy = false;
  bool system_devices = false;  // any playback device
  bool mic_devices = false;     // any capture device
  float system_level = 0.0f;
  float mic_level = 0.0f;
};
AudioRow system_row(const AudioFacts& f);
AudioRow mic_row(const AudioFacts& f);

theme::Color name_color(const AudioRow& row);
theme::Color glyph_color(const AudioRow& row);
struct StatusText {
  i18n::Text text;
  theme::Color color;
  bool operator==(const StatusText&) const = default;
};
StatusText row_status(const AudioRow& row);

inline constexpr int kMeterCells = 24;
// Cells lit for a level: round(clamp(level, 0, 1) × 24).
int lit_cells(float level);
theme::Color cell_color(int index, int lit, bool dimmed);
// Left edge of cell `index` and the cell width for a meter `width` wide (gaps 1.5).
float cell_width(float meter_width);

// The knob radius for a bar `height` high: 0.32 × height within 4..7.
float knob_radius(float height);
// The gain for a pointer at `x` on a track from x0 of length len: 0..2. None when it differs from
// `gain` by no more than a float's epsilon.
std::optional<float> gain_at(float x, float x0, float len, float gain);
// "0%" … "200%".
std::string percent_text(float gain);

}  // namespace qor::ui::cards
