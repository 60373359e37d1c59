#pragma once
// The program's vector icons, painted with ImGui's draw list into a rectangle of any size: line art whose
// strokes thicken with the rectangle.

#ifndef IMGUI_DEFINE_MATH_OPERATORS
#define IMGUI_DEFINE_MATH_OPERATORS  // ImVec2 arithmetic for the painters
#endif
#include <imgui.h>
#include <imgui_internal.h>

#include "qor-ui/widgets/palette.hpp"

namespace qor::ui::icons {

using palette::Color;

// Line width of an icon drawn into a rectangle of this width: 0.085 × width within 1.2..3.
float stroke_width(float rect_width);

// Each paints into `r` in `c`; a colour of zero alpha draws nothing.
using IconPainter = void (*)(ImDrawList* dl, const ImRect& r, Color c);

void paint_video_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_record_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_speaker_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_watermark_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_webcam_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_mouse_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_camera_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_keyboard_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_refresh_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_gpu_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_cpu_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_globe_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_folder_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_check_icon(ImDrawList* dl, const ImRect& r, Color c);
void paint_volume_icon(ImDrawList* dl, const ImRect& r, Color c, bool crossed);
// The settings gear: a ring and eight teeth.
void paint_gear_icon(ImDrawList* dl, const ImRect& r, Color c);
// The toast's warning sign: a triangle outline, a bar and a dot.
void paint_warning_icon(ImDrawList* dl, const ImRect& r, Color c);

}  // namespace qor::ui::icons
