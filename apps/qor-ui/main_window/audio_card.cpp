// The audio card of the main window: per sound row a glyph, its name and state, the on/off switch, the
// level meter and the volume bar.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "qor-ui/main_window/card_draw.hpp"
#include "qor-ui/main_window/cards.hpp"

namespace qor::ui::cards {

namespace {

using draw::frac;
using draw::im;
using draw::take;
using draw::text_item;
using i18n::tr;
using theme::Color;

// Draws a capsule, a cup below it, a stem and a foot, all placed as fractions of `box`, so the
// glyph scales with it. `dimmed` adds a slash from lower left to upper right.
void paint_mic_glyph(ImDrawList* dl, const ImRect& box, Color c, bool dimmed) {
  const float s = theme::stroke_width(box.GetWidth());
  const ImU32 col = im(c);
  const float capsule_w = (0.63f - 0.37f) * box.GetWidth();
  // Rounding by half the capsule's width turns its short ends into near half circles: a box 20
  // wide gives a capsule of 5.2 and a radius of 3.
  dl->AddRect(frac(box, 0.37f, 0.12f), frac(box, 0.63f, 0.58f), col, std::round(capsule_w / 2.0f), ImDrawFlags_None, s);
  ImVec2 cup[15];
  const ImVec2 centre = frac(box, 0.5f, 0.5f);
  const float radius = 0.26f * box.GetWidth();
  // Fifteen points make 14 equal steps from 0 to pi. Screen y grows downward, so they trace the
  // lower half circle, whose lowest point in a square box is 0.5 + 0.26 = 0.76, just where the
  // stem begins.
  for (int k = 0; k < 15; ++k) {
    const double a = k * std::numbers::pi / 14.0;
    cup[k] = {centre.x + radius * static_cast<float>(std::cos(a)), centre.y + radius * static_cast<float>(std::sin(a))};
  }
  dl->AddPolyline(cup, 15, col, ImDrawFlags_None, s);
  dl->AddLine(frac(box, 0.5f, 0.76f), frac(box, 0.5f, 0.88f), col, s);
  dl->AddLine(frac(box, 0.33f, 0.88f), frac(box, 0.67f, 0.88f), col, s);
  // The slash is 1.15 times the stroke; 3.45 is that same factor at the cap of 3.
  if (dimmed) dl->AddLine(frac(box, 0.12f, 0.88f), frac(box, 0.88f, 0.12f), col, s > 3.0f ? 3.45f : s * 1.15f);
}

// Glyph, name and state of one row.
void row_heading(ImDrawList* dl, const AudioRow& row, const ImRect& rr, i18n::Lang lang) {
  const float L = rr.Min.x, T = rr.Min.y, R = rr.Max.x;
  const ImRect glyph({L + 12.0f, T + 10.0f}, {L + 32.0f, T + 30.0f});
  if (row.is_mic) {
    paint_mic_glyph(dl, glyph, glyph_color(row), row.dimmed());
  } else {
    theme::paint_volume_icon(dl, glyph, glyph_color(row), row.dimmed());
  }
  theme::draw_text(dl, {L + 42.0f, T + 9.0f}, tr(lang, row.label), 13.0f, name_color(row));
  const auto state = row_status(row);
  const std::string_view state_text = tr(lang, state.text);
  // Right-aligned by its measured width, ending 62 from the edge. The switch starts at 54, which
  // leaves a gap of 8 however long the translated state is.
  theme::draw_text(dl, {R - 62.0f - theme::text_size(state_text, 10.5f).x, T + 11.0f}, state_text, 10.5f,
                   state.color);
}

// The on/off switch (on = not muted); the muted state the user switched to.
std::optional<bool> row_switch(const AudioRow& row, const ImRect& rr, bool& switch_on, i18n::Lang lang) {
  std::optional<bool> muted;
  ImGui::SetCursorScreenPos({rr.Max.x - 54.0f, rr.Min.y + 8.0f});
  // Set again from the row on every call, so the row's muted flag decides and `switch_on` only
  // carries the value through the toggle. A muted row starts at false; a click makes it true and
  // the function returns muted = false.
  switch_on = !row.muted;
  if (theme::toggle_switch(switch_on, row.enabled, theme::GREEN).changed) muted = !switch_on;
  if (row.note) theme::hover_text(tr(lang, *row.note));
  return muted;
}

// The level meter; returns its rectangle.
ImRect level_meter(ImDrawList* dl, const AudioRow& row, const ImRect& rr) {
  const float L = rr.Min.x, T = rr.Min.y;
  const ImRect m({L + 42.0f, T + 34.0f}, {L + 42.0f + 0.36f * rr.GetWidth(), T + 41.0f});
  dl->AddRectFilled(m.Min, m.Max, im(Color{18, 20, 25, 255}), 2.0f);
  // The step of c + 1.5 below must use the same gap as cell_width, or the last cell would not end
  // at the meter's right edge.
  const float c = cell_width(m.GetWidth());
  const int lit = lit_cells(row.level);
  for (int k = 0; k < kMeterCells; ++k) {
    const float x = m.Min.x + k * (c + 1.5f);
    dl->AddRectFilled({x, m.Min.y}, {x + c, m.Max.y}, im(cell_color(k, lit, row.dimmed())), 1.0f);
  }
  return m;
}

// The volume bar 0..200 % right of the meter, with its percentage; the gain dragged to.
std::optional<float> volume_bar(ImDrawList* dl, const AudioRow& row, const ImRect& rr, float meter_right,
                                i18n::Lang lang) {
  const float T = rr.Min.y, R = rr.Max.x;
  // The 54 kept free on the right holds the percentage text, which is centred on T + 38, the
  // middle of the bar's 30 to 46.
  const ImRect b({meter_right + 14.0f, T + 30.0f}, {R - 54.0f, T + 46.0f});
  const float cy = b.GetCenter().y;
  const float r = knob_radius(b.GetHeight());
  // The knob's centre travels between x0 and x1, one radius inside the bar, so the knob never
  // sticks out. `len` is at least 1 because gain_at divides by it.
  const float x0 = b.Min.x + r, x1 = b.Max.x - r;
  const float len = std::max(b.GetWidth() - 2.0f * r, 1.0f);
  float g = row.gain;
  ImGui::SetCursorScreenPos(b.Min);
  // InvisibleButton does not take a zero size, and a narrow window can leave the bar no width.
  const ImVec2 bar_size(std::max(b.GetWidth(), 1.0f), b.GetHeight());
  std::optional<float> dragged;
  // The item stays active while the mouse button is held, so a drag goes on outside the bar and
  // gain_at clamps it. A disabled row gets a Dummy of the same size: nothing to drag, but still an
  // item to hover.
  if (row.enabled) {
    ImGui::InvisibleButton("##volume", bar_size);
    if (ImGui::IsItemActive()) {
      if (const auto next = gain_at(ImGui::GetIO().MousePos.x, x0, len, g)) {
        // `g` takes the new gain at once, so the knob and percentage drawn below already follow
        // the mouse in this frame.
        g = *next;
        dragged = g;
      }
    }
  } else {
    ImGui::Dummy(bar_size);
  }
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  dl->AddLine({x0, cy}, {x1, cy}, im(row.enabled ? theme::SURFACE_HOVER : theme::SURFACE), 3.0f);
  // Gain 0 to 2 maps to the whole track, so gain 1.0 lands at len / 2, where the tick drawn below
  // marks 100 %.
  const float knob_x = x0 + std::clamp(g / 2.0f, 0.0f, 1.0f) * len;
  dl->AddLine({x0, cy}, {knob_x, cy}, im(row.enabled && g > 0.0f ? theme::ACCENT : theme::DIM), 3.0f);
  dl->AddLine({x0 + len / 2.0f, cy - 6.0f}, {x0 + len / 2.0f, cy + 6.0f}, im(theme::BORDER), 1.0f);
  dl->AddCircleFilled({knob_x, cy}, r, im(!row.enabled ? theme::DIM : g > 0.0f ? theme::TEXT : theme::MUTED));
  if (row.enabled && hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  theme::hover_text(fmt::format("{} \u00b7 {}", tr(lang, Text::Volume), tr(lang, Text::AdjustableWhileRecording)));
  const std::string pct = percent_text(g);
  const ImVec2 ps = theme::text_size(pct, 10.5f);
  theme::draw_text(dl, {R - 12.0f - ps.x, T + 38.0f - ps.y / 2.0f}, pct, 10.5f, row.enabled ? theme::MUTED : theme::DIM);
  return dragged;
}

}  // namespace

void audio_card_header(i18n::Lang lang) {
  theme::Row row;
  row.next(13.0f);
  const ImRect box = take(13.0f, 13.0f);
  theme::paint_volume_icon(ImGui::GetWindowDrawList(), box, theme::MUTED, false);
  text_item(row, tr(lang, Text::Audio), 11.0f, theme::MUTED);
  const std::string_view hint = tr(lang, Text::AdjustableWhileRecording);
  const ImVec2 hs = theme::text_size(hint, 10.0f);
  row.next(hs.y);
  // Pushes the hint to the right edge. When it is wider than the room left, the shift is 0 and it
  // starts right after the title instead of moving back over it.
  ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x + std::max(row.remaining() - hs.x, 0.0f),
                             ImGui::GetCursorScreenPos().y});
  theme::label(hint, 10.0f, theme::DIM);
}

// Reserves the card as a single item, then places both rows inside it by absolute position. Index
// 0 is the system sound and 1 the microphone, in `rows`, `rects`, `switches` and the returned
// changes alike. An entry without a value means the user changed nothing there.
AudioChanges audio_card(const AudioFacts& facts, AudioSwitches& switches) {
  AudioChanges changes;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return changes;
  const auto lang = facts.settings.lang;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect a(pos, pos + ImVec2(ImGui::GetContentRegionAvail().x, 105.0f));
  ImGui::ItemSize(a);
  // A card scrolled out of view is not drawn and reports no changes, but ItemSize has already kept
  // its place in the layout.
  if (!ImGui::ItemAdd(a, ImGui::GetID("audio-card"))) return changes;
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImDrawList* dl = window->DrawList;
  dl->AddRectFilled(a.Min, a.Max, im(theme::SURFACE), 8.0f);
  dl->AddRect(a.Min, a.Max, im(theme::BORDER), 8.0f, ImDrawFlags_None, 1.0f);
  dl->AddLine({a.Min.x + 10.0f, a.Min.y + 52.0f}, {a.Max.x - 10.0f, a.Min.y + 52.0f}, im(theme::BORDER), 1.0f);

  const AudioRow rows[2] = {system_row(facts), mic_row(facts)};
  // The rows take 0 to 52 and 53 to 105, on either side of the separator line at 52.
  const ImRect rects[2] = {ImRect(a.Min, {a.Max.x, a.Min.y + 52.0f}), ImRect({a.Min.x, a.Min.y + 53.0f}, a.Max)};
  for (int i = 0; i < 2; ++i) {
    // Both rows use the id "##volume"; the index keeps the two bars apart, so dragging one does
    // not move the other.
    ImGui::PushID(i);
    row_heading(dl, rows[i], rects[i], lang);
    changes.muted[i] = row_switch(rows[i], rects[i], switches[i], lang);
    const ImRect meter = level_meter(dl, rows[i], rects[i]);
    changes.gain[i] = volume_bar(dl, rows[i], rects[i], meter.Max.x, lang);
    ImGui::PopID();
  }
  // The rows moved the cursor about inside the card. Putting it back to where ItemSize left it
  // makes the next item start below the card.
  ImGui::SetCursorScreenPos(after);
  return changes;
}

void audio_only_note(i18n::Lang lang) {
  theme::Row row;
  row.next(16.0f);
  const ImRect box = take(16.0f, 16.0f);
  theme::paint_speaker_icon(ImGui::GetWindowDrawList(), box, theme::DIM);
  text_item(row, tr(lang, Text::AudioOnlyNote), 10.5f, theme::DIM);
}

}  // namespace qor::ui::cards
