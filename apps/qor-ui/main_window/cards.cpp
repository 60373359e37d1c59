/*
 * Draws the main window's cards anew on each call and hands back what the user clicked or picked,
 * leaving the caller to act on it. The capture area card goes further and also writes the switch
 * and the region through its view. The first part holds functions that do not draw: they turn
 * settings, devices and recorder status into captions, audio rows, colours and meter or volume
 * figures, which the audio card builds on. The cards lay their items out through a shared row
 * helper, while the header and the big buttons compute positions by hand. In the source card one
 * predicate decides both whether the portal line is drawn and how much height is reported for it,
 * so the two must stay in step.
 */
#include "qor-ui/main_window/cards.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "qor-core/text.hpp"
#include "qor-ui/desktop/fonts.hpp"
#include "qor-ui/desktop/window.hpp"
#include "qor-ui/main_window/card_draw.hpp"
#include "qor-ui/main_window/panel.hpp"
#include "qor-ui/model/recording_config.hpp"
#include "qor-ui/region/region.hpp"

namespace qor::ui::cards {

using i18n::tr;
using record::MicState;

// Names the chosen source as it stands now, by checking it against the current lists. A screen is
// looked up by device name, and one that is gone keeps its name with the no-source text in
// brackets, so the user still sees what was chosen.
std::string source_text(i18n::Lang lang, const settings::SourceChoice& source,
                        const std::vector<core::MonitorInfo>& monitors, const std::vector<core::WindowInfo>& windows) {
  using SC = settings::SourceChoice;
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SC::PrimaryScreen>) {
          for (const auto& m : monitors) {
            if (m.primary) return monitor_label(m);
          }
          // No monitor is marked primary, for instance when the list is empty, so there is no name
          // to show.
          return std::string(tr(lang, Text::NoCaptureSource));
        } else if constexpr (std::is_same_v<T, SC::Screen>) {
          for (const auto& m : monitors) {
            if (m.device_name == v.device_name) return monitor_label(m);
          }
          return fmt::format("{} ({})", v.device_name, tr(lang, Text::NoCaptureSource));
        } else if constexpr (std::is_same_v<T, SC::Window>) {
          // Gone when a recording could not find it: Start would say there is no source.
          if (recording_config::resolve_source_in(source, monitors, windows)) return v.title;
          return fmt::format("{} ({})", v.title, tr(lang, Text::NoCaptureSource));
        } else {
          // This branch takes every alternative not named above; a new kind of source needs its
          // own branch or it would read as the test pattern.
          return std::string(tr(lang, Text::TestPattern));
        }
      },
      source.value);
}

// Only the kind of source matters here: PrimaryScreen and Screen both read as a shared screen, and
// a window's title is not used.
std::string portal_source_text(i18n::Lang lang, const settings::SourceChoice& source) {
  using SC = settings::SourceChoice;
  if (std::holds_alternative<SC::TestPattern>(source.value)) return std::string(tr(lang, Text::TestPattern));
  return std::string(tr(lang, std::holds_alternative<SC::Window>(source.value) ? Text::SharedWindow : Text::SharedScreen));
}

std::string region_caption(i18n::Lang lang, const std::optional<settings::RegionRect>& region) {
  if (!region) return std::string(tr(lang, Text::WholeScreen));
  // Position first, then size: a 640 by 480 area at x 100, y 50 reads "(100, 50, 640, 480)".
  return fmt::format("({}, {}, {}, {})", region->x, region->y, region->width, region->height);
}

AudioRow system_row(const AudioFacts& f) {
  AudioRow row;
  row.label = Text::SystemAudio;
  row.gain = f.settings.system_gain;
  row.level = f.system_level;
  row.muted = f.settings.system_muted;
  // During a recording the recorder's status decides, and a missing status counts as unavailable.
  // Otherwise the device search decides, and a search still running counts as available, so no
  // warning shows before its result is known.
  row.available = f.busy ? (f.status && f.status->system_active) : (f.looking || f.system_devices);
  row.looking = !f.busy && f.looking;
  row.enabled = f.settings.capture_system;
  row.is_mic = false;
  return row;
}

// Like system_row, but a recording can run without a microphone track. The row is then disabled
// and carries a note, since its switch and volume would have nothing to act on.
AudioRow mic_row(const AudioFacts& f) {
  const bool no_track = f.busy && f.status && f.status->mic_state == MicState::Off;
  AudioRow row;
  row.label = Text::Microphone;
  row.gain = f.settings.mic_gain;
  row.level = f.mic_level;
  row.muted = f.settings.mic_muted;
  if (f.busy) {
    // Unlike the system sound, a status that has not arrived yet counts as available. Muted counts
    // too, because a muted microphone is still there.
    row.available = !f.status || f.status->mic_state == MicState::On || f.status->mic_state == MicState::Muted;
  } else {
    row.available = f.looking || f.mic_devices;
    row.looking = f.looking;
  }
  row.enabled = f.settings.capture_mic && !no_track;
  if (no_track) row.note = Text::NoMicTrackNote;
  row.is_mic = true;
  return row;
}

theme::Color name_color(const AudioRow& row) {
  if (!row.enabled) return theme::DIM;
  return row.dimmed() ? theme::MUTED : theme::TEXT;
}

// Checks `enabled` before `available`, the other way round from row_status: a row that is not
// captured and has no device gets a dim glyph beside an amber state text.
theme::Color glyph_color(const AudioRow& row) {
  if (!row.enabled) return theme::DIM;
  if (!row.available) return theme::AMBER;
  return row.dimmed() ? theme::MUTED : theme::GREEN;
}

// The first match wins, so the order is the priority: a missing device hides every other state,
// and a row that is not captured reads Off even when it is also muted.
StatusText row_status(const AudioRow& row) {
  if (!row.available) return {Text::DeviceUnavailable, theme::AMBER};
  if (!row.enabled) return {Text::Off, theme::DIM};
  if (row.muted) return {Text::Muted, theme::DIM};
  // Not "on" before the devices are known to be there.
  if (row.looking) return {Text::Looking, theme::DIM};
  return {Text::On, theme::DIM};
}

int lit_cells(float level) {
  // std::clamp lets NaN through, and converting NaN to an int is undefined, so it is caught first
  // and lights nothing.
  if (std::isnan(level)) return 0;
  // Rounds to the nearest cell. Levels outside 0 to 1 are clamped, so 1.7 lights the whole meter
  // and no more.
  return static_cast<int>(std::round(std::clamp(level, 0.0f, 1.0f) * kMeterCells));
}

// Cells 0 to 17 are green, 18 to 21 amber and the rest red, by position and not by level. With 19
// lit, cell 18 is full amber, while cell 19 and those after it take the unlit shade of their own
// colour. A dimmed row ignores the level altogether.
theme::Color cell_color(int index, int lit, bool dimmed) {
  if (dimmed) return theme::SURFACE_HOVER;
  const theme::Color base = index < 18 ? theme::GREEN : index < 22 ? theme::AMBER : theme::RED;
  return index < lit ? base : theme::at(base, 12);
}

// n cells have n - 1 gaps of 1.5 between them; what is left of the width is shared equally.
// level_meter steps by this width plus the same 1.5.
float cell_width(float meter_width) { return (meter_width - 1.5f * (kMeterCells - 1)) / kMeterCells; }

// A bar 16 high gives 5.12; heights below 12.5 stay at 4 and those above about 21.9 at 7.
float knob_radius(float height) { return std::clamp(0.32f * height, 4.0f, 7.0f); }

// Turns a mouse position into a gain from 0 to 2. With x0 = 100 and len = 200, x = 150 is a
// quarter of the way and gives 0.5; positions outside the track give 0 or 2. Returns nothing when
// the gain would stay the same, so holding the mouse still reports no change. `len` must not be 0.
std::optional<float> gain_at(float x, float x0, float len, float gain) {
  const float g = std::clamp((x - x0) / len, 0.0f, 1.0f) * 2.0f;
  if (std::abs(g - gain) > FLT_EPSILON) return g;
  return std::nullopt;
}

std::string percent_text(float gain) { return fmt::format("{:.0f}%", gain * 100.0f); }

// ---- Drawing helpers ----------------------------------------------------------------------------------

namespace draw {

void text_item(theme::Row& row, std::string_view text, float size, theme::Color c) {
  const ImVec2 line = theme::text_size(text, size);
  // The row moves on by the height of a single line, even for text that will wrap; the wrapped
  // block is then shifted to suit. The room is measured after this, from the text's own place.
  row.next(line.y);
  const float room = row.remaining();
  // With no room at all there is no width to wrap at, so the text stays on one line.
  if (line.x <= room || room <= 0.0f) {
    theme::label(text, size, c);
    return;
  }
  const float wrapped_h = theme::text_size(text, size, nullptr, room).y;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Moves up by half the extra height to keep the block centred on the row: a line of 14 that
  // wraps to 28 starts 7 higher.
  ImGui::SetCursorScreenPos({at.x, std::round(at.y - (wrapped_h - line.y) / 2.0f)});
  theme::label(text, size, c, nullptr, room);
}

}  // namespace draw

namespace {

using draw::frac;
using draw::im;
using draw::take;
using draw::text_item;
using theme::Color;

// The 16 × 16 glyph box that starts each card; `paint` draws into it with the card stroke.
template <typename Paint>
void card_glyph(theme::Row& row, Paint paint) {
  row.next(16.0f);
  const ImRect box = take(16.0f, 16.0f);
  paint(ImGui::GetWindowDrawList(), box, theme::stroke_width(16.0f), im(theme::MUTED));
}

// The corners are rounded by 8 % of the box width in whole pixels, so a box 16 wide gets a radius
// of 1.
void outline(ImDrawList* dl, const ImRect& box, float x0, float y0, float x1, float y1, float w, ImU32 col) {
  dl->AddRect(frac(box, x0, y0), frac(box, x1, y1), col, std::round(0.08f * box.GetWidth()), ImDrawFlags_None, w);
}

// A toolkit-styled button whose caption is drawn at `size` points; true when clicked.
bool text_button(const char* id, std::string_view caption, float size, Color color, float height) {
  // An invisible button handles the clicks and the frame and caption are painted over it, which
  // lets the caption have its own size while colours, padding and rounding come from the ImGui
  // style. The width follows the caption.
  const ImVec2 text = theme::text_size(caption, size);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 dim(text.x + 2.0f * pad.x, height);
  const bool clicked = ImGui::InvisibleButton(id, dim);
  // The flag comes from a BeginDisabled block around the call; there is no parameter for it. It
  // dims the caption in place of `color`.
  const bool disabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
  // A held button is normally hovered as well, so active has to be tested first or the pressed
  // colour would not show.
  const ImGuiCol col = ImGui::IsItemActive()    ? ImGuiCol_ButtonActive
                       : ImGui::IsItemHovered() ? ImGuiCol_ButtonHovered
                                                : ImGuiCol_Button;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, pos + dim, ImGui::GetColorU32(col), ImGui::GetStyle().FrameRounding);
  theme::draw_text(dl, pos + ImVec2(pad.x, (height - text.y) / 2.0f), caption, size, disabled ? theme::DIM : color);
  return clicked;
}

i18n::Lang other_lang(i18n::Lang lang) { return lang == i18n::Lang::ZhHant ? i18n::Lang::En : i18n::Lang::ZhHant; }

}  // namespace

// ---- Header and mode -----------------------------------------------------------------------------------

HeaderClicks header_card(i18n::Lang lang) {
  // Everything is placed by absolute position inside a strip as wide as the content area and as
  // high as the taller of the text column and the 28 high buttons. Clicks are only reported; the
  // language is not changed here.
  HeaderClicks clicks;
  const std::string_view tagline = tr(lang, Text::Tagline);
  const ImVec2 title_size = theme::text_size("Quorin", 20.0f);
  const ImVec2 tag_size = theme::text_size(tagline, 11.0f);
  const float column_h = title_size.y + 2.0f + tag_size.y;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = std::max(column_h, 28.0f);
  ImDrawList* dl = ImGui::GetWindowDrawList();

  // Centres the title and tagline as one block; when the column is the taller part, the offset is
  // 0.
  const float top = origin.y + (height - column_h) / 2.0f;
  theme::draw_text(dl, {origin.x, top}, "Quorin", 20.0f, theme::TEXT);
  theme::draw_text(dl, {origin.x, top + title_size.y + 2.0f}, tagline, 11.0f, theme::DIM);

  // Language button at the right edge. Its hover texts speak the language it has just switched to.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 lang_min(origin.x + width - 54.0f, origin.y + (height - 28.0f) / 2.0f);
  ImGui::SetCursorScreenPos(lang_min);
  clicks.language = ImGui::InvisibleButton("##language", ImVec2(54.0f, 28.0f));
  // `lang` keeps its old value for the rest of this call, so on the frame of the click the mark is
  // still drawn for the old language while both hover texts already use the new one.
  const i18n::Lang hover_lang = clicks.language ? other_lang(lang) : lang;
  {
    const bool hovered = ImGui::IsItemHovered();
    const ImRect b(lang_min, lang_min + ImVec2(54.0f, 28.0f));
    dl->AddRectFilled(b.Min, b.Max, im(theme::SURFACE), 6.0f);
    dl->AddRect(b.Min, b.Max, im(theme::BORDER), 6.0f, ImDrawFlags_None, 1.0f);
    const Color c = hovered ? theme::ACCENT : theme::MUTED;
    theme::paint_globe_icon(dl, ImRect(b.Min + ImVec2(7.0f, 7.0f), b.Min + ImVec2(21.0f, 21.0f)), c);
    const std::string_view mark = lang == i18n::Lang::ZhHant ? "中" : "EN";
    const ImVec2 ms = theme::text_size(mark, 12.0f);
    theme::draw_text(dl, {b.Max.x - 8.0f - ms.x, b.GetCenter().y - ms.y / 2.0f}, mark, 12.0f, c);
    theme::hover_text(tr(hover_lang, Text::Language));
  }

  // Settings button to its left.
  const ImVec2 gear_min(lang_min.x - spacing - 28.0f, lang_min.y);
  ImGui::SetCursorScreenPos(gear_min);
  clicks.settings = ImGui::InvisibleButton("##settings", ImVec2(28.0f, 28.0f));
  {
    const bool hovered = ImGui::IsItemHovered();
    const ImRect b(gear_min, gear_min + ImVec2(28.0f, 28.0f));
    if (hovered) {
      dl->AddRectFilled(b.Min, b.Max, im(theme::SURFACE_HOVER), 6.0f);
      theme::hand_cursor();
    }
    ImRect gear = b;
    // A negative amount shrinks the box on all sides: 28 - 2 × 6.16 leaves an icon 15.68 wide.
    gear.Expand(-6.16f);
    theme::paint_gear_icon(dl, gear, hovered ? theme::ACCENT : theme::MUTED);
    theme::hover_text(tr(hover_lang, Text::Settings));
  }

  // The buttons left the cursor somewhere inside the header. One Dummy from the origin tells the
  // layout the header's full size, so the next card starts below it.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(width, height));
  return clicks;
}

// Returns a mode only when the user clicks the one not in use; a click on the current mode gives
// nothing. Both buttons are disabled while `busy`, so the mode cannot change then.
std::optional<settings::RecordMode> mode_card(i18n::Lang lang, settings::RecordMode mode, bool busy,
                                              std::string_view audio_only_hover) {
  std::optional<settings::RecordMode> picked;
  const bool video = mode == settings::RecordMode::Video;
  theme::Row row;
  row.next(24.0f);
  if (theme::option_button(theme::paint_video_icon, tr(lang, Text::ModeVideo), video, !busy).clicked && !video) {
    picked = settings::RecordMode::Video;
  }
  row.next(24.0f);
  const auto audio = theme::option_button(theme::paint_speaker_icon, tr(lang, Text::ModeAudioOnly), !video, !busy);
  theme::hover_text(audio_only_hover);
  if (audio.clicked && video) picked = settings::RecordMode::Audio;
  return picked;
}

// ---- Capture source and area ------------------------------------------------------------------------------

namespace {

// A window gets a frame with a title bar and a dot, the test pattern a square with a diagonal. Any
// other source, so both kinds of screen, gets a monitor on a stand.
void paint_source_glyph(ImDrawList* dl, const ImRect& box, float w, ImU32 col, const settings::SourceChoice& source) {
  using SC = settings::SourceChoice;
  if (std::holds_alternative<SC::Window>(source.value)) {
    outline(dl, box, 0.12f, 0.16f, 0.88f, 0.84f, w, col);
    dl->AddLine(frac(box, 0.12f, 0.34f), frac(box, 0.88f, 0.34f), col, w);
    // The dot grows with the stroke up to a stroke of 3, where 0.55 × 3 gives the cap of 1.65.
    dl->AddCircleFilled(frac(box, 0.22f, 0.25f), w > 3.0f ? 1.65f : 0.55f * w, col);
  } else if (std::holds_alternative<SC::TestPattern>(source.value)) {
    outline(dl, box, 0.12f, 0.12f, 0.88f, 0.88f, w, col);
    dl->AddLine(frac(box, 0.12f, 0.12f), frac(box, 0.88f, 0.88f), col, w);
  } else {
    outline(dl, box, 0.08f, 0.18f, 0.92f, 0.68f, w, col);
    dl->AddLine(frac(box, 0.5f, 0.68f), frac(box, 0.5f, 0.82f), col, w);
    dl->AddLine(frac(box, 0.30f, 0.86f), frac(box, 0.70f, 0.86f), col, w);
  }
}

// The combo's open list: screens, windows, the test pattern. `current` follows a pick at once, so the
// entries after it in this frame show the new choice.
void test_pattern_entry(i18n::Lang lang, settings::SourceChoice& current, SourceCardChoice& choice) {
  using SC = settings::SourceChoice;
  // Read from `current`, not from the view, so a pick made higher up in the list in this frame
  // already clears the mark here. Clicking the pattern when it is already chosen reports nothing.
  const bool pattern = std::holds_alternative<SC::TestPattern>(current.value);
  if (ImGui::Selectable(std::string(tr(lang, Text::TestPattern)).c_str(), pattern) && !pattern) {
    current = SC{SC::TestPattern{}};
    choice.picked = current;
  }
  theme::hover_text(tr(lang, Text::TestPatternHelp));
}

// The desktop's dialog picks which screen or window: only the kind is chosen here. Picking one opens the
// dialog, also when it is the kind already chosen.
void portal_entries(const SourceCardView& view, settings::SourceChoice& current, SourceCardChoice& choice) {
  using SC = settings::SourceChoice;
  const auto lang = view.lang;
  ImGui::PushFont(ImGui::GetDefaultFont());
  // Both marks are read before the entries run, so a pick changes how these two look only from the
  // next frame on.
  const bool window = std::holds_alternative<SC::Window>(current.value);
  const bool pattern = std::holds_alternative<SC::TestPattern>(current.value);
  if (ImGui::Selectable(std::string(tr(lang, Text::SharedScreen)).c_str(), !window && !pattern)) {
    // PrimaryScreen stands for any shared screen here; which one it is does not come from this
    // value.
    current = SC{SC::PrimaryScreen{}};
    choice.picked = current;
  }
  if (ImGui::Selectable(std::string(tr(lang, Text::SharedWindow)).c_str(), window)) {
    // Title and class stay empty because only the kind of source is being chosen.
    current = SC{SC::Window{}};
    choice.picked = current;
  }
  ImGui::Separator();
  test_pattern_entry(lang, current, choice);
  ImGui::PopFont();
}

void source_entries(const SourceCardView& view, settings::SourceChoice& current, SourceCardChoice& choice) {
  using SC = settings::SourceChoice;
  const auto lang = view.lang;
  ImGui::PushFont(ImGui::GetDefaultFont());
  theme::label(tr(lang, Text::Screen), 10.0f, theme::DIM);
  // The mark compares whole values, so a window matches by title and class together. Clicking the
  // entry already chosen still reports a pick, unlike the test pattern entry.
  auto entry = [&](const std::string& label, const SC& value) {
    // Window titles can hold characters from any script, so the label goes to the font code before
    // it is drawn.
    fonts::add_glyph_text(label);
    if (ImGui::Selectable(label.c_str(), current == value)) {
      current = value;
      choice.picked = value;
    }
  };
  // ImGui builds an id from the label, and two windows may share a title. The index keeps such
  // entries apart, and the two named scopes keep monitor 0 from clashing with window 0.
  ImGui::PushID("monitors");
  entry(fmt::format("{} \u00b7 {}", tr(lang, Text::Screen), tr(lang, Text::SystemDefault)), SC{SC::PrimaryScreen{}});
  for (std::size_t i = 0; i < view.monitors.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    entry(monitor_label(view.monitors[i]), SC{SC::Screen{view.monitors[i].device_name}});
    ImGui::PopID();
  }
  ImGui::PopID();
  ImGui::Separator();
  theme::label(tr(lang, Text::Window), 10.0f, theme::DIM);
  ImGui::PushID("windows");
  // Windows past kMaxWindowEntries are not listed, but one that was chosen earlier still shows in
  // the closed combo, since source_text looks through the full list.
  for (std::size_t i = 0; i < std::min(view.windows.size(), kMaxWindowEntries); ++i) {
    ImGui::PushID(static_cast<int>(i));
    entry(window_label(view.windows[i]), SC{SC::Window{view.windows[i].title, view.windows[i].class_name}});
    ImGui::PopID();
  }
  ImGui::PopID();
  ImGui::Separator();
  test_pattern_entry(lang, current, choice);
  ImGui::PopFont();
}

// What the desktop granted, under the source row, from where the card's label begins.
constexpr float kPortalLineIndent = 24.0f;
std::string portal_line_text(i18n::Lang lang, const PortalCardView& portal) {
  return portal.waiting           ? std::string(tr(lang, Text::WaitingForDesktop))
         : !portal.granted.empty() ? portal.granted
                                   : std::string(tr(lang, Text::NotChosenYet));
}

// The wait for the desktop's dialog is the card's state and is always told; what it granted is not.
bool shows_portal_line(const SourceCardView& view) {
  // True only when there is a portal, which lets the callers dereference it afterwards. The test
  // pattern needs no grant, so it hides the line even during a wait. `yield` gives up the line in
  // the other states, but not while waiting.
  return view.portal && !std::holds_alternative<settings::SourceChoice::TestPattern>(view.source.value) &&
         (view.portal->waiting || !view.portal->yield);
}

void portal_line(i18n::Lang lang, const PortalCardView& portal) {
  const std::string text = portal_line_text(lang, portal);
  fonts::add_glyph_text(text);
  ImGui::Indent(kPortalLineIndent);
  ImGui::PushFont(theme::font_for(11.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, im(portal.waiting ? theme::AMBER : theme::MUTED));
  // The text goes in as an argument, not as the format, so a percent sign in it is shown as it is.
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::Unindent(kPortalLineIndent);
}

// The source row: label, combo box and the refresh (or choose-again) button.
void source_row(const SourceCardView& view, SourceCardChoice& choice) {
  // Draws the whole row and writes the result into `choice`: `picked` is set only when an entry is
  // clicked, `refresh` on every call. All controls sit in one disabled block, so neither can
  // happen while the view is busy.
  const auto lang = view.lang;
  theme::Row row;
  card_glyph(row, [&](ImDrawList* dl, const ImRect& box, float w, ImU32 col) {
    paint_source_glyph(dl, box, w, col, view.source);
  });
  text_item(row, tr(lang, Text::CaptureSource), 10.0f, theme::DIM);

  ImGui::BeginDisabled(view.busy);
  // The combo shows its text at 12 points; its popup is a window of its own at the normal size.
  ImGui::PushFont(theme::font_for(12.0f));
  row.next(ImGui::GetFrameHeight());
  // Leaves 36 for the refresh button, which is 24 wide, and the space before it. In a narrow
  // window the combo keeps at least 40.
  ImGui::SetNextItemWidth(std::max(row.remaining() - 36.0f, 40.0f));
  // With a portal the monitor and window lists play no part in the caption. Without one, they are
  // not consulted while the search runs, or a source not found yet would be shown as missing.
  const std::string selected = view.portal    ? portal_source_text(lang, view.source)
                               : view.looking ? std::string(tr(lang, Text::Looking))
                                              : source_text(lang, view.source, view.monitors, view.windows);
  fonts::add_glyph_text(selected);
  if (ImGui::BeginCombo("##source", selected.c_str())) {
    // A working copy: the entries change it to move the mark, while the view's own source stays as
    // it is and the pick travels back in `choice`.
    settings::SourceChoice current = view.source;
    if (view.portal) portal_entries(view, current, choice);
    else source_entries(view, current, choice);
    ImGui::EndCombo();
  }
  ImGui::PopFont();

  // Refresh button.
  row.next(24.0f);
  // Taken before the button, which moves the cursor on; the background and icon are painted from
  // this corner.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  choice.refresh = ImGui::InvisibleButton("##refresh", ImVec2(24.0f, 24.0f));
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (hovered) {
    dl->AddRectFilled(at, at + ImVec2(24.0f, 24.0f), im(theme::SURFACE_HOVER), 6.0f);
    theme::hand_cursor();
  }
  theme::paint_refresh_icon(dl, ImRect(at + ImVec2(5.28f, 5.28f), at + ImVec2(18.72f, 18.72f)),
                            hovered ? theme::ACCENT : theme::MUTED);
  theme::hover_text(tr(lang, view.portal ? Text::ChooseAgain : Text::Refresh));
  ImGui::EndDisabled();
}

}  // namespace

SourceCardChoice capture_source_card(const SourceCardView& view) {
  SourceCardChoice choice;
  const auto lang = view.lang;
  source_row(view, choice);
  if (shows_portal_line(view)) portal_line(lang, *view.portal);
  return choice;
}

// Gives the height the line would take if it did not yield, so a caller can weigh the space before
// setting `yield`. It clears the flag on a copy and asks the same predicate that
// capture_source_card uses. The result is 0 without a portal or with the test pattern.
float portal_line_height(const SourceCardView& view) {
  SourceCardView shown = view;
  PortalCardView portal = view.portal ? *view.portal : PortalCardView{};
  portal.yield = false;
  // `shown` points at the local copy, so `portal` has to live until the last use of `shown`.
  shown.portal = view.portal ? &portal : nullptr;
  if (!shows_portal_line(shown)) return 0.0f;
  // As the line wraps: at the column's width less its indent, in its own face.
  const float wrap = ImGui::GetContentRegionAvail().x - kPortalLineIndent;
  ImGui::PushFont(theme::font_for(11.0f));
  const float height = ImGui::CalcTextSize(portal_line_text(view.lang, portal).c_str(), nullptr, false, wrap).y;
  ImGui::PopFont();
  return height + ImGui::GetStyle().ItemSpacing.y;
}

// Ends in one of three ways: a note when there is no monitor to cut an area from, the switch with
// the whole-screen text, or the switch with a button that shows the area. `switched` and `select`
// tell the caller what was clicked.
AreaCardClicks capture_area_card(const AreaCardView& view) {
  AreaCardClicks clicks;
  const auto lang = view.lang;
  theme::Row row;
  card_glyph(row, [](ImDrawList* dl, const ImRect& box, float w, ImU32 col) {
    const ImVec2 a[3] = {frac(box, 0.26f, 0.08f), frac(box, 0.26f, 0.74f), frac(box, 0.92f, 0.74f)};
    const ImVec2 b[3] = {frac(box, 0.08f, 0.26f), frac(box, 0.74f, 0.26f), frac(box, 0.74f, 0.92f)};
    dl->AddPolyline(a, 3, col, ImDrawFlags_None, w);
    dl->AddPolyline(b, 3, col, ImDrawFlags_None, w);
  });
  text_item(row, tr(lang, Text::CaptureArea), 10.0f, theme::DIM);
  if (!view.monitor) {
    text_item(row, tr(lang, view.looking ? Text::Looking : Text::RegionScreenOnly), 10.0f, theme::DIM);
    return clicks;
  }
  ImGui::BeginDisabled(view.busy);
  row.next(22.0f);
  if (theme::toggle_switch(view.use_region, !view.busy, theme::ACCENT).changed) {
    // The toggle has already changed `use_region` here. Switching on without an area starts from a
    // default one for this monitor; an area set before is kept, and switching off does not clear
    // it.
    if (view.use_region && !view.region) view.region = region::default_selection(*view.monitor);
    clicks.switched = true;
  }
  ImGui::EndDisabled();
  // Read after the toggle, so the card changes to its other form in the same frame as the click.
  if (!view.use_region) {
    text_item(row, tr(lang, Text::WholeScreen), 11.0f, theme::MUTED);
    return clicks;
  }
  ImGui::BeginDisabled(view.busy);
  row.next(ImGui::GetFrameHeight());
  clicks.select =
      text_button("##area", region_caption(lang, view.region), 11.0f, theme::TEXT, ImGui::GetFrameHeight());
  theme::hover_text(tr(lang, Text::SelectArea));
  ImGui::EndDisabled();
  return clicks;
}

// ---- Save folder -----------------------------------------------------------------------------------------

FolderCardClicks save_folder_card(i18n::Lang lang, const std::filesystem::path& output_dir, bool dialog_open) {
  FolderCardClicks clicks;
  theme::Row row;
  card_glyph(row, [](ImDrawList* dl, const ImRect& box, float, ImU32) { theme::paint_folder_icon(dl, box, theme::MUTED); });
  text_item(row, tr(lang, Text::SaveTo), 10.0f, theme::DIM);

  // Text for display only: the conversion may lose characters, so it must not be turned back into
  // a path.
  const std::string full = core::to_utf8_lossy(output_dir.native());
  row.next(22.0f);
  // Keeps 150 for the two buttons after it. The lower limit of 1 keeps the width positive in a
  // very narrow window.
  const float area_w = std::max(row.remaining() - 150.0f, 1.0f);
  // Shortened to the width the area really has (a fixed count of characters may not fit), keeping both
  // ends: where the folder lies and its own name.
  const std::string shown = theme::fit_middle(full, 12.0f, area_w);
  const ImRect area = take(area_w, 22.0f);
  {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 ts = theme::text_size(shown, 12.0f);
    // Cuts off whatever is still too wide after shortening, so it cannot run into the Browse
    // button.
    dl->PushClipRect(area.Min, area.Max, true);
    theme::draw_text(dl, {area.Min.x, area.GetCenter().y - ts.y / 2.0f}, shown, 12.0f, theme::MUTED);
    dl->PopClipRect();
  }
  theme::hover_text(full);

  row.next(ImGui::GetFrameHeight());
  // Browse is blocked while its dialog is open, so a second one cannot be asked for; opening the
  // folder stays possible.
  ImGui::BeginDisabled(dialog_open);
  clicks.browse = text_button("##browse", tr(lang, Text::Browse), 11.0f, theme::TEXT, ImGui::GetFrameHeight());
  ImGui::EndDisabled();
  row.next(24.0f);
  clicks.open = theme::icon_button("##open-folder", 24.0f).clicked;
  theme::hover_text(tr(lang, Text::OpenFolder));
  return clicks;
}

// ---- Action row ---------------------------------------------------------------------------------------

namespace {

// One big button: frame, icon and label; true when clicked.
bool big_button(const char* id, panel::ActionButton kind, float w, float h, std::string_view caption, bool enabled) {
  // The invisible button takes the click, panel::action_look chooses the colours from the button's
  // state, and the rest is painted by hand.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect bb(pos, pos + ImVec2(w, h));
  bool clicked = false;
  ImGui::BeginDisabled(!enabled);
  clicked = ImGui::InvisibleButton(id, ImVec2(w, h));
  // Without this flag a disabled button would report no hover, and action_look could not tell the
  // two cases apart.
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  const bool pressed = enabled && ImGui::IsItemActive();
  ImGui::EndDisabled();
  // After EndDisabled the flags are those of the caller again, so `live` also turns false when the
  // whole row sits in a disabled block. Reading them earlier would mix in this button's own state.
  const bool live = enabled && (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  const auto look = panel::action_look(kind, live, pressed, hovered);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(bb.Min, bb.Max, im(look.fill), 8.0f);
  dl->AddRect(bb.Min, bb.Max, im(look.border), 8.0f, ImDrawFlags_None, 1.0f);
  const float d = panel::action_icon_side(w, h);
  // The icon sits 13 % of the height above the centre, which leaves room for the caption: 13 up on
  // a button 100 high.
  const ImVec2 c(bb.GetCenter().x, bb.GetCenter().y - 0.13f * h);
  const ImRect icon(c - ImVec2(d / 2.0f, d / 2.0f), c + ImVec2(d / 2.0f, d / 2.0f));
  switch (kind) {
    case panel::ActionButton::Start:
      dl->AddCircleFilled(c, 0.33f * d, im(look.content));
      break;
    case panel::ActionButton::Stop: {
      // Stop is a square and Start a circle, both scaled from the icon side: for d = 40 the square
      // is 22.4 wide and the circle 26.4.
      const float half = 0.28f * d;
      dl->AddRectFilled(c - ImVec2(half, half), c + ImVec2(half, half), im(look.content), std::round(0.06f * d));
      break;
    }
    case panel::ActionButton::Screenshot:
      theme::paint_camera_icon(dl, icon, look.content);
      break;
  }
  const ImVec2 ts = theme::text_size(caption, 12.0f);
  theme::draw_text(dl, {bb.GetCenter().x - ts.x / 2.0f, bb.Max.y - 10.0f - ts.y}, caption, 12.0f, look.content);
  if (live && hovered) theme::hand_cursor();
  return clicked && live;
}

}  // namespace

// Start and Stop are never enabled together, since one needs `recording` to be false and the other
// true. While a stop is under way both are off. The screenshot depends only on `shot_busy`, so it
// also works during a recording.
ActionClicks action_row(const ActionRowView& view) {
  ActionClicks clicks;
  const std::string_view shot = view.lang == i18n::Lang::ZhHant ? "截圖" : "Screenshot";
  clicks.start = big_button("##start", panel::ActionButton::Start, view.width, view.height, view.start_label,
                            !view.recording);
  ImGui::SameLine();
  clicks.stop = big_button("##stop", panel::ActionButton::Stop, view.width, view.height, view.stop_label,
                           view.recording && !view.stopping);
  ImGui::SameLine();
  clicks.screenshot =
      big_button("##shot", panel::ActionButton::Screenshot, view.width, view.height, shot, !view.shot_busy);
  return clicks;
}

}  // namespace qor::ui::cards
