#pragma once
// The program's dark look on Dear ImGui: palette, style, vector icons, the painted widgets (status dot,
// switch, option and folder buttons) and the toast strip. Sizes are in points (ImGui pixels).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#ifndef IMGUI_DEFINE_MATH_OPERATORS
#define IMGUI_DEFINE_MATH_OPERATORS  // ImVec2 arithmetic for the painters
#endif
#include <imgui.h>
#include <imgui_internal.h>

namespace qor::ui::theme {

// 8-bit RGBA; translucent colours are premultiplied.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};

inline constexpr Color TEXT{230, 233, 239, 255};
inline constexpr Color MUTED{138, 146, 163, 255};
inline constexpr Color DIM{92, 100, 114, 255};
inline constexpr Color ACCENT{76, 154, 229, 255};
inline constexpr Color RED{229, 72, 76, 255};
inline constexpr Color AMBER{224, 160, 64, 255};
inline constexpr Color GREEN{76, 192, 132, 255};
inline constexpr Color SURFACE{29, 32, 38, 255};
inline constexpr Color SURFACE_HOVER{38, 42, 50, 255};
inline constexpr Color BORDER{51, 56, 66, 255};

// The colour at `percent` %: all four components scaled and rounded to nearest.
Color at(Color c, double percent);
// Every component × k, rounded to nearest and clamped to 0..255.
Color scaled(Color c, double k);
// a·(1 − t) + b·t per component, rounded and clamped.
Color mix(Color a, Color b, double t);
// The colour as ImGui wants it (straight alpha).
ImU32 to_imgui(Color c);
ImVec4 to_imgui_vec4(Color c);

// Line width of an icon drawn into a rectangle of this width: 0.085 × width within 1.2..3.
float stroke_width(float rect_width);
// Brightness of a pulsing status dot at GUI time t seconds: 0.45..1 with a period of 1.6 s.
float pulse_level(double t);
// The switch's easing, 1 + (x − 1)³.
float ease_out_cubic(float x);

// Animated widgets ask for the next frame through this (the program sets it once; tests count calls).
void set_repaint_hook(std::function<void()> hook);
void request_repaint();

// ---- Icons: each paints into `r` in `c`; a colour of zero alpha draws nothing. ----------------------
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

// ---- Widgets (in the current ImGui window) ----------------------------------------------------------
struct Response {
  bool clicked = false;  // primary click or keyboard activation
  bool hovered = false;  // also when disabled
  bool held = false;     // pressed on this item and still down
  bool changed = false;  // the widget flipped its value
};

// A 12 × 12 item with a dot of radius 4; a pulsing dot swells a halo and asks for frames continuously.
void status_dot(Color color, bool pulse);
// A 42 × 22 on/off switch bound to `value` (its identity is the value's address).
Response toggle_switch(bool& value, bool enabled, Color on_color);
// Icon and label on a 24-point high button, (label width at 12 pt + 30) wide.
Response option_button(IconPainter icon, std::string_view label, bool selected, bool enabled);
// A square button with the folder icon. Its identity is `id`.
Response icon_button(const char* id, float side);

// Hover texts wrap at this width (points) at most, and always inside the window.
inline constexpr float kHoverTextMeasure = 320.0f;
// Shows `text` as the hover text of the last item (also when it is disabled), wrapped to fit the window.
void hover_text(std::string_view text);
// Asks for the pointing-hand cursor.
void hand_cursor();

// ---- Text -------------------------------------------------------------------------------------------
// The face that draws text at `size` points sharply: the sans face baked at that size, or the monospace one
// when `font` is the monospace font; any other `font` is kept.
ImFont* font_for(float size, ImFont* font = nullptr);
// The size of `text` at `size` points in `font` (null: the sans face); a `wrap_width` above 0 breaks
// its lines there.
ImVec2 text_size(std::string_view text, float size, ImFont* font = nullptr, float wrap_width = 0.0f);
// Paints `text` with its top-left corner at `pos`, wrapped as in `text_size`.
void draw_text(ImDrawList* dl, ImVec2 pos, std::string_view text, float size, Color c, ImFont* font = nullptr,
               float wrap_width = 0.0f);
// `text` as it fits into `width` points at `size`: whole, or its start and its end with "…" between, so
// both ends of a path stay readable.
std::string fit_middle(std::string_view text, float size, float width, ImFont* font = nullptr);
// A text item in the layout, wrapped as in `text_size`.
void label(std::string_view text, float size, Color c, ImFont* font = nullptr, float wrap_width = 0.0f);

// ---- Layout -----------------------------------------------------------------------------------------
// A horizontal row: full available width, items left to right, each vertically centred on the row.
class Row {
 public:
  // `height` 0 means the toolkit's interactive row height.
  explicit Row(float height = 0.0f);
  ~Row();
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  // Places the cursor for the next item of the given height.
  void next(float item_height);
  float width() const { return width_; }
  float height() const { return height_; }
  // Width left between the cursor and the row's right edge (valid after next()).
  float remaining() const;

 private:
  ImVec2 origin_;
  float width_ = 0.0f;
  float height_ = 0.0f;
  bool first_ = true;
};

// Empty vertical space of `points` below the last item, in place of the toolkit's item spacing.
void gap(float points);

// ---- Toast ------------------------------------------------------------------------------------------
struct Toast {
  std::string text;
  std::chrono::steady_clock::time_point until;
  Color color;
};

// The toast strip: full width, 34 points high (taller when its text wraps onto more lines), tinted by
// the toast's colour, a check or warning icon.
void toast_strip(const Toast& toast);

// The toolkit paints a slider's grab where its value text is, which hides the text whenever the value
// sits mid-range. Our sliders show their position as a bar along the frame's bottom edge instead, below
// the text: hold one of these around the toolkit's slider call, then `paint` the bar.
class SliderBar {
 public:
  SliderBar();
  SliderBar(const SliderBar&) = delete;
  SliderBar& operator=(const SliderBar&) = delete;
  ~SliderBar();
  // Paints the bar of the slider just laid out, filled to `fraction` (0..1) of its length.
  static void paint(double fraction);
};

// ---- Style ------------------------------------------------------------------------------------------
// Installs the program's dark style into the current ImGui context (whatever the system's theme).
void apply_style();

}  // namespace qor::ui::theme
