#pragma once
// Small drawing helpers the main window's cards share.

#include <cmath>
#include <string_view>

#include "qor-ui/widgets/theme.hpp"  // ImGui with its vector operators

namespace qor::ui::cards::draw {

inline ImU32 im(theme::Color c) { return theme::to_imgui(c); }

// A point of `r` as fractions of its width and height.
inline ImVec2 frac(const ImRect& r, float fx, float fy) {
  return {r.Min.x + fx * r.GetWidth(), r.Min.y + fy * r.GetHeight()};
}

// Takes a w × h item (hover only) at the cursor and returns its rectangle.
inline ImRect take(float w, float h) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, h));
  return ImRect(pos, pos + ImVec2(w, h));
}

// A text in the row; one longer than the room left in the row wraps there, centred on the row.
void text_item(theme::Row& row, std::string_view text, float size, theme::Color c);

}  // namespace qor::ui::cards::draw
