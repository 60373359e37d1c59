/*
 * Draws the settings window with Dear ImGui and holds the rules its pages share: which rows take
 * input, what lists and sliders say, and where the window opens. window_body lays a sidebar beside
 * the body and picks the page from Settings after the sidebar has run, so a click there shows the
 * new page in the same frame. The sidebar saves by itself, while the pages report changes through
 * the caller's RowFlags. The gate and text functions need no ImGui context; Row and window_body
 * must run inside an ImGui frame.
 */
#include "qor-ui/settings_window/settings_window.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "qor-core/text.hpp"
#include "qor-ui/model/recording_config.hpp"
#include "qor-ui/desktop/hotkeys.hpp"
#include "qor-ui/desktop/window.hpp"
#include "qor-ui/widgets/theme.hpp"

namespace qor::ui::settings_window {

namespace {

using settings::Settings;
using theme::Color;

struct ResolutionInfo {
  Resolution r;
  std::string_view name;
};
// Source has no entry, so a lookup for it finds nothing and resolution_label builds its text
// separately.
constexpr std::array<ResolutionInfo, 8> kFixed = {{
    {Resolution::P144, "144p"},
    {Resolution::P240, "240p"},
    {Resolution::P360, "360p"},
    {Resolution::P480, "480p"},
    {Resolution::P720, "720p  HD"},
    {Resolution::P1080, "1080p  Full HD"},
    {Resolution::P1440, "1440p  2K"},
    {Resolution::P2160, "2160p  4K"},
}};

// Linear search; the pointer refers to static storage and so stays valid, and it is null for a
// value without an entry, such as Source.
const ResolutionInfo* fixed_info(Resolution r) {
  for (const auto& info : kFixed)
    if (info.r == r) return &info;
  return nullptr;
}

constexpr float kLabelSize = 13.0f;
// Label text keeps this far from the controls.
constexpr float kLabelWrapWidth = kLabelCellWidth - 8.0f;
constexpr float kSidebarLabelSize = 12.0f;
constexpr float kIconSide = 14.0f;
constexpr Color kSelectedRow{38, 42, 50, 255};
constexpr Color kHoveredRow{29, 32, 38, 255};

using PagePainter = theme::IconPainter;
// Indexed by position in kPages, not by page value: reordering the pages there without the same
// change here gives rows each other's icons.
constexpr std::array<PagePainter, 8> kPageIcons = {
    theme::paint_video_icon,  theme::paint_record_icon, theme::paint_speaker_icon, theme::paint_watermark_icon,
    theme::paint_webcam_icon, theme::paint_mouse_icon,  theme::paint_camera_icon,  theme::paint_keyboard_icon,
};

// The sidebar: one 116 × 34 row per page; a click switches the page and saves at once.
void sidebar(Settings& s) {
  const Lang lang = s.lang;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < kPages.size(); ++i) {
    const PageEntry& entry = kPages[i];
    // The buttons share one label, so the index on the ID stack is what gives each row its own
    // identity.
    ImGui::PushID(static_cast<int>(i));
    const bool clicked = ImGui::InvisibleButton("##page", ImVec2(kSidebarWidth, kSidebarRowHeight));
    ImGui::PopID();
    // Hover state and rectangle both describe the last submitted item, so they are read before
    // another item follows.
    const bool hovered = ImGui::IsItemHovered();
    const ImRect rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // Evaluated before this row's click is applied, so a clicked row gains its highlight one frame
    // after the body has already switched.
    const bool selected = s.page == entry.page;
    Color icon_color = theme::DIM;
    Color text_color = theme::DIM;
    if (selected) {
      dl->AddRectFilled(rect.Min, rect.Max, theme::to_imgui(kSelectedRow), 6.0f);
      dl->AddRectFilled(ImVec2(rect.Min.x, rect.Min.y + 6.0f), ImVec2(rect.Min.x + 3.0f, rect.Max.y - 6.0f),
                        theme::to_imgui(theme::ACCENT), 2.0f);
      icon_color = theme::ACCENT;
      text_color = theme::TEXT;
    } else if (hovered) {
      dl->AddRectFilled(rect.Min, rect.Max, theme::to_imgui(kHoveredRow), 6.0f);
      icon_color = theme::MUTED;
      text_color = theme::MUTED;
    }
    // 10 above, 14 of icon and 10 below fill the 34 of the row; the text at 34 leaves 8 after the
    // icon, which ends at 26.
    const ImVec2 icon_min(rect.Min.x + 12.0f, rect.Min.y + 10.0f);
    kPageIcons[i](dl, ImRect(icon_min, ImVec2(icon_min.x + kIconSide, icon_min.y + kIconSide)), icon_color);
    const std::string_view text = i18n::tr(lang, entry.label);
    const ImVec2 size = theme::text_size(text, kSidebarLabelSize);
    theme::draw_text(dl, ImVec2(rect.Min.x + 34.0f, rect.GetCenter().y - size.y * 0.5f), text, kSidebarLabelSize,
                     text_color);
    // Also runs when the clicked page is already shown, and the file is then rewritten.
    if (clicked) {
      s.page = entry.page;
      static_cast<void>(s.save());  // a failure is ignored
    }
  }
}

// The selected page's rows, after 4 px of space.
void body(PageInputs& in, RowFlags& flags) {
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  switch (in.settings.page) {
    case SettingsPage::Video: page_video(in, flags); break;
    case SettingsPage::Recording: page_recording(in, flags); break;
    case SettingsPage::Audio: page_audio(in, flags); break;
    case SettingsPage::Watermark: page_watermark(in, flags); break;
    case SettingsPage::Camera: page_camera(in, flags); break;
    case SettingsPage::Effects: page_effects(in, flags); break;
    case SettingsPage::Screenshot: page_screenshot(in, flags); break;
    case SettingsPage::Hotkeys: page_hotkeys(in, flags); break;
  }
}

}  // namespace

std::string_view resolution_name(Resolution r) {
  const ResolutionInfo* info = fixed_info(r);
  return info ? info->name : std::string_view{};
}

// Source clears the lowest bit of each side to make it even, so 1367x769 reads 1366x768. A fixed
// height gets its size from canvas_size, the width following the source's shape.
std::string resolution_label(Resolution r, Lang lang, std::uint32_t source_w, std::uint32_t source_h) {
  if (r == Resolution::Source)
    return fmt::format("{} ({}x{})", i18n::tr(lang, Text::FollowSource), source_w & ~1u, source_h & ~1u);
  const auto [w, h] = recording_config::canvas_size(r, source_w, source_h);
  return fmt::format("{}  ({}x{})", resolution_name(r), w, h);
}

// A source height of 0 means unknown and flags nothing. An equal height is not an upscale: 1440 on
// a 1440 source gives false.
bool above_source(Resolution r, std::uint32_t source_h) {
  return r != Resolution::Source && source_h != 0 && settings::resolution_height(r) > source_h;
}

// Hardware counts as present with an encoder for just one of its three codecs, software only with
// H.264. Auto needs either group.
bool backend_available(const encode::caps::EncoderCaps& caps, core::EncoderBackend backend) {
  const bool hardware =
      !caps.hardware_h264.empty() || !caps.hardware_hevc.empty() || !caps.hardware_av1.empty();
  const bool software = !caps.software_h264.empty();
  switch (backend) {
    case core::EncoderBackend::Auto: return hardware || software;
    case core::EncoderBackend::Hardware: return hardware;
    case core::EncoderBackend::Software: return software;
  }
  return false;
}

// A source that cannot be resolved returns the fallback before the crop is looked at, so a stored
// region does not count without its source.
core::Size page_source_size(const settings::Settings& s, const std::vector<core::MonitorInfo>& monitors,
                            const std::vector<core::WindowInfo>& windows) {
  auto resolved = recording_config::resolve_source_in(s.source, monitors, windows);
  if (!resolved) return core::Size{1920, 1080};
  // A recording of a region is sized from the region, not from its screen.
  if (auto crop = recording_config::settings_crop_in(s, monitors)) return core::Size{crop->width, crop->height};
  return resolved->second;
}

// Filled by position as flush, outline, cursor, platform; reordering the struct's fields would
// silently swap gates. Only outline ignores busy.
RecordingGates recording_gates(bool busy) { return {!busy, true, !busy, !busy}; }

// By position: system, keep_mic, mixed, device. Mixing needs both sources switched on, while the
// device list follows the microphone alone.
AudioGates audio_gates(const settings::Settings& s, bool busy) {
  return {!busy, !busy, !busy && s.capture_system && s.capture_mic, !busy && s.capture_mic};
}

// The last gate, in_shots, follows the switch but not busy, so it stays open during a recording.
WatermarkGates watermark_gates(const settings::Settings& s, bool busy) {
  return {!busy, s.watermark && !busy, s.watermark};
}

CameraGates camera_gates(const settings::Settings& s, bool busy) { return {!busy, s.camera && !busy}; }

// Takes no busy flag, so a recording does not change these gates. The shared ring rows open as
// soon as one button's ring is on.
EffectsGates effects_gates(const settings::Settings& s) {
  return {s.click_left.enabled, s.click_right.enabled, s.click_left.enabled || s.click_right.enabled, s.highlight};
}

// Integer division rounds down: 40 gives 20, while 3 gives 1 and is lifted to 2. The template
// argument is spelled out because the literal 2 is an int.
std::uint32_t click_line_limit(std::uint32_t click_size) { return std::max<std::uint32_t>(click_size / 2, 2); }

// The scale is already a percentage, so 25.0 prints as 25%. Values below 0.5 would print as 0% and
// stand for the original size instead.
std::string watermark_size_text(Lang lang, float scale) {
  if (scale < 0.5f) return std::string(i18n::tr(lang, Text::OriginalSize));
  return fmt::format("{:.0f}%", scale);
}

// A path ending in a slash has an empty last component and gives the dash, as no path does. Linux
// file names are plain bytes, so invalid UTF-8 is replaced before the text is drawn.
std::string file_name_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return "—";
  const std::string name = path->filename().string();
  if (name.empty()) return "—";
  return core::to_utf8_lossy(name);
}

// Asks the file system on each call, so a file that vanishes or returns shows up at the next one.
// The error_code form of exists does not throw; a plain "not found" leaves ec clear, and that is
// how the missing line is reached.
WatermarkFileLine watermark_file_line(Lang lang, const std::optional<std::filesystem::path>& path) {
  std::string name = file_name_text(path);
  std::error_code ec;
  // Only a file known to be gone is called missing: an unreadable folder says nothing either way.
  if (!path || path->empty() || std::filesystem::exists(*path, ec) || ec) return {std::move(name), false};
  return {fmt::format("{} — {}", name, i18n::tr(lang, Text::ImageFileMissing)), true};
}

// A lone '%' would start a conversion when the text is used as a printf format; doubled, it prints
// as one.
std::string escape_format(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Tries zero decimals, then one, and keeps two if neither fits. 2.5 fails as 2.5 but fits as 25,
// giving one; 2.37 fails as 2.37 and 23.7, giving two.
std::string auto_format(float value, std::string_view suffix) {
  int decimals = 2;
  for (int d = 0; d < 2; ++d) {
    const double scaled = static_cast<double>(value) * std::pow(10.0, d);
    // The tolerance absorbs float error: 0.1f times ten is not exactly 1.
    if (std::abs(scaled - std::round(scaled)) < 1e-3) {
      decimals = d;
      break;
    }
  }
  // fmt fills only the braces and leaves '%' alone, so one decimal with "px" becomes "%.1fpx".
  return fmt::format("%.{}f{}", decimals, escape_format(suffix));
}

// Matches by id, because two devices can share a name. An empty id counts as no choice, and an id
// that is no longer listed shows the default text without changing the setting.
std::string mic_closed_text(Lang lang, const std::optional<std::string>& stored,
                            const std::vector<audio::device::AudioDevice>& devices) {
  if (stored && !stored->empty())
    for (const auto& d : devices)
      if (d.id == *stored) return d.name;
  return std::string(i18n::tr(lang, Text::SystemDefault));
}

// Unlike the microphone list, an unknown id falls back to the first camera listed; the no-camera
// text needs an empty list.
std::string camera_closed_text(Lang lang, const std::optional<std::string>& stored,
                               const std::vector<core::CameraInfo>& cameras) {
  if (stored)
    for (const auto& c : cameras)
      if (c.id == *stored) return c.name;
  if (!cameras.empty()) return cameras.front().name;
  return std::string(i18n::tr(lang, Text::NoCamera));
}

KeyButton key_button(Lang lang, hotkeys::HotkeyAction action, std::optional<hotkeys::HotkeyAction> capture_target,
                     const std::optional<settings::Hotkey>& binding, bool refused) {
  KeyButton out;
  if (refused) out.hover = Text::HotkeyTakenElsewhere;
  // An empty optional compares unequal to a plain value, so this branch is skipped when nothing is
  // being captured. A capture hides the binding, but the hover text of a refused key stays.
  if (action == capture_target) {
    out.text = i18n::tr(lang, Text::PressAKey);
    out.look = KeyLook::Capturing;
  } else if (!binding) {
    out.text = i18n::tr(lang, Text::NotSet);
    out.look = refused ? KeyLook::Refused : KeyLook::NotSet;
    // Without this test the hint would overwrite the refusal text set above.
    if (!refused) out.hover = Text::ClickToSet;
  } else {
    out.text = hotkeys::format_hotkey(*binding);
    out.look = refused ? KeyLook::Refused : KeyLook::Bound;
  }
  return out;
}

// Desktop ownership is tested first because it also holds on Wayland, where the focus note would
// then be wrong.
std::optional<Text> hotkeys_note(bool wayland, bool desktop_owned) {
  if (desktop_owned) return Text::HotkeysOwnedByDesktop;
  // The keys are grabbed on the X server, which on Wayland sees key presses only in its own windows.
  if (wayland) return Text::HotkeysFocusOnly;
  return std::nullopt;
}

// The translated prefix brings its own colon and spacing, so the trigger is appended directly.
std::string desktop_trigger_line(Lang lang, std::string_view trigger) {
  std::string line(i18n::tr(lang, Text::DesktopShortcut));
  line += trigger.empty() ? i18n::tr(lang, Text::NotSet) : trigger;
  return line;
}

// ---- Row ---------------------------------------------------------------------------------------------------

Row::Row(Lang lang, Text label, bool enabled) : lang_(lang), label_(label), enabled_(enabled) {
  // The cursor at construction fixes the row's top left corner; the controls start one label cell
  // to the right of it.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  left_ = p.x;
  top_ = p.y;
  x_ = left_ + kLabelCellWidth;
  // A label longer than its cell wraps onto more lines and the row grows to hold them.
  const float label_h = theme::text_size(i18n::tr(lang, label), kLabelSize, nullptr, kLabelWrapWidth).y;
  // The 6 added to a wrapped label leaves 3 above and below it.
  min_height_ = std::max({26.0f, ImGui::GetFrameHeight(), label_h + 6.0f});
  // The ID scope, group and disabled block stay open until the destructor, so a Row must end
  // before the next one begins. The label's value as ID keeps equally named controls of different
  // rows apart.
  ImGui::PushID(static_cast<int>(label));
  ImGui::BeginGroup();
  // Holds the row at its minimum height whatever its controls are.
  ImGui::SetCursorScreenPos(ImVec2(x_, top_));
  ImGui::Dummy(ImVec2(0.0f, min_height_));
  ImGui::BeginDisabled(!enabled);
}

// Closes what the constructor opened, in reverse order, then paints the label, since the final
// height is known only after the controls are laid out.
Row::~Row() {
  ImGui::EndDisabled();
  ImGui::EndGroup();
  ImGui::PopID();
  // EndGroup makes the whole group the last item, so this reads the bottom of the tallest control;
  // another item in between would spoil it.
  const float height = std::max(min_height_, ImGui::GetItemRectMax().y - top_);
  const std::string_view text = i18n::tr(lang_, label_);
  const ImVec2 size = theme::text_size(text, kLabelSize, nullptr, kLabelWrapWidth);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The label cell is 116 points wide and as tall as the row; its text wraps inside it.
  dl->PushClipRect(ImVec2(left_, top_), ImVec2(left_ + kLabelCellWidth, top_ + height), true);
  // Drawn after the row's disabled area has ended: a switched-off row's label is dimmed as its controls are.
  const theme::Color color = enabled_ ? theme::MUTED : palette::scaled(theme::MUTED, ImGui::GetStyle().DisabledAlpha);
  theme::draw_text(dl, ImVec2(left_, top_ + std::round(height * 0.5f - size.y * 0.5f)), text, kLabelSize, color,
                   nullptr, kLabelWrapWidth);
  dl->PopClipRect();
}

// Call it right before submitting each control: after the first, x comes from the right edge of
// the last item. A 14 high control in a 26 high row starts 6 below the top.
void Row::place(float height) {
  if (!first_) x_ = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
  first_ = false;
  const float y = height >= min_height_ ? top_ : top_ + std::floor((min_height_ - height) * 0.5f);
  ImGui::SetCursorScreenPos(ImVec2(x_, y));
}

// Repeats place()'s step to the right without moving the cursor, so ask before placing the
// control. The content region's edge is relative to the window, hence the added window position.
float Row::available_width() const {
  const float next_x = first_ ? x_ : ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  return std::max(0.0f, right - next_x);
}

// ---- The window ----------------------------------------------------------------------------------------------

void window_body(PageInputs& in, RowFlags& flags) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(io.DisplaySize);
  constexpr ImGuiWindowFlags kPanel = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                      ImGuiWindowFlags_NoSavedSettings;
  // Begin and BeginChild need their End calls whatever they return, so the results are not used
  // here.
  ImGui::Begin("##settings", nullptr, kPanel);
  {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float sidebar_height = kPages.size() * kSidebarRowHeight + (kPages.size() - 1) * style.ItemSpacing.y;
    // In a panel shorter than the rows the sidebar keeps its full height and the panel scrolls,
    // because the sidebar child has scrolling switched off.
    const float height = std::max(ImGui::GetContentRegionAvail().y, sidebar_height);
    constexpr ImGuiWindowFlags kFixed = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::BeginChild("##sidebar", ImVec2(kSidebarWidth, height), false, kFixed);
    sidebar(in.settings);
    ImGui::EndChild();

    ImGui::SameLine(0.0f, 4.0f);
    const ImVec2 line = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled(line, ImVec2(line.x + 1.0f, line.y + height),
                                              theme::to_imgui(theme::BORDER));
    // Shapes added to a draw list take up no layout space; this reserves the line's width so that
    // the body starts beyond it.
    ImGui::Dummy(ImVec2(1.0f, height));
    ImGui::SameLine(0.0f, 10.0f);

    ImGui::BeginChild("##body", ImVec2(0.0f, height), false, 0);
    ImGui::PushFont(theme::font_for(12.0f));
    body(in, flags);
    ImGui::PopFont();
    ImGui::EndChild();
  }
  ImGui::End();
}

// Compares outer sizes, frame included, and returns to the inside position at the end. With the
// main window at x 100, 440 wide and 1 px side frames, its outer right is 541; on a 1920 wide area
// a window 562 wide overall fits, starts at 549, and its inside is at 550.
std::pair<int, int> place_beside(const MainPlace& main, std::pair<int, int> size, const core::Rect& area) {
  constexpr int kGap = 8;
  const int outer_w = size.first + main.left + main.right;
  const int outer_h = size.second + main.top + main.bottom;
  const int area_left = area.x;
  const int area_right = area.x + static_cast<int>(area.width);
  const int area_bottom = area.y + static_cast<int>(area.height);
  const int main_left = main.x - main.left;                 // outer edges of the main window
  const int main_right = main.x + main.width + main.right;
  const int room_right = area_right - (main_right + kGap);
  const int room_left = (main_left - kGap) - area_left;
  int outer_x = 0;
  if (room_right >= outer_w) {
    outer_x = main_right + kGap;
  } else if (room_left >= outer_w) {
    outer_x = main_left - kGap - outer_w;
  } else {
    // Equal room on both sides goes to the right.
    outer_x = room_right >= room_left ? area_right - outer_w : area_left;
  }
  // The left limit is applied last, so a window wider than the area keeps its left edge visible.
  // The next line does the same for the top.
  outer_x = std::max(area_left, std::min(outer_x, area_right - outer_w));
  const int outer_y = std::max(area.y, std::min(main.y - main.top, area_bottom - outer_h));
  return {outer_x + main.left, outer_y + main.top};
}

}  // namespace qor::ui::settings_window
