/*
 * Runs the widgets in a headless ImGui window and checks what they return, where they lie and what
 * they draw. Most tests submit a widget inside a frame or click callback, which may run several
 * times, so state that must last is kept outside the callback. The expected coordinates rest on
 * the first item starting at (100, 100). The repaint hook is global to the process, so a test that
 * installs one has to clear it again.
 */
#include "qor-ui/widgets/theme.hpp"

#include <string>

#include <gtest/gtest.h>

#include "qor-ui/testing/headless_gui.hpp"

#include <cmath>
#include <functional>
#include <limits>

namespace qor::ui::theme {
namespace {

using testing::HeadlessGui;

TEST(Formulas, StrokeWidthPulseAndEasing) {
  // The expected widths follow 0.085 × size held to 1.2..3: 16 gives 1.36, 14 would give 1.19 and
  // is raised, 36 would give 3.06 and is cut.
  const std::pair<float, float> widths[] = {{10, 1.2f}, {14, 1.2f}, {16, 1.36f}, {20, 1.7f}, {36, 3.0f}, {64, 3.0f}};
  for (const auto& [w, expected] : widths) EXPECT_FLOAT_EQ(stroke_width(w), expected) << w;
  // Samples the 1.6 s period at its start, its peak after a quarter, its low after three quarters,
  // and its end, where it is back at the first value.
  EXPECT_NEAR(pulse_level(0.0), 0.725, 1e-6);
  EXPECT_NEAR(pulse_level(0.4), 1.0, 1e-6);
  EXPECT_NEAR(pulse_level(1.2), 0.45, 1e-6);
  EXPECT_NEAR(pulse_level(1.6), 0.725, 1e-6);
  EXPECT_FLOAT_EQ(ease_out_cubic(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(ease_out_cubic(0.5f), 0.875f);
  EXPECT_FLOAT_EQ(ease_out_cubic(1.0f), 1.0f);
}

TEST(StatusDot, OnlyAPulsingDotAsksForFrames) {
  HeadlessGui gui;
  int repaints = 0;
  set_repaint_hook([&repaints] { ++repaints; });
  gui.frame(ImVec2(-1, -1), false, [] { status_dot(RED, false); });
  EXPECT_EQ(repaints, 0);
  gui.frame(ImVec2(-1, -1), false, [] { status_dot(RED, true); });
  gui.frame(ImVec2(-1, -1), false, [] { status_dot(RED, true); });
  EXPECT_EQ(repaints, 2);
  // The hook holds a reference to the local counter, so it must be gone before the test returns.
  set_repaint_hook({});
}

TEST(ToggleSwitch, ClickFlipsOnlyWhenEnabled) {
  HeadlessGui gui;
  // Lies within the 42 × 22 switch placed at (100, 100).
  const ImVec2 inside(110, 110);
  for (const bool enabled : {true, false}) {
    bool value = false;
    int changes = 0;
    // Summed over the frames of the click, so a total of 1 also shows that the change is reported
    // once and not repeated.
    gui.click(inside, [&] { changes += toggle_switch(value, enabled, GREEN).changed ? 1 : 0; });
    EXPECT_EQ(value, enabled);
    EXPECT_EQ(changes, enabled ? 1 : 0);
  }
  // A disabled area wins over the switch's own flag.
  bool value = false;
  // The switch itself is passed as enabled here, so only the surrounding area can stop the click.
  gui.click(inside, [&] {
    ImGui::BeginDisabled(true);
    toggle_switch(value, true, GREEN);
    ImGui::EndDisabled();
  });
  EXPECT_FALSE(value);
}

TEST(ToggleSwitch, KnobTravelsTowardsTheNewSide) {
  HeadlessGui gui;
  bool value = false;
  // An empty hook must be harmless too: the moving switch below asks for repaints all the same.
  set_repaint_hook({});
  // The knob is the last filled circle: find its centre after each frame.
  auto knob_x = [&gui] {
    const ImDrawList* dl = gui.last_draw_list();
    float min_x = 1e9f, max_x = -1e9f;
    // The knob's vertices are the last ones the switch wrote.
    for (int v = dl->VtxBuffer.Size - 1; v >= dl->VtxBuffer.Size - 20 && v >= 0; --v) {
      // The circle is symmetric, so the middle between its outermost vertices is its centre, with
      // or without an anti-aliasing fringe.
      min_x = std::min(min_x, dl->VtxBuffer[v].pos.x);
      max_x = std::max(max_x, dl->VtxBuffer[v].pos.x);
    }
    return (min_x + max_x) / 2.0f;
  };
  gui.frame(ImVec2(-1, -1), false, [&] { toggle_switch(value, true, GREEN); });
  // Off rests at 100 + 11 = 111, with no travel on first sight; on rests 20 further, at 131.
  EXPECT_NEAR(knob_x(), 111.0f, 1.0f);
  // The animation compares its stored progress with the flag, so it runs without a click on the
  // switch.
  value = true;  // changed by other code
  gui.frame(ImVec2(-1, -1), false, [&] { toggle_switch(value, true, GREEN); });
  const float moving = knob_x();
  // After a single frame the knob must be strictly between its two resting places, neither still
  // waiting nor already there.
  EXPECT_GT(moving, 112.0f);
  EXPECT_LT(moving, 131.0f);
  for (int i = 0; i < 10; ++i) gui.frame(ImVec2(-1, -1), false, [&] { toggle_switch(value, true, GREEN); });
  EXPECT_NEAR(knob_x(), 131.0f, 1.0f);
}

TEST(OptionButton, ReactsOnlyWhenEnabledAndSizesToItsLabel) {
  HeadlessGui gui;
  for (const bool enabled : {true, false}) {
    int clicks = 0;
    ImVec2 size;
    // Five points in from the left edge, which is inside the button whatever width the label gives
    // it.
    gui.click(ImVec2(105, 110), [&] {
      clicks += option_button(paint_video_icon, "Video", true, enabled).clicked ? 1 : 0;
      // Painting adds no items, so the last item is still the button itself.
      size = ImGui::GetItemRectSize();
    });
    EXPECT_EQ(clicks, enabled ? 1 : 0);
    EXPECT_FLOAT_EQ(size.x, text_size("Video", 12.0f).x + 30.0f);
    EXPECT_FLOAT_EQ(size.y, 24.0f);
  }
}

// A hover text wider than the window is wrapped: its tooltip stays inside the window, several lines high.
TEST(HoverText, WiderThanTheWindowWraps) {
  HeadlessGui gui;
  // Narrower than the 320-point measure, so the window and not the measure decides where the text
  // wraps.
  ImGui::GetIO().DisplaySize = ImVec2(300, 400);
  const std::string long_text =
      "Encode on the CPU. Needs no GPU, but 4K60 will saturate the CPU — use "
      "only when hardware encoding misbehaves";
  // Makes sure that the text would overflow on one line; otherwise the checks below would prove
  // nothing.
  ASSERT_GT(text_size(long_text, 13.0f).x, 300.0f);
  const ImGuiWindow* tip = nullptr;
  // ImGui sizes a tooltip from the contents of the frame before, so it takes a few frames for size
  // and position to settle.
  for (int i = 0; i < 3; ++i) {
    gui.frame(ImVec2(110, 110), false, [&] {
      ImGui::Button("item", ImVec2(40, 20));
      hover_text(long_text);
    });
    // The name ImGui gives its first tooltip window.
    tip = ImGui::FindWindowByName("##Tooltip_00");
  }
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(tip->Active || tip->WasActive);
  EXPECT_GE(tip->Pos.x, 0.0f);
  EXPECT_LE(tip->Pos.x + tip->Size.x, 300.0f);
  EXPECT_GT(tip->Size.y, 3.0f * ImGui::GetTextLineHeight());
}

// The hover text of an item at the window's right edge (the language button) lies wholly inside the
// window, whichever way the pointer came onto it.
TEST(HoverText, AtTheRightEdgeStaysInsideTheWindow) {
  HeadlessGui gui;
  const ImVec2 display(420, 300);
  ImGui::GetIO().DisplaySize = display;
  for (const char* text : {"語言", "Language"}) {
    // One point near the button's left end and one near the display's edge, since the tooltip is
    // placed relative to the pointer.
    for (const float x : {display.x - 50.0f, display.x - 4.0f}) {
      SCOPED_TRACE(std::string(text) + " at " + std::to_string(x));
      const ImGuiWindow* tip = nullptr;
      for (int i = 0; i < 3; ++i) {
        gui.frame(ImVec2(x, 20), false, [&] {
          // The button spans 366 to 420 and so ends exactly at the display's right edge.
          ImGui::SetCursorScreenPos(ImVec2(display.x - 54.0f, 6.0f));
          ImGui::InvisibleButton("##language", ImVec2(54.0f, 28.0f));
          hover_text(text);
        });
        tip = ImGui::FindWindowByName("##Tooltip_00");
      }
      ASSERT_NE(tip, nullptr);
      EXPECT_GE(tip->Pos.x, 0.0f);
      EXPECT_LE(tip->Pos.x + tip->Size.x, display.x);
    }
  }
}

// A shortened path fits the width it is given and keeps both ends; one that fits stays whole.
TEST(FitMiddle, KeepsBothEndsWithinTheWidth) {
  HeadlessGui gui;
  // Mixes one-byte and three-byte characters, so a cut at the wrong byte could show up at either
  // end.
  const std::string path = "/home/someone/影片/Quorin/projects/2026/a-rather-long-folder-name/錄影";
  for (const float width : {120.0f, 200.0f, 260.0f}) {
    const std::string shown = fit_middle(path, 12.0f, width);
    EXPECT_LE(text_size(shown, 12.0f).x, width) << shown;
    EXPECT_EQ(shown.rfind("/home", 0), 0u) << shown;
    EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
    // Compares the last bytes with the whole final folder name, separator included.
    EXPECT_EQ(shown.substr(shown.size() - std::string("/錄影").size()), "/錄影") << shown;
  }
  EXPECT_EQ(fit_middle("/tmp/out", 12.0f, 200.0f), "/tmp/out");
}

TEST(IconButton, ClicksAndIgnoresADisabledArea) {
  HeadlessGui gui;
  int clicks = 0;
  // The same button is clicked once live and once in a disabled area; the total of 1 shows that
  // only the first click counted.
  gui.click(ImVec2(110, 110), [&] { clicks += icon_button("folder", 24.0f).clicked ? 1 : 0; });
  gui.click(ImVec2(110, 110), [&] {
    ImGui::BeginDisabled(true);
    clicks += icon_button("folder", 24.0f).clicked ? 1 : 0;
    ImGui::EndDisabled();
  });
  EXPECT_EQ(clicks, 1);
}

TEST(Row, CentresItemsVertically) {
  HeadlessGui gui;
  ImVec2 dot_min, switch_min, after;
  gui.frame(ImVec2(-1, -1), false, [&] {
    {
      // The inner scope ends the row before `after` is read, because the destructor is what moves
      // the cursor below it.
      Row row(40.0f);
      row.next(12.0f);
      status_dot(RED, false);
      dot_min = ImGui::GetItemRectMin();
      row.next(22.0f);
      bool v = false;
      toggle_switch(v, true, GREEN);
      switch_min = ImGui::GetItemRectMin();
    }
    after = ImGui::GetCursorScreenPos();
  });
  // 100 + (40 − 12) / 2 = 114 for the dot, and 100 + (40 − 22) / 2 = 109 for the taller switch.
  EXPECT_FLOAT_EQ(dot_min.y, 114.0f);
  EXPECT_FLOAT_EQ(switch_min.y, 109.0f);
  EXPECT_FLOAT_EQ(switch_min.x, 100.0f + 12.0f + 8.0f);  // default item spacing 8
  // The row counts as one 40-point item, followed by the usual spacing.
  EXPECT_FLOAT_EQ(after.y, 100.0f + 40.0f + ImGui::GetStyle().ItemSpacing.y);
}

}  // namespace
}  // namespace qor::ui::theme
