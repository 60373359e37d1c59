/*
 * Paints the program's widgets straight into the current ImGui window's draw list and installs the
 * matching style. A widget reserves its rectangle at the layout cursor, registers it as an item,
 * and then paints, so a skipped window or clipped item ends the call early. Clickable widgets
 * share one interaction helper, and text is measured and drawn with the same font choice so that
 * both agree. Nothing is kept here between frames except the repaint hook; a switch's animation
 * progress lives in the window's own storage. Row, gap and SliderBar work on ImGui's cursor, last
 * item or style stack, so their place among the ImGui calls matters.
 */
#include "qor-ui/widgets/theme.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "qor-ui/desktop/fonts.hpp"
#include "qor-ui/model/text_wrap.hpp"

namespace qor::ui::theme {
namespace {

// The one hook shared by the animated widgets, created empty on first use so that it exists
// whatever calls it first.
std::function<void()>& repaint_hook() {
  static std::function<void()> hook;
  return hook;
}

// Hashes a fixed name with the item's id as seed, so the animation value gets a key of its own in
// the window's storage, apart from anything kept under the plain id.
ImGuiID storage_id(ImGuiID id) { return ImHashStr("qor-switch-anim", 0, id); }

}  // namespace

float pulse_level(double t) {
  // The inner bracket maps the sine to 0..1, which is then fitted into 0.45..1: t = 0 gives 0.45 +
  // 0.55 × 0.5 = 0.725, t = 0.4 the peak 1, t = 1.2 the low 0.45.
  return static_cast<float>(0.45 + 0.55 * (0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * t / 1.6)));
}

float ease_out_cubic(float x) {
  const float d = x - 1.0f;
  return 1.0f + d * d * d;
}

void set_repaint_hook(std::function<void()> hook) { repaint_hook() = std::move(hook); }

void request_repaint() {
  // Calling an empty std::function throws, so having no hook simply means no request.
  if (repaint_hook()) repaint_hook()();
}

// ---- Widgets ----------------------------------------------------------------------------------------

namespace {

// Whether the items being submitted now sit in a disabled area.
bool area_disabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }


// Registers `bb` as an item; clickable ones run the button logic, the rest only report hovering.
Response interact(const ImRect& bb, ImGuiID id, bool clickable) {
  Response resp;
  // The space is claimed before the clipping test, so an item scrolled out of view still takes its
  // place and the layout does not shift.
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, id)) return resp;
  // In a disabled area, or with `clickable` false, the button logic is not run at all, so
  // `clicked` and `held` stay false.
  if (clickable && !area_disabled()) {
    bool hovered = false, held = false;
    resp.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    resp.held = held;
  }
  // Asks about the last item, so it has to follow ItemAdd with no other item between. Disabled
  // items report hovering too; callers that want a hover effect must check for that themselves.
  resp.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  return resp;
}

}  // namespace

void status_dot(Color color, bool pulse) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImRect bb(window->DC.CursorPos, window->DC.CursorPos + ImVec2(12.0f, 12.0f));
  ImGui::ItemSize(bb);
  // A clipped dot returns before asking for a repaint, so a pulsing dot out of view does not keep
  // the frames coming.
  if (!ImGui::ItemAdd(bb, 0)) return;
  ImDrawList* dl = window->DrawList;
  const ImVec2 centre = bb.GetCenter();
  if (!pulse) {
    dl->AddCircleFilled(centre, 4.0f, to_imgui(color));
    return;
  }
  const float l = pulse_level(ImGui::GetTime());
  request_repaint();
  // Scaling all four premultiplied components changes the opacity and keeps the hue. At l = 1 the
  // halo of RED is (57, 18, 19, 64), a quarter as strong as the dot drawn over it.
  dl->AddCircleFilled(centre, 6.0f, to_imgui(scaled(color, 0.25 * l)));
  dl->AddCircleFilled(centre, 4.0f, to_imgui(scaled(color, l)));
}

// Without an ImGui context there is no style to read, and the colour passes unchanged.
Color faded(Color c) { return ImGui::GetCurrentContext() ? scaled(c, ImGui::GetStyle().Alpha) : c; }

Response toggle_switch(bool& value, bool enabled, Color on_color) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return {};
  // The address is the identity across frames: a flag that moves in memory, such as a fresh local
  // copy each frame, loses its press and its animation.
  const ImGuiID id = window->GetID(&value);
  const ImRect bb(window->DC.CursorPos, window->DC.CursorPos + ImVec2(42.0f, 22.0f));
  Response resp = interact(bb, id, enabled);
  const bool live = enabled && !area_disabled();
  if (resp.clicked) {
    // The flip happens before the target is worked out below, so the knob starts moving in the
    // same frame as the click.
    value = !value;
    resp.changed = true;
    ImGui::MarkItemEdited(id);
  }

  // Linear progress towards the flag kept per switch; -1 marks a switch seen for the first time.
  float* x = window->StateStorage.GetFloatRef(storage_id(id), -1.0f);
  const float target = value ? 1.0f : 0.0f;
  constexpr float kAnimSeconds = 1.0f / 12.0f;
  // A switch seen for the first time starts at rest on its side instead of sliding there.
  if (*x < 0.0f) *x = target;
  if (*x != target) {
    // Full travel takes 1/12 s: at 60 frames per second a step is 12 / 60 = 0.2, five frames in
    // all. The min and max land exactly on the target, which is what ends the repaint requests.
    const float step = ImGui::GetIO().DeltaTime / kAnimSeconds;
    *x = target > *x ? std::min(target, *x + step) : std::max(target, *x - step);
    request_repaint();
  }
  // The curve is mirrored for switching off, so the knob starts fast and settles slowly both ways.
  // Halfway through, x = 0.5 puts it at 0.875 when going on and at 0.125 when going off.
  const float t = value ? ease_out_cubic(*x) : 1.0f - ease_out_cubic(1.0f - *x);

  ImDrawList* dl = window->DrawList;
  // A switch that is not enabled drops `on_color`, leaving the knob's position alone to show its
  // value.
  const Color fill = enabled ? mix(Color{48, 53, 62, 255}, on_color, t) : SURFACE;
  const Color outline = enabled ? BORDER : SURFACE_HOVER;
  dl->AddRectFilled(bb.Min, bb.Max, to_imgui(faded(fill)), 11.0f);
  dl->AddRect(bb.Min, bb.Max, to_imgui(faded(outline)), 11.0f, ImDrawFlags_None, 1.0f);
  // The knob's centre stays 11 from either end, so it travels 42 − 22 = 20 points.
  const float knob_x = bb.Min.x + 11.0f + t * (bb.GetWidth() - 22.0f);
  dl->AddCircleFilled({knob_x, bb.GetCenter().y}, 8.0f, to_imgui(faded(enabled ? TEXT : DIM)));
  if (live && resp.hovered) hand_cursor();
  return resp;
}

Response option_button(IconPainter icon, std::string_view label, bool selected, bool enabled) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return {};
  // The label is the identity, so two buttons with the same label under one ImGui id scope would
  // clash.
  const ImGuiID id = window->GetID(label.data(), label.data() + label.size());
  const ImVec2 label_size = text_size(label, 12.0f);
  // The 30 points around the label are 5 of margin, the 14-point icon, a gap of 4, and 7 on the
  // right; the label therefore starts at 23.
  const ImRect bb(window->DC.CursorPos, window->DC.CursorPos + ImVec2(label_size.x + 30.0f, 24.0f));
  const Response resp = interact(bb, id, enabled);
  const bool live = enabled && !area_disabled();

  const Color label_color = !live ? DIM : (selected || resp.hovered) ? TEXT : MUTED;
  const Color icon_color = selected ? ACCENT : label_color;
  ImDrawList* dl = window->DrawList;
  if (selected) {
    dl->AddRectFilled(bb.Min, bb.Max, to_imgui(faded(at(ACCENT, 30))), 5.0f);
    dl->AddRect(bb.Min, bb.Max, to_imgui(faded(at(ACCENT, 70))), 5.0f, ImDrawFlags_None, 1.0f);
  } else if (live && resp.hovered) {
    dl->AddRectFilled(bb.Min, bb.Max, to_imgui(SURFACE_HOVER), 5.0f);
  }
  const ImVec2 icon_min = bb.Min + ImVec2(5.0f, 5.0f);
  icon(dl, ImRect(icon_min, icon_min + ImVec2(14.0f, 14.0f)), faded(icon_color));
  // The label colour goes in as it is, because draw_text applies faded() itself; fading it here as
  // well would dim it twice.
  draw_text(dl, {bb.Min.x + 23.0f, bb.GetCenter().y - label_size.y / 2.0f}, label, 12.0f, label_color);
  if (live && resp.hovered) hand_cursor();
  return resp;
}

Response icon_button(const char* id_text, float side) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return {};
  const ImGuiID id = window->GetID(id_text);
  const ImRect bb(window->DC.CursorPos, window->DC.CursorPos + ImVec2(side, side));
  Response resp = interact(bb, id, true);
  // interact() reports hovering in a disabled area too, so the highlight and the cursor need this
  // extra test.
  const bool hot = resp.hovered && !area_disabled();
  ImDrawList* dl = window->DrawList;
  if (hot) {
    dl->AddRectFilled(bb.Min, bb.Max, to_imgui(SURFACE_HOVER), 6.0f);
    hand_cursor();
  }
  ImRect inner = bb;
  // A negative Expand shrinks: at side 24 the icon is inset by 5.28 all round and comes out 13.44
  // wide.
  inner.Expand(-0.22f * side);
  paint_folder_icon(dl, inner, faded(hot ? ACCENT : MUTED));
  return resp;
}

void hover_text(std::string_view text) {
  // Refers to the last submitted item, so call this right after the item it explains.
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  // TextUnformatted bypasses text_size and draw_text, which make this call for other text, so it
  // is made here.
  fonts::add_glyph_text(text);
  // Wrapped to what fits inside the window (and to a readable measure), so no end runs off the edge.
  const ImGuiStyle& style = ImGui::GetStyle();
  const float room = ImGui::GetIO().DisplaySize.x - 2.0f * (style.WindowPadding.x + style.DisplaySafeAreaPadding.x);
  // A 300-point display with paddings of 8 and 3 leaves 278 and wraps there; a 420-point one
  // leaves 398 and is held to 320.
  const float wrap = std::clamp(room, 60.0f, kHoverTextMeasure);
  ImGui::BeginTooltip();
  // The wrap position is counted from the window's left edge, not from the cursor, so the cursor's
  // offset is added.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void hand_cursor() { ImGui::SetMouseCursor(ImGuiMouseCursor_Hand); }

// ---- Text -------------------------------------------------------------------------------------------

ImFont* font_for(float size, ImFont* font) {
  const bool mono = font != nullptr && font == fonts::mono_font();
  if (font != nullptr && !mono) return font;  // a face the caller chose itself
  // When there is no baked face for this size, the caller's monospace font or else ImGui's current
  // font is used.
  if (ImFont* baked = fonts::font_at(size, mono)) return baked;
  return font != nullptr ? font : ImGui::GetFont();
}

ImVec2 text_size(std::string_view text, float size, ImFont* font, float wrap_width) {
  fonts::add_glyph_text(text);
  // Uses the same font_for choice as draw_text, so a box sized here matches what is painted later.
  return font_for(size, font)->CalcTextSizeA(size, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
}

void draw_text(ImDrawList* dl, ImVec2 pos, std::string_view text, float size, Color c, ImFont* font,
               float wrap_width) {
  fonts::add_glyph_text(text);
  dl->AddText(font_for(size, font), size, pos, to_imgui(faded(c)), text.data(), text.data() + text.size(), wrap_width);
}

// Works on whole UTF-8 characters: it grows a head and a tail one character at a time and keeps
// the last combination that fits around the ellipsis.
std::string fit_middle(std::string_view text, float size, float width, ImFont* font) {
  if (text_size(text, size, font).x <= width) return std::string(text);
  // Scalar values start at every byte that is not a continuation byte.
  std::vector<std::size_t> starts;
  // Cutting only at these offsets keeps multi-byte characters intact: two three-byte characters
  // give the starts 0 and 3.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  const std::size_t n = starts.size();
  // `head` and `tail` count characters, not bytes. Their sum must not exceed n, or the two ends
  // would overlap.
  auto joined = [&](std::size_t head, std::size_t tail) {
    const std::size_t head_end = head < n ? starts[head] : text.size();
    const std::size_t tail_start = tail > 0 ? starts[n - tail] : text.size();
    return std::string(text.substr(0, head_end)) + "\u2026" + std::string(text.substr(tail_start));
  };
  // Characters go to the end first (the folder's own name), then to the start, about three to two.
  std::size_t head = 0, tail = 0;
  // The counts grow as (0,1), (1,1), (1,2), (2,2), (2,3), (2,4), (3,4). The first character that
  // does not fit ends the search without trying the other end. If nothing fits beside it, the
  // ellipsis alone is returned, even when that is wider than `width`.
  while (head + tail < n) {
    const bool to_tail = tail * 2 <= head * 3;
    const std::size_t h = head + (to_tail ? 0 : 1), t = tail + (to_tail ? 1 : 0);
    if (text_size(joined(h, t), size, font).x > width) break;
    head = h;
    tail = t;
  }
  return joined(head, tail);
}

void label(std::string_view text, float size, Color c, ImFont* font, float wrap_width) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImRect bb(window->DC.CursorPos, window->DC.CursorPos + text_size(text, size, font, wrap_width));
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, 0)) return;
  draw_text(window->DrawList, bb.Min, text, size, c, font, wrap_width);
}

// ---- Layout -----------------------------------------------------------------------------------------

namespace {
// The interactive row height of the program's style.
constexpr float kRowHeight = 26.0f;
}  // namespace

Row::Row(float height)
    : origin_(ImGui::GetCursorScreenPos()),
      width_(ImGui::GetContentRegionAvail().x),
      height_(height > 0.0f ? height : std::max(kRowHeight, ImGui::GetFrameHeight())) {}

// Goes back to the start and submits one item of the row's full size, so what follows begins below
// the row however tall its items were or wherever the cursor was left.
Row::~Row() {
  ImGui::SetCursorScreenPos(origin_);
  ImGui::Dummy(ImVec2(width_, height_));
}

void Row::next(float item_height) {
  // Rounded to whole points to keep items off half pixels: a 12-point item in a 40-point row sits
  // 14 below the top.
  const float y = origin_.y + std::round((height_ - item_height) / 2.0f);
  if (first_) {
    ImGui::SetCursorScreenPos({origin_.x, y});
    first_ = false;
  } else {
    // SameLine supplies x, the end of the previous item plus the spacing, but also restores that
    // item's y, so y is set again. It relies on an item having been submitted since the last
    // next().
    ImGui::SameLine();
    ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, y});
  }
}

// Turns negative once the items run past the right edge.
float Row::remaining() const { return origin_.x + width_ - ImGui::GetCursorScreenPos().x; }

void gap(float points) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 pos = window->DC.CursorPos;
  // The layout has already put its item spacing below the last item: a gap takes the place of that
  // spacing instead of adding to it. A gap right after another one adds on.
  const float item_bottom = window->DC.CursorPosPrevLine.y + window->DC.PrevLineSize.y;
  // ImGui floors the cursor's y after an item, so the comparison floors too. With an item ending
  // at 122 and a spacing of 8 the cursor is at 130: gap(12) moves it to 134, not 142, and a
  // following gap(4) finds 134 ≠ 130 and goes on to 138.
  const bool spaced = pos.y == IM_FLOOR(item_bottom + ImGui::GetStyle().ItemSpacing.y);
  ImGui::SetCursorScreenPos({pos.x, (spaced ? item_bottom : pos.y) + points});
}

// ---- Toast ------------------------------------------------------------------------------------------

namespace {

// A message longer than the strip wraps, and the strip grows to hold it: it is the only word on what
// happened, so none of it may be cut off.
std::string toast_lines(const Toast& toast, float width) {
  // The text starts 30 points in and keeps 10 free on the right; the lower bound keeps the wrap
  // width positive in a very narrow strip.
  const float wrap = std::max(width - 40.0f, 40.0f);
  return text_wrap::wrap(toast.text, wrap, [](std::string_view piece) { return text_size(piece, 12.0f).x; });
}

// One 12-point line needs 26 and gets the minimum of 34; three lines give 36 + 14 = 50.
float strip_height(const ImVec2& text) { return std::max(34.0f, text.y + 14.0f); }

}  // namespace

// Shares toast_lines and strip_height with toast_strip, so the height a caller reserves is the
// height painted. Change the two together.
float toast_height(const Toast& toast, float width) { return strip_height(text_size(toast_lines(toast, width), 12.0f)); }

void toast_strip(const Toast& toast) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 pos = window->DC.CursorPos;
  const float width = ImGui::GetContentRegionAvail().x;
  const std::string text = toast_lines(toast, width);
  // Measured without a wrap width because toast_lines has already broken the text.
  const ImVec2 size = text_size(text, 12.0f);
  const ImRect t(pos, pos + ImVec2(width, strip_height(size)));
  ImGui::ItemSize(t);
  if (!ImGui::ItemAdd(t, 0)) return;
  ImDrawList* dl = window->DrawList;
  dl->AddRectFilled(t.Min, t.Max, to_imgui(at(toast.color, 14)), 6.0f);
  dl->AddRect(t.Min, t.Max, to_imgui(at(toast.color, 50)), 6.0f, ImDrawFlags_None, 1.0f);
  const float cy = t.GetCenter().y;
  const ImRect icon({t.Min.x + 9.0f, cy - 7.0f}, {t.Min.x + 23.0f, cy + 7.0f});
  // The exact colour picks the icon: only GREEN gets the check mark, any other colour the warning
  // sign.
  if (toast.color == GREEN) {
    paint_check_icon(dl, icon, GREEN);
  } else {
    paint_warning_icon(dl, icon, toast.color);
  }
  draw_text(dl, {t.Min.x + 30.0f, std::round(cy - size.y / 2.0f)}, text, 12.0f, TEXT);
}

// ---- Sliders ----------------------------------------------------------------------------------------

SliderBar::SliderBar() {
  // Hides the toolkit's grab in both its states. The object must live across the slider call, and
  // the destructor pops exactly these two colours.
  ImGui::PushStyleColor(ImGuiCol_SliderGrab, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_SliderGrabActive, ImVec4(0, 0, 0, 0));
}

SliderBar::~SliderBar() { ImGui::PopStyleColor(2); }

void SliderBar::paint(double fraction) {
  // Reads the last item's rectangle, so paint() must come after the slider and before another
  // item.
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const float inset = ImGui::GetStyle().FrameRounding + 2.0f;  // clear of the rounded corners
  const float left = min.x + inset;
  // Keeps the bar from turning inside out in a frame narrower than both insets.
  const float right = std::max(left, max.x - inset);
  const float y0 = max.y - 5.0f, y1 = max.y - 2.0f;
  // For a frame 212 wide with rounding 4 the bar runs from 6 to 206, and a fraction of 0.25 fills
  // it up to 56.
  const float filled = left + (right - left) * static_cast<float>(std::clamp(fraction, 0.0, 1.0));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Through the style's alpha, so a disabled slider's bar is greyed with it.
  dl->AddRectFilled({left, y0}, {right, y1}, ImGui::GetColorU32(to_imgui_vec4(BORDER)), 1.5f);
  const Color fill = ImGui::IsItemActive() ? TEXT : ACCENT;
  dl->AddRectFilled({left, y0}, {filled, y1}, ImGui::GetColorU32(to_imgui_vec4(fill)), 1.5f);
}

// ---- Style ------------------------------------------------------------------------------------------

void apply_style() {
  ImGuiStyle& style = ImGui::GetStyle();
  // Fills in the whole dark colour table first, so entries not set below still have a value;
  // called later it would overwrite them.
  ImGui::StyleColorsDark(&style);
  auto set = [&style](ImGuiCol col, Color c) { style.Colors[col] = to_imgui_vec4(c); };
  constexpr Color kPanel{21, 23, 28, 255};
  constexpr Color kSunken{16, 18, 22, 255};
  constexpr Color kRest{38, 42, 50, 255};
  constexpr Color kHovered{47, 52, 62, 255};
  constexpr Color kPressed{56, 62, 74, 255};
  // The selection colour is given in straight alpha.
  const ImVec4 selection(76 / 255.0f, 154 / 255.0f, 229 / 255.0f, 115 / 255.0f);

  set(ImGuiCol_Text, TEXT);
  set(ImGuiCol_TextDisabled, DIM);
  set(ImGuiCol_WindowBg, kPanel);  // the program's windows are full-window panels
  set(ImGuiCol_PopupBg, SURFACE);
  set(ImGuiCol_Border, BORDER);
  set(ImGuiCol_FrameBg, kRest);
  set(ImGuiCol_FrameBgHovered, kHovered);
  set(ImGuiCol_FrameBgActive, kPressed);
  set(ImGuiCol_Button, kRest);
  set(ImGuiCol_ButtonHovered, kHovered);
  set(ImGuiCol_ButtonActive, kPressed);
  // Written directly, not through set(): that would treat the value as premultiplied and divide by
  // alpha, turning red 76 into 169.
  style.Colors[ImGuiCol_Header] = selection;  // selected entries
  set(ImGuiCol_HeaderHovered, kHovered);
  set(ImGuiCol_HeaderActive, kPressed);
  set(ImGuiCol_Separator, BORDER);
  set(ImGuiCol_ScrollbarBg, kSunken);
  set(ImGuiCol_ScrollbarGrab, kRest);
  set(ImGuiCol_ScrollbarGrabHovered, kHovered);
  set(ImGuiCol_ScrollbarGrabActive, kPressed);
  set(ImGuiCol_SliderGrab, ACCENT);
  set(ImGuiCol_SliderGrabActive, TEXT);
  set(ImGuiCol_CheckMark, TEXT);
  set(ImGuiCol_TitleBg, SURFACE);
  set(ImGuiCol_TitleBgActive, SURFACE);
  style.Colors[ImGuiCol_TextSelectedBg] = selection;
  style.Colors[ImGuiCol_NavHighlight] = to_imgui_vec4(TEXT);

  style.WindowBorderSize = 1.0f;
  style.PopupBorderSize = 1.0f;
  // Row::next (through SameLine) and gap() work with this spacing, so changing it moves the
  // program's own layout too.
  style.ItemSpacing = ImVec2(8.0f, 8.0f);
  style.FramePadding = ImVec2(10.0f, 6.0f);
  // SliderBar::paint derives its inset from this rounding.
  style.FrameRounding = 4.0f;
  style.PopupRounding = 4.0f;
  style.GrabRounding = 4.0f;
  style.WindowRounding = 6.0f;
}

}  // namespace qor::ui::theme
