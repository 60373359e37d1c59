/*
 * Runs the icon painters inside headless ImGui frames and judges them by the vertices they add to
 * the draw list, not by rendered pixels. Each painter is called with a clear colour and then a
 * visible one, and the bounds of the resulting vertices are compared with its rectangle.
 */
#include "qor-ui/widgets/icons.hpp"

#include <gtest/gtest.h>

#include "qor-ui/testing/headless_gui.hpp"

namespace qor::ui::icons {
namespace {

using palette::TEXT;
using testing::HeadlessGui;

// Every painter stays within its rectangle (give or take its line width) and a clear colour paints nothing.
TEST(Icons, StayInsideTheirRectangle) {
  HeadlessGui gui;
  // A painter missing from this table goes untested. The volume icon takes an extra flag, so two
  // captureless lambdas, which convert to `IconPainter`, cover both its states.
  const IconPainter painters[] = {paint_video_icon,   paint_record_icon, paint_speaker_icon, paint_watermark_icon,
                                  paint_webcam_icon,  paint_mouse_icon,  paint_camera_icon,  paint_keyboard_icon,
                                  paint_refresh_icon, paint_gpu_icon,    paint_cpu_icon,     paint_globe_icon,
                                  paint_folder_icon,  paint_check_icon,  paint_gear_icon,    paint_warning_icon,
                                  [](ImDrawList* dl, const ImRect& r, Color c) { paint_volume_icon(dl, r, c, true); },
                                  [](ImDrawList* dl, const ImRect& r, Color c) { paint_volume_icon(dl, r, c, false); }};
  // These sides reach the three cases of `stroke_width`: raised to 1.2, unclamped at 1.7 and
  // capped at 3.
  for (const float side : {14.0f, 20.0f, 48.0f}) {
    const ImRect r(ImVec2(200, 200), ImVec2(200 + side, 200 + side));
    for (std::size_t i = 0; i < std::size(painters); ++i) {
      int drawn = 0, clear_drawn = 0;
      // Inverted bounds, so the first vertex replaces both.
      ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
      gui.frame(ImVec2(-1, -1), false, [&] {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // The window may already have vertices in the list; counting starts after them.
        const int before = dl->VtxBuffer.Size;
        painters[i](dl, r, Color{0, 0, 0, 0});
        clear_drawn = dl->VtxBuffer.Size - before;
        painters[i](dl, r, TEXT);
        for (int v = before; v < dl->VtxBuffer.Size; ++v) {
          const ImVec2 p = dl->VtxBuffer[v].pos;
          lo = ImMin(lo, p);
          hi = ImMax(hi, p);
          ++drawn;
        }
      });
      EXPECT_EQ(clear_drawn, 0) << "painter " << i;
      EXPECT_GT(drawn, 0) << "painter " << i;
      // Strokes are centred on their path and spill over it, as do joins and the anti-aliasing
      // fringe.
      const float slack = stroke_width(side) + 1.5f;
      EXPECT_GE(lo.x, r.Min.x - slack) << "painter " << i << " side " << side;
      EXPECT_GE(lo.y, r.Min.y - slack) << "painter " << i << " side " << side;
      EXPECT_LE(hi.x, r.Max.x + slack) << "painter " << i << " side " << side;
      EXPECT_LE(hi.y, r.Max.y + slack) << "painter " << i << " side " << side;
    }
  }
}

}  // namespace
}  // namespace qor::ui::icons
