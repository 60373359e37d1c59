#pragma once
// The program's dark look on Dear ImGui: style, the painted widgets (status dot, switch, option and folder
// buttons), text, layout and the toast strip. Sizes are in points (ImGui pixels). The colours (palette.hpp)
// and the vector icons (icons.hpp) are named here as well.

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

#include "qor-ui/widgets/icons.hpp"
#include "qor-ui/widgets/palette.hpp"

namespace qor::ui::theme {

using palette::ACCENT;
using palette::AMBER;
using palette::at;
using palette::BORDER;
using palette::Color;
using palette::DIM;
using palette::GREEN;
using palette::mix;
using palette::MUTED;
using palette::RED;
using palette::scaled;
using palette::SURFACE;
using palette::SURFACE_HOVER;
using palette::TEXT;
using palette::to_imgui;
using palette::to_imgui_vec4;

using icons::IconPainter;
using icons::paint_camera_icon;
using icons::paint_check_icon;
using icons::paint_cpu_icon;
using icons::paint_folder_icon;
using icons::paint_gear_icon;
using icons::paint_globe_icon;
using icons::paint_gpu_icon;
using icons::paint_keyboard_icon;
using icons::paint_mouse_icon;
using icons::paint_record_icon;
using icons::paint_refresh_icon;
using icons::paint_speaker_icon;
using icons::paint_video_icon;
using icons::paint_volume_icon;
using icons::paint_warning_icon;
using icons::paint_watermark_icon;
using icons::paint_webcam_icon;
using icons::stroke_width;

// Brightness of a pulsing status dot at GUI time t seconds: 0.45..1 with a period of 1.6 s.
float pulse_level(double t);
// The switch's easing, 1 + (x − 1)³.
float ease_out_cubic(float x);

// Animated widgets ask for the next frame through this (the program sets it once; tests count calls).
void set_repaint_hook(std::function<void()> hook);
void request_repaint();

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
// `c` through the style's alpha, as the toolkit paints its own widgets: in a disabled area what is
// painted by hand is dimmed with them, and a control that ignores clicks looks it.
Color faded(Color c);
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
// The height of the strip that shows `toast` at `width`, its text wrapped as the strip wraps it.
float toast_height(const Toast& toast, float width);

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
