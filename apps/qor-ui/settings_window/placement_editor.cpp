/*
 * Draws the settings row that places an overlay: a 3×3 grid of anchor cells beside a column with a
 * unit button and two margin sliders. The editor picks the placement record for its target and
 * hands it by reference to the grid, the button and the sliders, which change it in place during
 * the frame. The save flag is shared by them all and is only ever raised, so a caller can gather
 * edits from several controls before acting on it. Hit testing, unit conversion and clamping are
 * kept apart from the drawing and touch no ImGui state.
 */
#include "qor-ui/settings_window/placement_editor.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "qor-ui/settings_window/settings_window.hpp"
#include "qor-ui/widgets/theme.hpp"

namespace qor::ui::placement {

namespace {

constexpr float kCellRadius = 7.0f;
constexpr float kCellOutline = 1.5f;
constexpr float kDotRadius = 3.6f;
constexpr float kSmallText = 10.0f;
constexpr float kUnitMinWidth = 26.0f;
constexpr float kUnitMinHeight = 16.0f;
constexpr float kMarginSliderWidth = 160.0f;

// 0 … 2 for a coordinate inside a cell's span along one axis, none in a gap or outside.
std::optional<int> axis_cell(float v) {
  // Must come before the cast, which truncates toward zero: a point slightly left of or above the
  // grid would otherwise count as cell 0.
  if (v < 0.0f) return std::nullopt;
  const int i = static_cast<int>(v / kCellPitch);
  if (i > 2) return std::nullopt;
  // The distance past the cell's own start decides between cell and gap; a point exactly at
  // kCellSide still belongs to the cell.
  if (v - static_cast<float>(i) * kCellPitch > kCellSide) return std::nullopt;
  return i;
}

void anchor_grid(PlacementSettings& place, bool enabled, bool& save) {
  const ImVec2 size(kGridSide, kGridSide);
  bool clicked = false;
  // When disabled, a Dummy reserves the same space, so the layout stays put while clicks and hover
  // are ignored.
  if (enabled) clicked = ImGui::InvisibleButton("##grid", size);
  else ImGui::Dummy(size);
  const ImVec2 min = ImGui::GetItemRectMin();
  std::optional<int> hovered_cell;
  if (enabled && ImGui::IsItemHovered()) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    hovered_cell = cell_at(mouse.x - min.x, mouse.y - min.y);
  }
  // The button covers the whole grid, gaps included, so a click counts only if the mouse is also
  // over a cell.
  if (clicked && hovered_cell) {
    // The cast relies on the anchor enumerators running row by row from 0 at top left to 8 at
    // bottom right, matching cell_at.
    place.anchor = static_cast<settings::PlacementAnchor>(*hovered_cell);
    save = true;
  }

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const int selected = static_cast<int>(place.anchor);
  // Dimmed with the rows around it when switched off.
  const auto look = [enabled](theme::Color c) {
    return theme::to_imgui(enabled ? c : palette::scaled(c, ImGui::GetStyle().DisabledAlpha));
  };
  for (int cell = 0; cell < 9; ++cell) {
    // Inverse of cell_at: cell 5 gives column 5 % 3 = 2 and row 5 / 3 = 1, and 1 * 3 + 2 is 5
    // again.
    const ImVec2 center(min.x + static_cast<float>(cell % 3) * kCellPitch + kCellSide * 0.5f,
                        min.y + static_cast<float>(cell / 3) * kCellPitch + kCellSide * 0.5f);
    theme::Color outline = theme::BORDER;
    if (!enabled) outline = theme::DIM;
    else if (cell == selected) outline = theme::ACCENT;
    else if (hovered_cell == cell) outline = theme::MUTED;
    dl->AddCircle(center, kCellRadius, look(outline), 0, kCellOutline);
    if (cell == selected)
      dl->AddCircleFilled(center, kDotRadius, look(enabled ? theme::ACCENT : theme::DIM));
  }
}

// Shared by the button and the editor's height calculation, so both agree. Text 10 wide needs 18
// and gets the minimum 26; text 20 wide gets 28.
ImVec2 unit_button_size(MarginUnit unit) {
  const ImVec2 text = theme::text_size(unit_suffix(unit), kSmallText);
  return ImVec2(std::max(kUnitMinWidth, text.x + 8.0f), std::max(kUnitMinHeight, text.y + 2.0f));
}

// A small framed button with the unit's text; a click converts both margins to the other unit.
void unit_button(PlacementSettings& place, bool& save) {
  const char* text = unit_suffix(place.unit);
  const ImVec2 size = unit_button_size(place.unit);
  const bool clicked = ImGui::InvisibleButton("##unit", size);
  const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  const ImGuiCol fill = ImGui::IsItemActive()    ? ImGuiCol_ButtonActive
                        : ImGui::IsItemHovered() ? ImGuiCol_ButtonHovered
                                                 : ImGuiCol_Button;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.Min, r.Max, ImGui::GetColorU32(fill), ImGui::GetStyle().FrameRounding);
  const ImVec2 ts = theme::text_size(text, kSmallText);
  theme::Color muted = theme::MUTED;
  // Carries the current style alpha into the hand-drawn text: an alpha of 0.5 gives lround(127.5)
  // = 128.
  muted.a = static_cast<std::uint8_t>(std::lround(255.0f * ImGui::GetStyle().Alpha));
  theme::draw_text(dl, ImVec2(r.GetCenter().x - ts.x * 0.5f, r.GetCenter().y - ts.y * 0.5f), text, kSmallText, muted);
  if (clicked) {
    place = switch_unit(place);
    save = true;
  }
}

void margin_row(const char* id, float& margin, MarginUnit unit, i18n::Lang lang, i18n::Text label, float label_width,
                bool enabled, bool& save) {
  const float limit = margin_limit(unit);
  // Brings an out-of-range margin back within the unit's limit before drawing, including one just
  // converted by the unit button. This alone does not raise save.
  margin = std::clamp(margin, 0.0f, limit);
  const float frame_h = ImGui::GetFrameHeight();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const std::string_view text = i18n::tr(lang, label);
  const ImVec2 ts = theme::text_size(text, kSmallText);
  theme::Color dim = theme::DIM;
  dim.a = static_cast<std::uint8_t>(std::lround(255.0f * ImGui::GetStyle().Alpha));
  theme::draw_text(ImGui::GetWindowDrawList(), ImVec2(start.x, start.y + (frame_h - ts.y) * 0.5f), text, kSmallText,
                   dim);
  // Text painted through the draw list takes no layout space, so this reserves it; label_width
  // makes both sliders start at the same x.
  ImGui::Dummy(ImVec2(std::max(ts.x, label_width), frame_h));
  ImGui::SameLine();
  // Uses the free width, kept between 40 and 160: 100 free gives 100, 300 gives 160, and 20 still
  // gives 40.
  ImGui::SetNextItemWidth(std::min(kMarginSliderWidth, std::max(40.0f, ImGui::GetContentRegionAvail().x)));
  const std::string format = settings_window::auto_format(margin, unit_suffix(unit));
  {
    const theme::SliderBar bar;
    // NoRoundToFormat keeps the value from being rounded to the displayed digits, and AlwaysClamp
    // also limits values typed in with Ctrl+Click.
    if (ImGui::SliderFloat(id, &margin, 0.0f, limit, format.c_str(),
                           ImGuiSliderFlags_NoRoundToFormat | ImGuiSliderFlags_AlwaysClamp))
      save = true;
    theme::SliderBar::paint(limit > 0.0f ? margin / limit : 0.0);
  }
  if (enabled && ImGui::IsItemHovered()) theme::hover_text(i18n::tr(lang, Text::MarginPercentHelp));
}

}  // namespace

float margin_limit(MarginUnit unit) { return unit == MarginUnit::Pixels ? 500.0f : 40.0f; }

const char* unit_suffix(MarginUnit unit) { return unit == MarginUnit::Pixels ? "px" : "%"; }

// Takes coordinates relative to the grid's top left corner. Both axes must hit a cell, so a point
// in a gap on either one gives none.
std::optional<int> cell_at(float x, float y) {
  const auto c = axis_cell(x);
  const auto r = axis_cell(y);
  if (!c || !r) return std::nullopt;
  return *r * 3 + *c;
}

// Works on a copy and rounds to whole units, so switching there and back can lose precision: with
// a reference of 1000, 14 px becomes 1 % and then 10 px. The result is not clamped here.
PlacementSettings switch_unit(PlacementSettings place) {
  if (place.unit == MarginUnit::Percent) {
    place.margin_x = std::round(kReferenceWidth * place.margin_x / 100.0f);
    place.margin_y = std::round(kReferenceHeight * place.margin_y / 100.0f);
    place.unit = MarginUnit::Pixels;
  } else {
    place.margin_x = std::round(100.0f * place.margin_x / kReferenceWidth);
    place.margin_y = std::round(100.0f * place.margin_y / kReferenceHeight);
    place.unit = MarginUnit::Percent;
  }
  return place;
}

void clamp_margins(PlacementSettings& place) {
  const float limit = margin_limit(place.unit);
  place.margin_x = std::clamp(place.margin_x, 0.0f, limit);
  place.margin_y = std::clamp(place.margin_y, 0.0f, limit);
}

void editor(settings::Settings& s, Target target, bool enabled, bool& save) {
  PlacementSettings& place =
      target == Target::Watermark ? s.watermark_place : s.camera_place;
  const i18n::Lang lang = s.lang;
  // The child ids such as "##grid" and "##unit" are the same for every target; the pushed id keeps
  // two editors in one window from clashing.
  ImGui::PushID(static_cast<int>(target));
  {
    settings_window::Row row(lang, Text::Position, enabled);
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const float frame_h = ImGui::GetFrameHeight();
    // Height of the button plus two slider rows, each with the spacing above it: 16 + 2 * (4 + 20)
    // = 64. The taller of this and the grid sets the row height, and the shorter is centred,
    // floored to whole pixels.
    const float column_h = unit_button_size(place.unit).y + 2.0f * (spacing + frame_h);
    const float height = std::max(kGridSide, column_h);

    row.place(height);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + std::floor((height - kGridSide) * 0.5f)));
    anchor_grid(place, enabled, save);

    row.place(height);
    const ImVec2 col = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(col.x, col.y + std::floor((height - column_h) * 0.5f)));
    // The group holds the left edge at the column's x, so the slider rows start below the button
    // and not at the window's edge.
    ImGui::BeginGroup();
    unit_button(place, save);
    // The two sliders line up behind the longer label.
    const float label_w = std::max(theme::text_size(i18n::tr(lang, Text::SideMargin), kSmallText).x,
                                   theme::text_size(i18n::tr(lang, Text::TopBottomMargin), kSmallText).x);
    // The unit is read again after unit_button, so a click on it already gives both sliders the
    // new limit and suffix in the same frame.
    margin_row("##margin_x", place.margin_x, place.unit, lang, Text::SideMargin, label_w, enabled, save);
    margin_row("##margin_y", place.margin_y, place.unit, lang, Text::TopBottomMargin, label_w, enabled, save);
    ImGui::EndGroup();
  }
  ImGui::PopID();
}

}  // namespace qor::ui::placement
