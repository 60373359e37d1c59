#pragma once
// The settings window: a sidebar of eight pages and the rows of the selected page, each row editing one
// part of `Settings`. The window saves once at the end of every frame in which a row changed something.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor-audio/device.hpp"
#include "qor-core/config.hpp"
#include "qor-core/frame.hpp"
#include "qor-encode/caps.hpp"
#include "qor-ui/desktop/hotkeys.hpp"
#include "qor-ui/model/i18n.hpp"
#include "qor-ui/model/settings.hpp"


namespace qor::ui::settings_window {

using i18n::Lang;
using i18n::Text;
using settings::Resolution;
using settings::SettingsPage;

inline constexpr float kSidebarWidth = 116.0f;
inline constexpr float kSidebarRowHeight = 34.0f;
inline constexpr float kLabelCellWidth = 116.0f;

// The sidebar's pages in order, with the text of each label.
struct PageEntry {
  SettingsPage page;
  Text label;
};
inline constexpr std::array<PageEntry, 8> kPages = {{
    {SettingsPage::Video, Text::PageVideo},
    {SettingsPage::Recording, Text::PageRecording},
    {SettingsPage::Audio, Text::Audio},
    {SettingsPage::Watermark, Text::Watermark},
    {SettingsPage::Camera, Text::Webcam},
    {SettingsPage::Effects, Text::MouseEffects},
    {SettingsPage::Screenshot, Text::Screenshot},
    {SettingsPage::Hotkeys, Text::Hotkeys},
}};

// ---- Video ---------------------------------------------------------------------------------------------

// The quality list's entries, in the order the list shows them.
inline constexpr std::array<Resolution, 9> kResolutionOrder = {
    Resolution::Source, Resolution::P2160, Resolution::P1440, Resolution::P1080, Resolution::P720,
    Resolution::P480,   Resolution::P360,  Resolution::P240,  Resolution::P144};

// "720p  HD", "1080p  Full HD", …; empty for Source.
std::string_view resolution_name(Resolution r);
// The option's text for a source of the given size: "Follow source (1920x1080)", "720p  HD  (1280x720)".
std::string resolution_label(Resolution r, Lang lang, std::uint32_t source_w, std::uint32_t source_h);
// The option would upscale: its height exceeds a known source height.
bool above_source(Resolution r, std::uint32_t source_h);

// Whether the machine can serve an encoder choice.
bool backend_available(const encode::caps::EncoderCaps& caps, core::EncoderBackend backend);

// The size the Video page describes: what a recording started now is made from (the selected region of
// a screen, else the resolved source), else 1920 × 1080.
core::Size page_source_size(const settings::Settings& s, const std::vector<core::MonitorInfo>& monitors,
                            const std::vector<core::WindowInfo>& windows);

// ---- Which rows take input -------------------------------------------------------------------------------

// Rows stay usable during a recording only where their value is not taken at recording start.
struct RecordingGates {
  bool flush = true;
  bool outline = true;
  bool cursor = true;
  bool platform = true;
};
RecordingGates recording_gates(bool busy);

struct AudioGates {
  bool system = true;
  bool keep_mic = true;
  bool mixed = true;
  bool device = true;
};
AudioGates audio_gates(const settings::Settings& s, bool busy);

struct WatermarkGates {
  bool toggle = true;     // row 1
  bool details = true;    // image, opacity, size and placement
  bool in_shots = true;   // row 5
};
WatermarkGates watermark_gates(const settings::Settings& s, bool busy);

struct CameraGates {
  bool toggle = true;
  bool details = true;  // camera, picture size and placement
};
CameraGates camera_gates(const settings::Settings& s, bool busy);

struct EffectsGates {
  bool left_color = true;
  bool right_color = true;
  bool rings = true;      // size, line width, animation
  bool highlight = true;  // highlight colour, opacity and size
};
EffectsGates effects_gates(const settings::Settings& s);

// ---- Values and their texts ------------------------------------------------------------------------------

// The ring's line width may be at most half its size, but never below 2.
std::uint32_t click_line_limit(std::uint32_t click_size);

// Size slider text: "Original size" below 0.5, else whole percent ("25%").
std::string watermark_size_text(Lang lang, float scale);
// The image row's text: the path's last component, or "—" when there is none.
std::string file_name_text(const std::optional<std::filesystem::path>& path);
// The chosen watermark image's line: its file name, and when the file is no longer there (moved or
// deleted after it was chosen) the word that it is missing, which recordings and screenshots then go
// without. `missing` tells which.
struct WatermarkFileLine {
  std::string text;
  bool missing = false;
};
WatermarkFileLine watermark_file_line(Lang lang, const std::optional<std::filesystem::path>& path);

// A printf format for a slider showing `value` with as few decimals as it needs (at most two), then
// `suffix` with any '%' escaped.
std::string auto_format(float value, std::string_view suffix);
// A literal text as a printf format.
std::string escape_format(std::string_view text);

// The closed text of the microphone list: the device with the stored id, else "System default".
std::string mic_closed_text(Lang lang, const std::optional<std::string>& stored,
                            const std::vector<audio::device::AudioDevice>& devices);
// The closed text of the camera list: the camera with the stored id, else the first, else "No camera found".
std::string camera_closed_text(Lang lang, const std::optional<std::string>& stored,
                               const std::vector<core::CameraInfo>& cameras);

// ---- Hotkeys page ------------------------------------------------------------------------------------------

inline constexpr std::array<hotkeys::HotkeyAction, 6> kHotkeyRowOrder = {
    hotkeys::HotkeyAction::ToggleRecording, hotkeys::HotkeyAction::StartRecording,
    hotkeys::HotkeyAction::StopRecording,   hotkeys::HotkeyAction::Screenshot,
    hotkeys::HotkeyAction::ToggleMic,       hotkeys::HotkeyAction::SelectRegion};

enum class KeyLook { Capturing, NotSet, Refused, Bound };
struct KeyButton {
  std::string text;
  KeyLook look = KeyLook::Bound;
  std::optional<Text> hover;
};
// What the key button of one action shows.
KeyButton key_button(Lang lang, hotkeys::HotkeyAction action, std::optional<hotkeys::HotkeyAction> capture_target,
                     const std::optional<settings::Hotkey>& binding, bool refused);

// The note above the hotkey rows: the desktop owns the keys, or (a Wayland desktop without its shortcuts)
// they work only in our windows; none on X11.
std::optional<Text> hotkeys_note(bool wayland, bool desktop_owned);
// The line under an action's row while the desktop's shortcuts are in force: how the desktop triggers it.
std::string desktop_trigger_line(Lang lang, std::string_view trigger);

// ---- Drawing -----------------------------------------------------------------------------------------------

// The per-frame flags every row shares.
struct RowFlags {
  bool busy = false;            // a recording is in progress
  bool save = false;            // something changed this frame
  bool pick_watermark = false;  // the watermark image's file dialog was asked for
};

// What the pages work on: the settings they edit, the lists they offer, and the hotkey capture.
struct PageInputs {
  settings::Settings& settings;
  const encode::caps::EncoderCaps& encoder_caps;
  const std::vector<audio::device::AudioDevice>& mic_devices;
  const std::vector<core::CameraInfo>& cameras;
  core::Size source_size;                    // see `page_source_size`
  bool dialog_open = false;                  // a file dialog is open
  hotkeys::HotkeyShared* hotkeys = nullptr;  // none without the hotkey thread
  hotkeys::CaptureSlots capture;
  hotkeys::RepaintFn repaint;
  // A Wayland session: key grabs only in our own windows (unless the desktop's shortcuts are in force).
  bool wayland = false;
  // The capture platform sees no button press (click rings cannot follow the clicks).
  bool no_clicks = false;
};

// Lays out one page's rows into the current window.
void page_video(PageInputs& in, RowFlags& flags);
void page_recording(PageInputs& in, RowFlags& flags);
void page_audio(PageInputs& in, RowFlags& flags);
void page_watermark(PageInputs& in, RowFlags& flags);
void page_camera(PageInputs& in, RowFlags& flags);
void page_effects(PageInputs& in, RowFlags& flags);
void page_screenshot(PageInputs& in, RowFlags& flags);
void page_hotkeys(PageInputs& in, RowFlags& flags);

// The whole window's content for one frame: sidebar and selected page. A click in the sidebar switches
// the page and saves at once; the other changes are left in `flags`.
void window_body(PageInputs& in, RowFlags& flags);

// One settings row: the label painted in a 116-px cell, the controls to its right, greyed and inert
// while `enabled` is false. Controls are laid out between construction and destruction.
class Row {
 public:
  Row(Lang lang, Text label, bool enabled);
  ~Row();
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;

  // Places the cursor for the next control, `height` high, right of the previous one and centred on
  // the row's minimum height (taller controls start at the row's top).
  void place(float height);
  // Width from the next control's left edge to the window's right edge.
  float available_width() const;
  bool enabled() const { return enabled_; }

 private:
  Lang lang_;
  Text label_;
  bool enabled_;
  float left_ = 0.0f;
  float top_ = 0.0f;
  float x_ = 0.0f;
  float min_height_ = 0.0f;
  bool first_ = true;
};


// ---- Where the window opens ------------------------------------------------------------------------

// The main window as it stands (desktop pixels): inside and frame, as window::WindowPlace gives them.
struct MainPlace {
  int x = 0, y = 0, width = 0, height = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
};
// Where the settings window, `size` pixels inside and framed like the main window, asks to stand (the
// position of its inside) so that it covers none of the main window, toasts included: right of the main
// window when `area` (the monitor's work area) has room there, else left of it; with room on neither side,
// on the roomier one, kept inside `area`. Top edges aligned, also kept inside `area`.
std::pair<int, int> place_beside(const MainPlace& main, std::pair<int, int> size, const core::Rect& area);

}  // namespace qor::ui::settings_window
