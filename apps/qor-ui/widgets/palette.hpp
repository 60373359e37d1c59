#pragma once
// The program's colours: an 8-bit RGBA type, the dark palette, and the arithmetic the painters use on them.

#include <cstdint>

#include <imgui.h>

namespace qor::ui::palette {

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

}  // namespace qor::ui::palette
