/*
 * Decides what the main window's cards show and draws them with ImGui on each frame. The functions
 * in the cards namespace turn settings, recording status and device lists into captions, colours
 * and sizes without drawing anything; the App methods gather that state, place items at screen
 * positions and paint over them. Switches, options and volume bars write straight into settings,
 * and the audio controls also pass the change to the recorder if there is one. The big action
 * buttons change nothing themselves: action_row hands their clicks back to its caller. Within a
 * theme::Row, row.next is called with an item's height before that item is placed.
 */
#include "qor-ui/cards.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "qor-core/text.hpp"
#include "qor-ui/app.hpp"
#include "qor-ui/file_dialog.hpp"
#include "qor-ui/panel.hpp"
#include "qor-ui/window.hpp"

// POSIX leaves it to the program to declare environ; spawn_detached passes it on so that the child
// inherits this process's environment.
extern char** environ;

namespace qor::ui::cards {

using i18n::tr;
using record::MicState;

// A primary 1920 by 1080 monitor named DP-1 gives "主螢幕 DP-1 (1920x1080)". The source list and
// source_text share this form, so a monitor picked by name reads the same in the list and in the
// closed box.
std::string monitor_label(const core::MonitorInfo& m) {
  return fmt::format("{}{} ({}x{})", m.primary ? "主螢幕 " : "", m.device_name, m.rect.width, m.rect.height);
}

std::string window_label(const core::WindowInfo& w) { return fmt::format("{} \u2014 {}", w.title, w.process_name); }

std::string source_text(i18n::Lang lang, const settings::SourceChoice& source,
                        const std::vector<core::MonitorInfo>& monitors) {
  using SC = settings::SourceChoice;
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SC::PrimaryScreen>) {
          // Searched on each call, so the text follows whichever monitor is primary now. The first
          // one flagged wins; an empty list or one without a primary falls through to the message
          // below.
          for (const auto& m : monitors) {
            if (m.primary) return monitor_label(m);
          }
          return std::string(tr(lang, Text::NoCaptureSource));
        } else if constexpr (std::is_same_v<T, SC::Screen>) {
          for (const auto& m : monitors) {
            if (m.device_name == v.device_name) return monitor_label(m);
          }
          // A stored monitor that is no longer in the list keeps its name in the text, so the user
          // can see which choice has lost its match.
          return fmt::format("{} ({})", v.device_name, tr(lang, Text::NoCaptureSource));
        } else if constexpr (std::is_same_v<T, SC::Window>) {
          // The stored title is shown as it is; with just the monitors passed in, nothing here
          // checks that such a window is still open.
          return v.title;
        } else {
          // This branch takes whatever alternative is left, so a new kind of source would read as
          // the test pattern until it gets a branch of its own.
          return std::string(tr(lang, Text::TestPattern));
        }
      },
      source.value);
}

std::string region_caption(i18n::Lang lang, const std::optional<settings::RegionRect>& region) {
  if (!region) return std::string(tr(lang, Text::WholeScreen));
  return fmt::format("({}, {}, {}, {})", region->x, region->y, region->width, region->height);
}

AudioRow system_row(const AudioFacts& f) {
  AudioRow row;
  row.label = Text::SystemAudio;
  row.gain = f.settings.system_gain;
  row.level = f.system_level;
  row.muted = f.settings.system_muted;
  // While busy, the running recording decides, and having no status yet counts as unavailable;
  // when idle, the presence of a playback device is enough. mic_row treats a missing status the
  // other way round.
  row.available = f.busy ? (f.status && f.status->system_active) : f.system_devices;
  row.enabled = f.settings.capture_system;
  row.is_mic = false;
  return row;
}

AudioRow mic_row(const AudioFacts& f) {
  // True when a busy recording reports the mic as Off. The row is then disabled whatever
  // capture_mic says, and its switch gets a note that explains why.
  const bool no_track = f.busy && f.status && f.status->mic_state == MicState::Off;
  AudioRow row;
  row.label = Text::Microphone;
  row.gain = f.settings.mic_gain;
  row.level = f.mic_level;
  row.muted = f.settings.mic_muted;
  if (f.busy) {
    // Without a status the mic counts as available, so the row shows no amber while one is
    // awaited. Once a status exists, On and Muted pass and other states do not.
    row.available = !f.status || f.status->mic_state == MicState::On || f.status->mic_state == MicState::Muted;
  } else {
    row.available = f.mic_devices;
  }
  row.enabled = f.settings.capture_mic && !no_track;
  if (no_track) row.note = Text::NoMicTrackNote;
  row.is_mic = true;
  return row;
}

// A muted or unavailable row is merely toned down here; the amber warning is left to the glyph and
// the status text.
theme::Color name_color(const AudioRow& row) {
  if (!row.enabled) return theme::DIM;
  return row.dimmed() ? theme::MUTED : theme::TEXT;
}

// Enabled is tested before available, so a source that is switched off stays dim even without a
// device. Amber marks one that is wanted but missing.
theme::Color glyph_color(const AudioRow& row) {
  if (!row.enabled) return theme::DIM;
  if (!row.available) return theme::AMBER;
  return row.dimmed() ? theme::MUTED : theme::GREEN;
}

// Availability is tested first, the reverse of glyph_color: a row that is both unavailable and
// disabled reads DeviceUnavailable in amber beside a dim glyph. Muted is reached only by a row
// that is available and enabled.
StatusText row_status(const AudioRow& row) {
  if (!row.available) return {Text::DeviceUnavailable, theme::AMBER};
  if (!row.enabled) return {Text::Off, theme::DIM};
  if (row.muted) return {Text::Muted, theme::DIM};
  return {Text::On, theme::DIM};
}

int lit_cells(float level) {
  // NaN would pass through clamp, because comparisons with it are false, and converting it to int
  // is undefined.
  if (std::isnan(level)) return 0;
  // The first cell lights from half a cell's worth of level: 0.02 gives 0.48 and so 0 cells, 0.03
  // gives 0.72 and so 1, and 0.5 gives 12.
  return static_cast<int>(std::round(std::clamp(level, 0.0f, 1.0f) * kMeterCells));
}

theme::Color cell_color(int index, int lit, bool dimmed) {
  if (dimmed) return theme::SURFACE_HOVER;
  // The zones depend on position alone: cells 0 to 17 are green, 18 to 21 amber, 22 and 23 red.
  // With lit = 20, cells 18 and 19 show plain amber, while 20 to 23 get their zone's colour passed
  // through theme::at.
  const theme::Color base = index < 18 ? theme::GREEN : index < 22 ? theme::AMBER : theme::RED;
  return index < lit ? base : theme::at(base, 12);
}

// 24 cells leave 23 gaps, 34.5 in all, so a meter 154.5 wide gets cells of 5. The meter must be
// wider than 34.5 for the result to be positive.
float cell_width(float meter_width) { return (meter_width - 1.5f * (kMeterCells - 1)) / kMeterCells; }

// The 16 high volume bar of audio_card gives 5.12, inside the limits.
float knob_radius(float height) { return std::clamp(0.32f * height, 4.0f, 7.0f); }

std::optional<float> gain_at(float x, float x0, float len, float gain) {
  // With x0 = 100 and len = 200, a pointer at 150 gives 0.25 × 2 = 0.5, and the middle of the
  // track gives 1.0. Pointers beyond either end stick at 0 or 2. len must not be zero; audio_card
  // keeps it at 1 or more.
  const float g = std::clamp((x - x0) / len, 0.0f, 1.0f) * 2.0f;
  // Returning no value for an unchanged gain lets audio_card hold a still pointer without marking
  // the settings dirty or calling the recorder on each frame.
  if (std::abs(g - gain) > FLT_EPSILON) return g;
  return std::nullopt;
}

std::string percent_text(float gain) { return fmt::format("{:.0f}%", gain * 100.0f); }

}  // namespace qor::ui::cards

namespace qor::ui::app {
namespace {

using i18n::tr;
using theme::Color;

ImU32 im(Color c) { return theme::to_imgui(c); }

// A point of `r` as fractions of its width and height.
ImVec2 frac(const ImRect& r, float fx, float fy) { return {r.Min.x + fx * r.GetWidth(), r.Min.y + fy * r.GetHeight()}; }

// Takes a w × h item (hover only) at the cursor and returns its rectangle.
ImRect take(float w, float h) {
  // Read before Dummy, which moves the cursor on to the next item.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, h));
  return ImRect(pos, pos + ImVec2(w, h));
}

// The 16 × 16 glyph box that starts each card; `paint` draws into it with the card stroke.
template <typename Paint>
void card_glyph(theme::Row& row, Paint paint) {
  row.next(16.0f);
  const ImRect box = take(16.0f, 16.0f);
  paint(ImGui::GetWindowDrawList(), box, theme::stroke_width(16.0f), im(theme::MUTED));
}

void outline(ImDrawList* dl, const ImRect& box, float x0, float y0, float x1, float y1, float w, ImU32 col) {
  // The corners are fractions of the box, so the shape scales with it; a 16 wide box gets a corner
  // radius of round(1.28) = 1.
  dl->AddRect(frac(box, x0, y0), frac(box, x1, y1), col, std::round(0.08f * box.GetWidth()), ImDrawFlags_None, w);
}

// A text in the row; one longer than the room left in the row wraps there, centred on the row.
void text_item(theme::Row& row, std::string_view text, float size, Color c) {
  const ImVec2 line = theme::text_size(text, size);
  row.next(line.y);
  const float room = row.remaining();
  // With no room left there is no usable wrap width, so the text stays on one line and may run
  // past the row.
  if (line.x <= room || room <= 0.0f) {
    theme::label(text, size, c);
    return;
  }
  const float wrapped_h = theme::text_size(text, size, nullptr, room).y;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // row.next has placed the cursor for a single line. Moving up by half the extra height centres
  // the whole block: a 14 high line that wraps to 28 starts 7 higher.
  ImGui::SetCursorScreenPos({at.x, std::round(at.y - (wrapped_h - line.y) / 2.0f)});
  theme::label(text, size, c, nullptr, room);
}

// A toolkit-styled button whose caption is drawn at `size` points; true when clicked.
bool text_button(const char* id, std::string_view caption, float size, Color color, float height) {
  const ImVec2 text = theme::text_size(caption, size);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The width follows the caption, so a translated text resizes the button; the id is separate and
  // stays the same in each language.
  const ImVec2 dim(text.x + 2.0f * pad.x, height);
  const bool clicked = ImGui::InvisibleButton(id, dim);
  // Read from ImGui's current flags, so a BeginDisabled around the call dims the caption too.
  // InvisibleButton itself reports no click in that state.
  const bool disabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
  const ImGuiCol col = ImGui::IsItemActive()    ? ImGuiCol_ButtonActive
                       : ImGui::IsItemHovered() ? ImGuiCol_ButtonHovered
                                                : ImGuiCol_Button;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, pos + dim, ImGui::GetColorU32(col), ImGui::GetStyle().FrameRounding);
  theme::draw_text(dl, pos + ImVec2(pad.x, (height - text.y) / 2.0f), caption, size, disabled ? theme::DIM : color);
  return clicked;
}

// Starts `argv` without a shell and reaps it in the background; a failure to start is silent.
void spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers but does not write to the strings. They point into argv,
  // which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument list must end with a null pointer. argv itself needs at least the program name,
  // because args[0] is what gets looked up on PATH.
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return;
  // An exited child stays a zombie until someone waits for it. The wait blocks, so it runs on its
  // own thread, which holds a copy of pid and needs nothing else from this function.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

// A path may hold bytes that are not valid UTF-8, so the result is for display; file operations
// use the path itself.
std::string path_text(const std::filesystem::path& p) { return core::to_utf8_lossy(p.native()); }

// ---- Audio card rows ----------------------------------------------------------------------------

void paint_mic_glyph(ImDrawList* dl, const ImRect& box, Color c, bool dimmed) {
  const float s = theme::stroke_width(box.GetWidth());
  const ImU32 col = im(c);
  const float capsule_w = (0.63f - 0.37f) * box.GetWidth();
  dl->AddRect(frac(box, 0.37f, 0.12f), frac(box, 0.63f, 0.58f), col, std::round(capsule_w / 2.0f), ImDrawFlags_None, s);
  ImVec2 cup[15];
  const ImVec2 centre = frac(box, 0.5f, 0.5f);
  const float radius = 0.26f * box.GetWidth();
  for (int k = 0; k < 15; ++k) {
    // Fifteen points in steps of π/14 run from angle 0 to π. Screen y grows downwards, so a
    // positive sine gives the lower half of the circle: an open U under the capsule. Its lowest
    // point, 0.5 + 0.26 = 0.76, is where the stem starts in a square box.
    const double a = k * std::numbers::pi / 14.0;
    cup[k] = {centre.x + radius * static_cast<float>(std::cos(a)), centre.y + radius * static_cast<float>(std::sin(a))};
  }
  dl->AddPolyline(cup, 15, col, ImDrawFlags_None, s);
  dl->AddLine(frac(box, 0.5f, 0.76f), frac(box, 0.5f, 0.88f), col, s);
  dl->AddLine(frac(box, 0.33f, 0.88f), frac(box, 0.67f, 0.88f), col, s);
  // The slash is 1.15 times the normal stroke, with the stroke capped at 3, hence 3.45.
  if (dimmed) dl->AddLine(frac(box, 0.12f, 0.88f), frac(box, 0.88f, 0.12f), col, s > 3.0f ? 3.45f : s * 1.15f);
}

}  // namespace

// The header: product name and tagline on the left, language and settings buttons on the right.
void App::header_card() {
  // Taken before the buttons run, so a click on the language button changes the tagline and the
  // mark from the next frame on. The hover texts read settings.lang again and switch at once.
  const auto lang = settings.lang;
  const std::string_view tagline = tr(lang, Text::Tagline);
  const ImVec2 title_size = theme::text_size("Quorin", 20.0f);
  const ImVec2 tag_size = theme::text_size(tagline, 11.0f);
  const float column_h = title_size.y + 2.0f + tag_size.y;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The taller of the text column and the 28 high buttons sets the height, and both are centred
  // within it.
  const float height = std::max(column_h, 28.0f);
  ImDrawList* dl = ImGui::GetWindowDrawList();

  const float top = origin.y + (height - column_h) / 2.0f;
  theme::draw_text(dl, {origin.x, top}, "Quorin", 20.0f, theme::TEXT);
  theme::draw_text(dl, {origin.x, top + title_size.y + 2.0f}, tagline, 11.0f, theme::DIM);

  // Language button at the right edge.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 lang_min(origin.x + width - 54.0f, origin.y + (height - 28.0f) / 2.0f);
  ImGui::SetCursorScreenPos(lang_min);
  if (ImGui::InvisibleButton("##language", ImVec2(54.0f, 28.0f))) {
    settings.lang = settings.lang == i18n::Lang::ZhHant ? i18n::Lang::En : i18n::Lang::ZhHant;
    save_settings();
  }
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
    theme::hover_text(tr(settings.lang, Text::Language));
  }

  // Settings button to its left.
  const ImVec2 gear_min(lang_min.x - spacing - 28.0f, lang_min.y);
  ImGui::SetCursorScreenPos(gear_min);
  if (ImGui::InvisibleButton("##settings", ImVec2(28.0f, 28.0f))) {
    settings.show_settings = !settings.show_settings;
    save_settings();
  }
  {
    const bool hovered = ImGui::IsItemHovered();
    const ImRect b(gear_min, gear_min + ImVec2(28.0f, 28.0f));
    if (hovered) {
      dl->AddRectFilled(b.Min, b.Max, im(theme::SURFACE_HOVER), 6.0f);
      theme::hand_cursor();
    }
    ImRect gear = b;
    // Shrinks each side by 6.16, which leaves 28 − 12.32 = 15.68 for the gear, 0.56 of the button.
    gear.Expand(-6.16f);
    theme::paint_gear_icon(dl, gear, hovered ? theme::ACCENT : theme::MUTED);
    theme::hover_text(tr(settings.lang, Text::Settings));
  }

  // The buttons left the cursor at their own positions. Going back to the origin and taking the
  // whole area as one item makes the next card start below the header.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(width, height));
}

void App::mode_card(bool busy, std::string_view audio_only_hover) {
  const auto lang = settings.lang;
  const bool video = settings.mode == settings::RecordMode::Video;
  theme::Row row;
  row.next(24.0f);
  // A click on the mode already chosen is ignored, which spares a needless save; the audio option
  // below does the same.
  if (theme::option_button(theme::paint_video_icon, tr(lang, Text::ModeVideo), video, !busy).clicked && !video) {
    settings.mode = settings::RecordMode::Video;
    save_settings();
  }
  row.next(24.0f);
  const auto audio = theme::option_button(theme::paint_speaker_icon, tr(lang, Text::ModeAudioOnly), !video, !busy);
  theme::hover_text(audio_only_hover);
  if (audio.clicked && video) {
    settings.mode = settings::RecordMode::Audio;
    save_settings();
  }
}

void App::audio_card_header() {
  const auto lang = settings.lang;
  theme::Row row;
  row.next(13.0f);
  const ImRect box = take(13.0f, 13.0f);
  theme::paint_volume_icon(ImGui::GetWindowDrawList(), box, theme::MUTED, false);
  text_item(row, tr(lang, Text::Audio), 11.0f, theme::MUTED);
  const std::string_view hint = tr(lang, Text::AdjustableWhileRecording);
  const ImVec2 hs = theme::text_size(hint, 10.0f);
  row.next(hs.y);
  // Pushes the hint to the right edge. The lower bound of 0 keeps a hint wider than the room left
  // from sliding back over the title.
  ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x + std::max(row.remaining() - hs.x, 0.0f),
                             ImGui::GetCursorScreenPos().y});
  theme::label(hint, 10.0f, theme::DIM);
}

void App::audio_card() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const auto lang = settings.lang;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The height is two rows of 52 with a divider of 1 between them; the row rectangles below rely
  // on the same numbers.
  const ImRect a(pos, pos + ImVec2(ImGui::GetContentRegionAvail().x, 105.0f));
  ImGui::ItemSize(a);
  // When the card is clipped, its drawing and controls are skipped. ItemSize has already moved the
  // layout on, so the cards below keep their places.
  if (!ImGui::ItemAdd(a, ImGui::GetID("audio-card"))) return;
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImDrawList* dl = window->DrawList;
  dl->AddRectFilled(a.Min, a.Max, im(theme::SURFACE), 8.0f);
  dl->AddRect(a.Min, a.Max, im(theme::BORDER), 8.0f, ImDrawFlags_None, 1.0f);
  dl->AddLine({a.Min.x + 10.0f, a.Min.y + 52.0f}, {a.Max.x - 10.0f, a.Min.y + 52.0f}, im(theme::BORDER), 1.0f);

  const bool busy = is_recording();
  // The facts refer to settings and status, but the rows built from them are copies. A mute change
  // made in the loop therefore shows in the row's colours and text on the next frame.
  const cards::AudioFacts facts{settings,          status, busy, !system_devices.empty(), !mic_devices.empty(),
                                meter_levels[0], meter_levels[1]};
  const cards::AudioRow rows[2] = {cards::system_row(facts), cards::mic_row(facts)};
  const ImRect rects[2] = {ImRect(a.Min, {a.Max.x, a.Min.y + 52.0f}), ImRect({a.Min.x, a.Min.y + 53.0f}, a.Max)};
  // The switches' flags live here so each keeps one identity (and animation) from frame to frame.
  static bool switch_on[2];

  for (int i = 0; i < 2; ++i) {
    const cards::AudioRow& row = rows[i];
    const ImRect& rr = rects[i];
    const float L = rr.Min.x, T = rr.Min.y, R = rr.Max.x, W = rr.GetWidth();
    // Both rows use the same item names, such as "##volume"; the pushed index keeps their ids
    // apart.
    ImGui::PushID(i);

    // Glyph, name and state.
    const ImRect glyph({L + 12.0f, T + 10.0f}, {L + 32.0f, T + 30.0f});
    if (row.is_mic) {
      paint_mic_glyph(dl, glyph, cards::glyph_color(row), row.dimmed());
    } else {
      theme::paint_volume_icon(dl, glyph, cards::glyph_color(row), row.dimmed());
    }
    theme::draw_text(dl, {L + 42.0f, T + 9.0f}, tr(lang, row.label), 13.0f, cards::name_color(row));
    const auto state = cards::row_status(row);
    const std::string_view state_text = tr(lang, state.text);
    theme::draw_text(dl, {R - 62.0f - theme::text_size(state_text, 10.5f).x, T + 11.0f}, state_text, 10.5f,
                     state.color);

    // On/off switch (on = not muted).
    ImGui::SetCursorScreenPos({R - 54.0f, T + 8.0f});
    // Reloaded from the settings on each frame, so the static flag holds no state of its own and a
    // mute changed elsewhere shows up here.
    switch_on[i] = !row.muted;
    if (theme::toggle_switch(switch_on[i], row.enabled, theme::GREEN).changed) {
      const bool muted = !switch_on[i];
      if (row.is_mic) {
        settings.mic_muted = muted;
        save_settings();
        // The setting is stored whether or not a recorder exists; a running one is told as well,
        // so the change applies without a restart.
        if (recorder) recorder->set_mic_muted(muted);
      } else {
        settings.system_muted = muted;
        save_settings();
        if (recorder) recorder->system_control().set_muted(muted);
      }
    }
    if (row.note) theme::hover_text(tr(lang, *row.note));

    // Level meter.
    const ImRect m({L + 42.0f, T + 34.0f}, {L + 42.0f + 0.36f * W, T + 41.0f});
    dl->AddRectFilled(m.Min, m.Max, im(Color{18, 20, 25, 255}), 2.0f);
    const float c = cards::cell_width(m.GetWidth());
    const int lit = cards::lit_cells(row.level);
    for (int k = 0; k < cards::kMeterCells; ++k) {
      // In a row 400 wide the meter is 144, so a cell is 4.5625 and the step 6.0625. Cell 23
      // starts at 139.4375 and ends exactly at 144.
      const float x = m.Min.x + k * (c + 1.5f);
      dl->AddRectFilled({x, m.Min.y}, {x + c, m.Max.y}, im(cards::cell_color(k, lit, row.dimmed())), 1.0f);
    }

    // Volume bar 0..200 %.
    const ImRect b({m.Max.x + 14.0f, T + 30.0f}, {R - 54.0f, T + 46.0f});
    const float cy = b.GetCenter().y;
    const float r = cards::knob_radius(b.GetHeight());
    // The track is inset by the knob's radius at both ends, so the knob stays within the bar at 0
    // % and at 200 %.
    const float x0 = b.Min.x + r, x1 = b.Max.x - r;
    // At least 1, because gain_at divides by it and a very narrow window could leave no track.
    const float len = std::max(b.GetWidth() - 2.0f * r, 1.0f);
    float g = row.gain;
    ImGui::SetCursorScreenPos(b.Min);
    // ImGui asserts on an invisible button of zero width, hence the lower bound.
    const ImVec2 bar_size(std::max(b.GetWidth(), 1.0f), b.GetHeight());
    bool changed = false;
    if (row.enabled) {
      ImGui::InvisibleButton("##volume", bar_size);
      // The item stays active while the mouse button is held, even with the pointer outside the
      // bar. A press therefore jumps to the pointer and the drag goes on beyond the ends, where
      // gain_at clamps it.
      if (ImGui::IsItemActive()) {
        if (const auto next = cards::gain_at(ImGui::GetIO().MousePos.x, x0, len, g)) {
          g = *next;
          changed = true;
        }
      }
    } else {
      ImGui::Dummy(bar_size);
    }
    const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    dl->AddLine({x0, cy}, {x1, cy}, im(row.enabled ? theme::SURFACE_HOVER : theme::SURFACE), 3.0f);
    // A gain of 1.5 puts the knob at 0.75 of the track. The clamp keeps a stored gain outside 0 to
    // 2 from drawing it off the bar.
    const float knob_x = x0 + std::clamp(g / 2.0f, 0.0f, 1.0f) * len;
    dl->AddLine({x0, cy}, {knob_x, cy}, im(row.enabled && g > 0.0f ? theme::ACCENT : theme::DIM), 3.0f);
    // The tick at half the track marks a gain of 1.0, that is 100 %.
    dl->AddLine({x0 + len / 2.0f, cy - 6.0f}, {x0 + len / 2.0f, cy + 6.0f}, im(theme::BORDER), 1.0f);
    dl->AddCircleFilled({knob_x, cy}, r, im(!row.enabled ? theme::DIM : g > 0.0f ? theme::TEXT : theme::MUTED));
    if (row.enabled && hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    theme::hover_text(fmt::format("{} \u00b7 {}", tr(lang, Text::Volume), tr(lang, Text::AdjustableWhileRecording)));
    if (changed) {
      (row.is_mic ? settings.mic_gain : settings.system_gain) = g;
      // A drag can change the gain on each frame, so this sets a flag where the switch calls
      // save_settings at once.
      settings_dirty = true;
      if (recorder) (row.is_mic ? recorder->mic_control() : recorder->system_control()).set_gain(g);
    }
    // Uses g rather than row.gain, so the number and the knob follow the drag within the same
    // frame.
    const std::string pct = cards::percent_text(g);
    const ImVec2 ps = theme::text_size(pct, 10.5f);
    theme::draw_text(dl, {R - 12.0f - ps.x, T + 38.0f - ps.y / 2.0f}, pct, 10.5f,
                     row.enabled ? theme::MUTED : theme::DIM);
    ImGui::PopID();
  }
  // Undoes the cursor moves made for the switches and bars, so the next card starts where ItemSize
  // put it.
  ImGui::SetCursorScreenPos(after);
}

void App::audio_only_note() {
  theme::Row row;
  row.next(16.0f);
  const ImRect box = take(16.0f, 16.0f);
  theme::paint_speaker_icon(ImGui::GetWindowDrawList(), box, theme::DIM);
  text_item(row, tr(settings.lang, Text::AudioOnlyNote), 10.5f, theme::DIM);
}

void App::capture_source_card(bool busy) {
  using SC = settings::SourceChoice;
  const auto lang = settings.lang;
  theme::Row row;
  card_glyph(row, [this](ImDrawList* dl, const ImRect& box, float w, ImU32 col) {
    if (std::holds_alternative<SC::Window>(settings.source.value)) {
      outline(dl, box, 0.12f, 0.16f, 0.88f, 0.84f, w, col);
      dl->AddLine(frac(box, 0.12f, 0.34f), frac(box, 0.88f, 0.34f), col, w);
      // The dot's radius is 0.55 of the stroke, with the stroke capped at 3, hence 1.65.
      dl->AddCircleFilled(frac(box, 0.22f, 0.25f), w > 3.0f ? 1.65f : 0.55f * w, col);
    } else if (std::holds_alternative<SC::TestPattern>(settings.source.value)) {
      outline(dl, box, 0.12f, 0.12f, 0.88f, 0.88f, w, col);
      dl->AddLine(frac(box, 0.12f, 0.12f), frac(box, 0.88f, 0.88f), col, w);
    } else {
      outline(dl, box, 0.08f, 0.18f, 0.92f, 0.68f, w, col);
      dl->AddLine(frac(box, 0.5f, 0.68f), frac(box, 0.5f, 0.82f), col, w);
      dl->AddLine(frac(box, 0.30f, 0.86f), frac(box, 0.70f, 0.86f), col, w);
    }
  });
  text_item(row, tr(lang, Text::CaptureSource), 10.0f, theme::DIM);

  // Covers the refresh button as well as the combo, so neither the source nor the lists can be
  // changed from here while busy.
  ImGui::BeginDisabled(busy);
  // The combo shows its text at 12 points; its popup is a window of its own at the normal size.
  ImGui::PushFont(theme::font_for(12.0f));
  row.next(ImGui::GetFrameHeight());
  // The 36 held back fit the 24 wide refresh button and leave 12 for the gap; in a narrow window
  // the combo still gets 40.
  ImGui::SetNextItemWidth(std::max(row.remaining() - 36.0f, 40.0f));
  const std::string selected = cards::source_text(lang, settings.source, monitors);
  window::add_glyph_text(selected);
  const bool open = ImGui::BeginCombo("##source", selected.c_str());
  if (open) {
    ImGui::PushFont(ImGui::GetDefaultFont());
    theme::label(tr(lang, Text::Screen), 10.0f, theme::DIM);
    auto entry = [this](const std::string& label, const SC& value) {
      window::add_glyph_text(label);
      // Entries are compared by their whole value, so two windows with the same title and class
      // are both highlighted.
      if (ImGui::Selectable(label.c_str(), settings.source == value)) settings.source = value;
    };
    // Separate id scopes, with the index inside each, keep equal labels apart, such as two windows
    // with the same title and process.
    ImGui::PushID("monitors");
    // Unlike the named entries below, this one stores no device name, so it keeps following
    // whichever monitor is primary.
    entry(fmt::format("{} \u00b7 {}", tr(lang, Text::Screen), tr(lang, Text::SystemDefault)), SC{SC::PrimaryScreen{}});
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      entry(cards::monitor_label(monitors[i]), SC{SC::Screen{monitors[i].device_name}});
      ImGui::PopID();
    }
    ImGui::PopID();
    ImGui::Separator();
    theme::label(tr(lang, Text::Window), 10.0f, theme::DIM);
    ImGui::PushID("windows");
    // With 55 windows open, the first 40 are listed.
    for (std::size_t i = 0; i < std::min(windows.size(), cards::kMaxWindowEntries); ++i) {
      ImGui::PushID(static_cast<int>(i));
      entry(cards::window_label(windows[i]), SC{SC::Window{windows[i].title, windows[i].class_name}});
      ImGui::PopID();
    }
    ImGui::PopID();
    ImGui::Separator();
    const bool pattern = std::holds_alternative<SC::TestPattern>(settings.source.value);
    if (ImGui::Selectable(std::string(tr(lang, Text::TestPattern)).c_str(), pattern) && !pattern) {
      settings.source = SC{SC::TestPattern{}};
    }
    theme::hover_text(tr(lang, Text::TestPatternHelp));
    ImGui::PopFont();
    ImGui::EndCombo();
  }
  ImGui::PopFont();

  // Refresh button.
  row.next(24.0f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (ImGui::InvisibleButton("##refresh", ImVec2(24.0f, 24.0f))) request_source_scan();
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (hovered) {
    dl->AddRectFilled(at, at + ImVec2(24.0f, 24.0f), im(theme::SURFACE_HOVER), 6.0f);
    theme::hand_cursor();
  }
  // An inset of 5.28 leaves a 13.44 icon in the 24 button, the same 0.56 share as the gear in the
  // header.
  theme::paint_refresh_icon(dl, ImRect(at + ImVec2(5.28f, 5.28f), at + ImVec2(18.72f, 18.72f)),
                            hovered ? theme::ACCENT : theme::MUTED);
  theme::hover_text(tr(lang, Text::Refresh));
  ImGui::EndDisabled();
}

void App::capture_area_card(std::optional<Rect> monitor, bool busy) {
  const auto lang = settings.lang;
  theme::Row row;
  card_glyph(row, [](ImDrawList* dl, const ImRect& box, float w, ImU32 col) {
    // Two L-shaped lines of three points each, mirrored across the diagonal, cross to form a crop
    // mark.
    const ImVec2 a[3] = {frac(box, 0.26f, 0.08f), frac(box, 0.26f, 0.74f), frac(box, 0.92f, 0.74f)};
    const ImVec2 b[3] = {frac(box, 0.08f, 0.26f), frac(box, 0.74f, 0.26f), frac(box, 0.74f, 0.92f)};
    dl->AddPolyline(a, 3, col, ImDrawFlags_None, w);
    dl->AddPolyline(b, 3, col, ImDrawFlags_None, w);
  });
  text_item(row, tr(lang, Text::CaptureArea), 10.0f, theme::DIM);
  // A region is measured against a monitor, so without one the card shows a note in place of the
  // controls.
  if (!monitor) {
    text_item(row, tr(lang, Text::RegionScreenOnly), 10.0f, theme::DIM);
    return;
  }
  ImGui::BeginDisabled(busy);
  row.next(22.0f);
  if (theme::toggle_switch(settings.use_region, !busy, theme::ACCENT).changed) {
    // The switch has already flipped use_region here. Turning it on for the first time needs a
    // region to start from; one stored earlier is kept, so switching off and on again brings it
    // back.
    if (settings.use_region && !settings.region) settings.region = region::default_selection(*monitor);
    save_settings();
  }
  // Closed before the early return below, because BeginDisabled and EndDisabled must balance on
  // each path.
  ImGui::EndDisabled();
  if (!settings.use_region) {
    text_item(row, tr(lang, Text::WholeScreen), 11.0f, theme::MUTED);
    return;
  }
  ImGui::BeginDisabled(busy);
  row.next(ImGui::GetFrameHeight());
  if (text_button("##area", cards::region_caption(lang, settings.region), 11.0f, theme::TEXT,
                  ImGui::GetFrameHeight())) {
    open_region_selector(*monitor);
  }
  theme::hover_text(tr(lang, Text::SelectArea));
  ImGui::EndDisabled();
}

void App::save_folder_card() {
  const auto lang = settings.lang;
  theme::Row row;
  card_glyph(row, [](ImDrawList* dl, const ImRect& box, float, ImU32) { theme::paint_folder_icon(dl, box, theme::MUTED); });
  text_item(row, tr(lang, Text::SaveTo), 10.0f, theme::DIM);

  const std::string full = path_text(settings.output_dir);
  row.next(22.0f);
  // The 150 is held back for the Browse and open-folder buttons that follow in the row.
  const float area_w = std::max(row.remaining() - 150.0f, 1.0f);
  // Shortened to the width the area really has (a fixed count of characters may not fit), keeping both
  // ends: where the folder lies and its own name.
  const std::string shown = theme::fit_middle(full, 12.0f, area_w);
  const ImRect area = take(area_w, 22.0f);
  {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 ts = theme::text_size(shown, 12.0f);
    dl->PushClipRect(area.Min, area.Max, true);
    theme::draw_text(dl, {area.Min.x, area.GetCenter().y - ts.y / 2.0f}, shown, 12.0f, theme::MUTED);
    dl->PopClipRect();
  }
  theme::hover_text(full);

  row.next(ImGui::GetFrameHeight());
  // While a dialog is open the button is disabled, so a second one cannot be started from here.
  ImGui::BeginDisabled(dialog.is_open());
  if (text_button("##browse", tr(lang, Text::Browse), 11.0f, theme::TEXT, ImGui::GetFrameHeight())) {
    open_dialog(dialog_task::Purpose::OutputFolder, file_dialog::folder_argvs(settings.output_dir, tr(lang, Text::SaveTo)));
  }
  ImGui::EndDisabled();
  row.next(24.0f);
  if (theme::icon_button("##open-folder", 24.0f).clicked) {
    std::error_code ec;
    // The error_code overload reports failure without throwing. The result is not checked, so
    // xdg-open is started either way.
    std::filesystem::create_directories(settings.output_dir, ec);
    spawn_detached({"xdg-open", settings.output_dir.string()});
  }
  theme::hover_text(tr(lang, Text::OpenFolder));
}

// ---- Action row ---------------------------------------------------------------------------------------

namespace {

// One big button: frame, icon and label; true when clicked.
bool big_button(const char* id, panel::ActionButton kind, float w, float h, std::string_view caption, bool enabled) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect bb(pos, pos + ImVec2(w, h));
  bool clicked = false;
  ImGui::BeginDisabled(!enabled);
  clicked = ImGui::InvisibleButton(id, ImVec2(w, h));
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  const bool pressed = enabled && ImGui::IsItemActive();
  ImGui::EndDisabled();
  // Read after EndDisabled, when the flags are the caller's again, so a button is live if it is
  // enabled and no surrounding block disables it. Look, hand cursor and click result all depend on
  // this.
  const bool live = enabled && (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  const auto look = panel::action_look(kind, live, pressed, hovered);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(bb.Min, bb.Max, im(look.fill), 8.0f);
  dl->AddRect(bb.Min, bb.Max, im(look.border), 8.0f, ImDrawFlags_None, 1.0f);
  const float d = panel::action_icon_side(w, h);
  // The icon sits above the middle to leave room for the caption: a button 80 high moves it up by
  // 10.4.
  const ImVec2 c(bb.GetCenter().x, bb.GetCenter().y - 0.13f * h);
  const ImRect icon(c - ImVec2(d / 2.0f, d / 2.0f), c + ImVec2(d / 2.0f, d / 2.0f));
  switch (kind) {
    case panel::ActionButton::Start:
      dl->AddCircleFilled(c, 0.33f * d, im(look.content));
      break;
    case panel::ActionButton::Stop: {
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

ActionClicks action_row(float width, float height, std::string_view start_label, std::string_view stop_label,
                        bool recording, App& app) {
  ActionClicks clicks;
  const std::string_view shot = app.settings.lang == i18n::Lang::ZhHant ? "截圖" : "Screenshot";
  // Start and Stop take opposite conditions, so at most one of them is live at a time. Screenshot
  // depends on shot_busy alone and also works during a recording. The fixed ids let the captions
  // change without changing which button ImGui tracks.
  clicks.start = big_button("##start", panel::ActionButton::Start, width, height, start_label, !recording);
  ImGui::SameLine();
  clicks.stop = big_button("##stop", panel::ActionButton::Stop, width, height, stop_label, recording);
  ImGui::SameLine();
  clicks.screenshot = big_button("##shot", panel::ActionButton::Screenshot, width, height, shot, !app.shot_busy);
  return clicks;
}

}  // namespace qor::ui::app
