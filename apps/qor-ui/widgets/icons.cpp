/*
 * Draws line-art icons by appending shapes to an ImGui draw list. Each painter gives its geometry
 * as fractions of the rectangle, which `frac` turns into screen points, while radii and stroke
 * widths follow the rectangle's width alone; the icons therefore keep their proportions in a
 * square and distort in other shapes. No state is kept between calls, and within a painter the
 * parts share one packed colour.
 */
#include "qor-ui/widgets/icons.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <utility>

namespace qor::ui::icons {
namespace {

using palette::to_imgui;

// A point of `r` given as fractions of its width and height.
ImVec2 frac(const ImRect& r, float fx, float fy) {
  // Fractions are not clamped, so a value outside 0..1 lands outside the rectangle. With y growing
  // downwards, fy = 0 is the top edge.
  return {r.Min.x + fx * r.GetWidth(), r.Min.y + fy * r.GetHeight()};
}

// Corner radius as a fraction of the width, in whole points: 0.08 of 20 is 1.6 and becomes 2,
// while 0.04 of 12 is 0.48 and becomes 0, a square corner.
float corner(const ImRect& r, float f) { return std::round(f * r.GetWidth()); }

void line(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 col, float w) { dl->AddLine(a, b, col, w); }

void polyline(ImDrawList* dl, const ImRect& r, std::initializer_list<std::pair<float, float>> pts, ImU32 col,
              float w, bool closed) {
  // Room for 16 points, with no check against the list's length; the longest list passed here has
  // 6. Enlarge the buffer before adding a longer outline.
  ImVec2 buf[16];
  int n = 0;
  for (const auto& [fx, fy] : pts) buf[n++] = frac(r, fx, fy);
  // A closed outline gets its last edge from the flag, so the lists don't repeat their first
  // point.
  dl->AddPolyline(buf, n, col, closed ? ImDrawFlags_Closed : ImDrawFlags_None, w);
}

void rect_outline(ImDrawList* dl, const ImRect& r, float x0, float y0, float x1, float y1, float radius, ImU32 col,
                  float w) {
  dl->AddRect(frac(r, x0, y0), frac(r, x1, y1), col, radius, ImDrawFlags_None, w);
}

}  // namespace

// The lower limit keeps small icons visible (14 wide: 1.19 becomes 1.2), and the upper one stops
// the growth from a width of about 35.
float stroke_width(float rect_width) { return std::clamp(0.085f * rect_width, 1.2f, 3.0f); }

void paint_video_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  const ImU32 col = to_imgui(c);
  const float w = stroke_width(r.GetWidth());
  rect_outline(dl, r, 0.08f, 0.18f, 0.92f, 0.68f, corner(r, 0.08f), col, w);
  line(dl, frac(r, 0.5f, 0.68f), frac(r, 0.5f, 0.82f), col, w);
  // The base line sits 0.04 below the stand's end, and its own thickness closes that distance at
  // small sizes: at 20 wide the distance is 0.8 and half the stroke is 0.85.
  line(dl, frac(r, 0.3f, 0.86f), frac(r, 0.7f, 0.86f), col, w);
}

void paint_record_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  dl->AddCircleFilled(r.GetCenter(), 0.33f * r.GetWidth(), to_imgui(c));
}

void paint_speaker_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  polyline(dl, r, {{0.18f, 0.38f}, {0.36f, 0.38f}, {0.60f, 0.16f}, {0.60f, 0.84f}, {0.36f, 0.62f}, {0.18f, 0.62f}},
           to_imgui(c), stroke_width(r.GetWidth()), true);
}

void paint_watermark_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  const ImU32 col = to_imgui(c);
  rect_outline(dl, r, 0.12f, 0.18f, 0.88f, 0.82f, corner(r, 0.06f), col, stroke_width(r.GetWidth()));
  dl->AddRectFilled(frac(r, 0.52f, 0.52f), frac(r, 0.82f, 0.74f), col, corner(r, 0.04f));
}

void paint_webcam_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  const ImU32 col = to_imgui(c);
  const float w = stroke_width(r.GetWidth());
  const ImVec2 centre = frac(r, 0.5f, 0.44f);
  // A segment count of 0 lets ImGui choose one to suit the radius, so the circle stays smooth at
  // larger sizes.
  dl->AddCircle(centre, 0.28f * r.GetWidth(), col, 0, w);
  dl->AddCircleFilled(centre, 0.1f * r.GetWidth(), col);
  line(dl, frac(r, 0.5f, 0.72f), frac(r, 0.5f, 0.86f), col, w);
  line(dl, frac(r, 0.3f, 0.86f), frac(r, 0.7f, 0.86f), col, w);
}

void paint_mouse_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  const ImU32 col = to_imgui(c);
  const float w = stroke_width(r.GetWidth());
  // The radius of 0.24 is half of the outline's 0.48 width, which rounds the short ends into a
  // capsule.
  rect_outline(dl, r, 0.26f, 0.10f, 0.74f, 0.90f, corner(r, 0.24f), col, w);
  line(dl, frac(r, 0.5f, 0.26f), frac(r, 0.5f, 0.44f), col, w);
}

void paint_camera_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  const ImU32 col = to_imgui(c);
  const float w = stroke_width(r.GetWidth());
  // Left open because both ends rest on the body's top edge at 0.26, which completes the hump.
  polyline(dl, r, {{0.34f, 0.26f}, {0.40f, 0.14f}, {0.60f, 0.14f}, {0.66f, 0.26f}}, col, w, false);
  rect_outline(dl, r, 0.10f, 0.26f, 0.90f, 0.84f, corner(r, 0.1f), col, w);
  dl->AddCircle(frac(r, 0.5f, 0.55f), 0.17f * r.GetWidth(), col, 0, 0.9f * w);
}

void paint_keyboard_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  const ImU32 col = to_imgui(c);
  const float w = stroke_width(r.GetWidth());
  rect_outline(dl, r, 0.08f, 0.28f, 0.92f, 0.74f, corner(r, 0.08f), col, w);
  // The keys are dots as wide as the stroke, so they thicken together with the outline.
  for (const float x : {0.24f, 0.40f, 0.56f, 0.72f}) dl->AddCircleFilled(frac(r, x, 0.44f), 0.5f * w, col);
  line(dl, frac(r, 0.3f, 0.6f), frac(r, 0.7f, 0.6f), col, 0.8f * w);
}

void paint_refresh_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  const ImU32 col = to_imgui(c);
  const float w = stroke_width(r.GetWidth());
  const ImVec2 centre = r.GetCenter();
  const float radius = 0.3f * r.GetWidth();
  ImVec2 arc[23];
  for (int i = 0; i < 23; ++i) {
    // 23 points make 22 steps of about 11.8° from 40° to 300°, leaving a gap of 100° on the right.
    // As y grows downwards, rising angles run clockwise on the screen.
    const double a = (40.0 + (300.0 - 40.0) * i / 22.0) * std::numbers::pi / 180.0;
    arc[i] = {centre.x + radius * static_cast<float>(std::cos(a)), centre.y + radius * static_cast<float>(std::sin(a))};
  }
  dl->AddPolyline(arc, 23, col, ImDrawFlags_None, w);
  const ImVec2 end = arc[22];
  // The arrowhead's middle point is the arc's last point, so the two stay joined if the angles
  // change; its arms are measured in radii and would need new offsets to keep pointing along the
  // arc.
  const ImVec2 chevron[3] = {{end.x - 0.32f * radius, end.y - 0.10f * radius},
                             end,
                             {end.x + 0.05f * radius, end.y - 0.40f * radius}};
  dl->AddPolyline(chevron, 3, col, ImDrawFlags_None, w);
}

void paint_gpu_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  const ImU32 col = to_imgui(c);
  const float w = stroke_width(r.GetWidth());
  rect_outline(dl, r, 0.08f, 0.24f, 0.92f, 0.72f, corner(r, 0.07f), col, w);
  const ImVec2 fan = frac(r, 0.37f, 0.48f);
  dl->AddCircle(fan, 0.15f * r.GetWidth(), col, 0, 0.8f * w);
  dl->AddCircleFilled(fan, 0.5f * w, col);
  // The contacts start on the card's bottom edge at 0.72; moving that edge means moving them too.
  for (const float x : {0.62f, 0.74f, 0.86f}) line(dl, frac(r, x, 0.72f), frac(r, x, 0.88f), col, w);
}

void paint_cpu_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  const ImU32 col = to_imgui(c);
  const float w = stroke_width(r.GetWidth());
  rect_outline(dl, r, 0.26f, 0.26f, 0.74f, 0.74f, corner(r, 0.06f), col, w);
  dl->AddRectFilled(frac(r, 0.42f, 0.42f), frac(r, 0.58f, 0.58f), col);
  const float pin = std::min(0.8f * w, 2.4f);
  // Each position gives one pin per side, eight in all, starting on the outline and running
  // outwards to 0.1 or 0.9.
  for (const float p : {0.4f, 0.6f}) {
    line(dl, frac(r, p, 0.26f), frac(r, p, 0.1f), col, pin);
    line(dl, frac(r, p, 0.74f), frac(r, p, 0.9f), col, pin);
    line(dl, frac(r, 0.26f, p), frac(r, 0.1f, p), col, pin);
    line(dl, frac(r, 0.74f, p), frac(r, 0.9f, p), col, pin);
  }
}

void paint_globe_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  const ImU32 col = to_imgui(c);
  const float w = stroke_width(r.GetWidth());
  const ImVec2 centre = r.GetCenter();
  const float radius = 0.34f * r.GetWidth();
  dl->AddCircle(centre, radius, col, 0, 0.8f * w);
  line(dl, {centre.x - radius, centre.y}, {centre.x + radius, centre.y}, col, w);
  // Both ellipses use the full radius as their height, so they meet at the globe's top and bottom.
  // Point 28 falls on point 0 again, which closes the curve without the closed flag.
  for (const float rx : {0.42f * radius, 0.8f * radius}) {
    ImVec2 pts[29];
    for (int i = 0; i < 29; ++i) {
      const double a = 2.0 * std::numbers::pi * i / 28.0;
      pts[i] = {centre.x + rx * static_cast<float>(std::cos(a)), centre.y + radius * static_cast<float>(std::sin(a))};
    }
    dl->AddPolyline(pts, 29, col, ImDrawFlags_None, w);
  }
}

void paint_folder_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  polyline(dl, r, {{0.12f, 0.80f}, {0.12f, 0.26f}, {0.42f, 0.26f}, {0.50f, 0.38f}, {0.88f, 0.38f}, {0.88f, 0.80f}},
           to_imgui(c), stroke_width(r.GetWidth()), true);
}

void paint_check_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  // Slightly heavier than the other icons; the factor applies after the clamp, so a wide tick
  // reaches 3.3.
  polyline(dl, r, {{0.20f, 0.52f}, {0.42f, 0.74f}, {0.80f, 0.26f}}, to_imgui(c), 1.1f * stroke_width(r.GetWidth()),
           false);
}

void paint_volume_icon(ImDrawList* dl, const ImRect& r, Color c, bool crossed) {
  if (c.a == 0) return;
  const ImU32 col = to_imgui(c);
  const float w = stroke_width(r.GetWidth());
  polyline(dl, r, {{0.10f, 0.38f}, {0.26f, 0.38f}, {0.46f, 0.18f}, {0.46f, 0.82f}, {0.26f, 0.62f}, {0.10f, 0.62f}},
           col, w, true);
  // The cross takes the place of the sound waves, hence the return before the arcs.
  if (crossed) {
    line(dl, frac(r, 0.60f, 0.34f), frac(r, 0.90f, 0.66f), col, 0.9f * w);
    line(dl, frac(r, 0.90f, 0.34f), frac(r, 0.60f, 0.66f), col, 0.9f * w);
    return;
  }
  const ImVec2 centre = frac(r, 0.44f, 0.5f);
  const std::pair<float, float> arcs[2] = {{0.18f, 35.0f}, {0.30f, 45.0f}};
  for (const auto& [radius_f, span] : arcs) {
    const float radius = radius_f * r.GetWidth();
    ImVec2 pts[11];
    for (int i = 0; i < 11; ++i) {
      // Angles run evenly from −span to +span around the rightward direction: a span of 35 gives
      // steps of 7°, with i = 5 at exactly 0°.
      const double a = (-span + 2.0 * span * i / 10.0) * std::numbers::pi / 180.0;
      pts[i] = {centre.x + radius * static_cast<float>(std::cos(a)), centre.y + radius * static_cast<float>(std::sin(a))};
    }
    dl->AddPolyline(pts, 11, col, ImDrawFlags_None, std::min(0.8f * w, 2.4f));
  }
}

void paint_gear_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  const ImU32 col = to_imgui(c);
  const float s = r.GetWidth();
  const float w = stroke_width(s);
  const ImVec2 centre = r.GetCenter();
  const float ring = 0.22f * s;
  dl->AddCircle(centre, ring, col, 0, w);
  for (int k = 0; k < 8; ++k) {
    const double a = k * std::numbers::pi / 4.0;
    const float cx = static_cast<float>(std::cos(a)), cy = static_cast<float>(std::sin(a));
    // Teeth lie 45° apart and start clear of the ring. At 20 wide the ring's radius is 4.4 and the
    // teeth reach from 5.5 to 7.7, inside the half width of 10.
    line(dl, {centre.x + 1.25f * ring * cx, centre.y + 1.25f * ring * cy},
         {centre.x + 1.75f * ring * cx, centre.y + 1.75f * ring * cy}, col, w);
  }
}

void paint_warning_icon(ImDrawList* dl, const ImRect& r, Color c) {
  if (c.a == 0) return;
  const ImU32 col = to_imgui(c);
  const float w = stroke_width(r.GetWidth());
  polyline(dl, r, {{0.5f, 0.12f}, {0.94f, 0.86f}, {0.06f, 0.86f}}, col, w, true);
  line(dl, frac(r, 0.5f, 0.40f), frac(r, 0.5f, 0.63f), col, w);
  // The dot is as wide as the bar and sits apart from it: at 20 wide the bar ends at 12.6 and the
  // dot begins at 13.95.
  dl->AddCircleFilled(frac(r, 0.5f, 0.74f), w / 2.0f, col);
}

}  // namespace qor::ui::icons
