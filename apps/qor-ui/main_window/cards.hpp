#pragma once
// The main window's cards (header, mode, audio, capture source and area, save folder, action row). Each
// card is drawn from the few values it shows and returns what the user did there; the application
// applies that. The rules behind what they show are kept apart from the drawing, to be checked alone.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor-capture/capture_platform.hpp"
#include "qor-core/frame.hpp"
#include "qor-record/shared.hpp"
#include "qor-ui/model/i18n.hpp"
#include "qor-ui/model/settings.hpp"
#include "qor-ui/widgets/theme.hpp"

namespace qor::ui::cards {

// ---- Capture source ---------------------------------------------------------------------------------

inline constexpr std::size_t kMaxWindowEntries = 40;

// The engine's labels: "主螢幕 " (primary only, in both languages) + device name + " (WxH)", and
// title + " — " + process name.
using capture::capture_platform::monitor_label;
using capture::capture_platform::window_label;

// The combo box's text for the stored source; a screen or window that is gone says so.
std::string source_text(i18n::Lang lang, const settings::SourceChoice& source,
                        const std::vector<core::MonitorInfo>& monitors, const std::vector<core::WindowInfo>& windows);

// The area button's caption: "(x, y, w, h)", or "Whole screen" without a stored region.
std::string region_caption(i18n::Lang lang, const std::optional<settings::RegionRect>& region);

// ---- Audio card -------------------------------------------------------------------------------------

struct AudioRow {
  std::optional<i18n::Text> note;  // the switch's hover text
  bool looking = false;            // its devices are not listed yet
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
  bool looking = false;  // the devices are being listed for the first time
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

// ---- Drawing (into the current ImGui window) ---------------------------------------------------------

// The header: product name and tagline, the language and settings buttons.
struct HeaderClicks {
  bool language = false;
  bool settings = false;
};
HeaderClicks header_card(i18n::Lang lang);

// The two mode buttons; the mode picked this frame when it differs from `mode`.
std::optional<settings::RecordMode> mode_card(i18n::Lang lang, settings::RecordMode mode, bool busy,
                                              std::string_view audio_only_hover);

// The switches' flags live with their owner so each keeps one identity (and animation) from frame to
// frame.
using AudioSwitches = std::array<bool, 2>;
// What the user changed in the audio card, per row (system, microphone).
struct AudioChanges {
  std::array<std::optional<bool>, 2> muted;
  std::array<std::optional<float>, 2> gain;
};
void audio_card_header(i18n::Lang lang);
AudioChanges audio_card(const AudioFacts& facts, AudioSwitches& switches);
void audio_only_note(i18n::Lang lang);

// On Wayland the desktop's sharing dialog picks the screen or window: the card offers the two kinds and
// the test pattern, and tells what the desktop granted.
struct PortalCardView {
  std::string granted;   // what the desktop granted last; empty: nothing yet
  bool waiting = false;  // the dialog is open
  bool yield = false;    // the line on what was granted gives way (to a toast that needs its room)
};
struct SourceCardView {
  i18n::Lang lang = i18n::Lang::En;
  const settings::SourceChoice& source;
  const std::vector<core::MonitorInfo>& monitors;
  const std::vector<core::WindowInfo>& windows;
  bool busy = false;
  bool looking = false;  // the sources are being listed for the first time
  const PortalCardView* portal = nullptr;
};
struct SourceCardChoice {
  std::optional<settings::SourceChoice> picked;  // an entry chosen this frame
  bool refresh = false;                           // the refresh button ("Choose again" on the portal)
};
// The combo box's text for the stored source on the portal.
std::string portal_source_text(i18n::Lang lang, const settings::SourceChoice& source);
SourceCardChoice capture_source_card(const SourceCardView& view);
// The height the card's line on what the desktop granted takes in the current window, spacing included;
// 0 where the card shows none.
float portal_line_height(const SourceCardView& view);

// The area card edits the two region fields it is given (the switch is known by its field's address):
// switching the region on without a stored one stores the centred default.
struct AreaCardView {
  i18n::Lang lang = i18n::Lang::En;
  std::optional<core::Rect> monitor;  // none: the source is no screen (or the screens are not listed yet)
  bool busy = false;
  bool& use_region;
  std::optional<settings::RegionRect>& region;
  bool looking = false;  // the sources are being listed for the first time
};
struct AreaCardClicks {
  bool switched = false;  // the region switch (the fields changed)
  bool select = false;    // the area button
};
AreaCardClicks capture_area_card(const AreaCardView& view);

struct FolderCardClicks {
  bool browse = false;
  bool open = false;
};
FolderCardClicks save_folder_card(i18n::Lang lang, const std::filesystem::path& output_dir, bool dialog_open);

// The action row's three buttons: which were clicked this frame.
struct ActionClicks {
  bool start = false;
  bool stop = false;
  bool screenshot = false;
};
struct ActionRowView {
  float width = 0.0f;  // of each button
  float height = 0.0f;
  i18n::Lang lang = i18n::Lang::En;
  std::string_view start_label;
  std::string_view stop_label;
  bool recording = false;
  bool shot_busy = false;
  bool stopping = false;  // the recording is being finished (or will be once started): Stop is done
};
ActionClicks action_row(const ActionRowView& view);

}  // namespace qor::ui::cards
