/*
 * Checks the settings window at three depths. Plain tests run tables of cases through the rule
 * functions; fixture tests draw the window or a single page in a headless ImGui context, then read
 * the produced vertices or click where a control was found; the last test starts the real program
 * on a test X server and reads its pixels, window properties and settings file. The headless
 * fixture gives each test its own configuration folder, so whether settings.json exists tells
 * whether something was saved. Controls are found by ImGui ID, so the ID scopes pushed here must
 * match those of the pages.
 */
#include "qor-ui/settings_window/settings_window.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "qor-ui/app/app.hpp"
#include "qor-ui/desktop/hotkeys.hpp"
#include "qor-ui/settings_window/placement_editor.hpp"
#include "qor-ui/testing/headless_gui.hpp"
#include "qor-ui/testing/test_env.hpp"
#include "qor-ui/widgets/theme.hpp"

// Last: Xlib's macros.
#include "qor-ui/testing/program_test.hpp"

namespace qor::ui::settings_window {
namespace {

namespace fs = std::filesystem;
using core::EncoderBackend;
using i18n::Lang;
using settings::PlacementAnchor;
using settings::PlacementSettings;
using settings::Settings;

// ---- Pure rules ----------------------------------------------------------------------------------------------

// The settings window (560 × 480 inside, framed like the main window: 1 px sides, 20 px title bar) asks
// for a place beside the main window that covers none of it where the monitor's work area has room.
TEST(SettingsPlace, BesideTheMainWindowWhereTheMonitorHasRoom) {
  struct Case {
    const char* name;
    MainPlace main;
    core::Rect area;
    std::pair<int, int> expected;
  };
  const std::pair<int, int> size{560, 480};
  // After the inside rectangle come the left, top, right and bottom frame. In the second case the
  // main window ends at 1841, which leaves 71 after the gap for an outer width of 562, so the
  // window goes left; 561 is its inside width plus the right frame. In the fourth, 291 on the left
  // beats 211 on the right, and the window is held at the area's left edge.
  const Case cases[] = {
      {"room on the right", {100, 120, 440, 600, 1, 20, 1, 1}, {0, 0, 1920, 1080}, {100 + 440 + 1 + 8 + 1, 120}},
      {"at the right edge: left", {1400, 120, 440, 600, 1, 20, 1, 1}, {0, 0, 1920, 1080}, {1400 - 1 - 8 - 561, 120}},
      {"right monitor of two", {1300, 100, 440, 600, 1, 20, 1, 1}, {1280, 0, 1280, 1024}, {1300 + 440 + 1 + 8 + 1, 100}},
      {"no room either side: the roomier, inside", {300, 100, 440, 600, 1, 20, 1, 1}, {0, 0, 960, 1080}, {1, 100}},
      {"no room, more on the right", {100, 100, 440, 600, 1, 20, 1, 1}, {0, 0, 960, 1080}, {960 - 562 + 1, 100}},
      {"kept above the work area's bottom", {100, 700, 440, 600, 1, 20, 1, 1}, {0, 0, 1920, 1080}, {550, 1080 - 501 + 20}},
      {"below a panel at the top", {100, 5, 440, 600, 1, 20, 1, 1}, {0, 30, 1920, 1050}, {550, 30 + 20}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_beside(c.main, size, c.area), c.expected) << c.name;
}

TEST(ResolutionLabel, WidthFollowsTheSourceAspectRoundedDownToEven) {
  struct Case {
    Resolution r;
    Lang lang;
    std::uint32_t w, h;
    std::string label;
  };
  // 1366x768 at height 720 would be 1280.6 wide and is cut to 1280. The tiny sources test the
  // edges of the width: 3x1 gives three times the height, 1x1000 would come to 0.144 and reads 2,
  // and an unknown size still yields a usable width.
  const Case cases[] = {
      {Resolution::Source, Lang::En, 1920, 1080, "Follow source (1920x1080)"},
      {Resolution::Source, Lang::ZhHant, 1920, 1080, "跟隨來源 (1920x1080)"},
      {Resolution::Source, Lang::En, 1367, 769, "Follow source (1366x768)"},
      {Resolution::Source, Lang::En, 0, 0, "Follow source (0x0)"},
      {Resolution::P1080, Lang::En, 1920, 1080, "1080p  Full HD  (1920x1080)"},
      {Resolution::P720, Lang::En, 1920, 1080, "720p  HD  (1280x720)"},
      {Resolution::P144, Lang::En, 1920, 1080, "144p  (256x144)"},
      {Resolution::P2160, Lang::En, 2560, 1440, "2160p  4K  (3840x2160)"},
      {Resolution::P1440, Lang::En, 2560, 1440, "1440p  2K  (2560x1440)"},
      {Resolution::P720, Lang::En, 1366, 768, "720p  HD  (1280x720)"},
      {Resolution::P144, Lang::En, 1366, 768, "144p  (256x144)"},
      {Resolution::P144, Lang::En, 3, 1, "144p  (432x144)"},
      {Resolution::P144, Lang::En, 1, 1000, "144p  (2x144)"},
      {Resolution::P480, Lang::En, 0, 0, "480p  (256x480)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolution_label(c.r, c.lang, c.w, c.h), c.label) << c.w << "x" << c.h;
}

// Equal heights are allowed, and a source height of 0 flags none of the list's entries.
TEST(ResolutionLabel, OnlyHeightsAboveAKnownSourceAreUpscales) {
  EXPECT_TRUE(above_source(Resolution::P2160, 1440));
  EXPECT_FALSE(above_source(Resolution::P1440, 1440));
  EXPECT_TRUE(above_source(Resolution::P1080, 768));
  EXPECT_FALSE(above_source(Resolution::Source, 100));
  for (Resolution r : kResolutionOrder) EXPECT_FALSE(above_source(r, 0));
}

TEST(EncoderChoice, AvailabilityFollowsTheEncoderLists) {
  using Caps = encode::caps::EncoderCaps;
  struct Case {
    Caps caps;
    bool automatic, hardware, software;
  };
  // The first three lists are hardware encoders and the fourth software. The row with only "av1"
  // shows that one hardware codec is enough for both Hardware and Auto.
  const Case cases[] = {
      {Caps{}, false, false, false},
      {Caps{{}, {}, {}, {"x264"}}, true, false, true},
      {Caps{{}, {}, {"av1"}, {}}, true, true, false},
      {Caps{{"vaapi"}, {"vaapi"}, {}, {"x264"}}, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backend_available(c.caps, EncoderBackend::Auto), c.automatic);
    EXPECT_EQ(backend_available(c.caps, EncoderBackend::Hardware), c.hardware);
    EXPECT_EQ(backend_available(c.caps, EncoderBackend::Software), c.software);
  }
}

TEST(RowGates, OnlyRowsTakenAtRecordingStartLockWhileBusy) {
  // The switches are turned on first, so that busy is the only reason left for a gate to be
  // closed.
  Settings s = Settings::defaults();
  s.watermark = true;
  s.camera = true;
  s.capture_system = s.capture_mic = true;

  const RecordingGates rec = recording_gates(true);
  EXPECT_FALSE(rec.flush);
  EXPECT_TRUE(rec.outline);
  EXPECT_FALSE(rec.cursor);

  const AudioGates audio = audio_gates(s, true);
  EXPECT_FALSE(audio.system || audio.keep_mic || audio.mixed || audio.device);

  const WatermarkGates wm = watermark_gates(s, true);
  EXPECT_FALSE(wm.toggle);
  EXPECT_FALSE(wm.details);
  EXPECT_TRUE(wm.in_shots);

  const CameraGates cam = camera_gates(s, true);
  EXPECT_FALSE(cam.toggle || cam.details);

  // Idle, everything on: every row takes input.
  const AudioGates idle = audio_gates(s, false);
  EXPECT_TRUE(idle.system && idle.keep_mic && idle.mixed && idle.device);
  const RecordingGates rec_idle = recording_gates(false);
  EXPECT_TRUE(rec_idle.flush && rec_idle.outline && rec_idle.cursor);
  EXPECT_TRUE(watermark_gates(s, false).details);
  EXPECT_TRUE(camera_gates(s, false).details);
}

TEST(RowGates, RowsFollowTheSwitchesTheyDependOn) {
  Settings s = Settings::defaults();
  // Not busy in this test, so the switches alone decide. Mixing closes when either source is off,
  // while the device list stays open as long as the microphone is on.
  s.capture_system = false;
  s.capture_mic = true;
  EXPECT_FALSE(audio_gates(s, false).mixed);
  EXPECT_TRUE(audio_gates(s, false).device);
  s.capture_system = true;
  s.capture_mic = false;
  EXPECT_FALSE(audio_gates(s, false).mixed);
  EXPECT_FALSE(audio_gates(s, false).device);

  s.watermark = false;
  const WatermarkGates wm = watermark_gates(s, false);
  EXPECT_TRUE(wm.toggle);
  EXPECT_FALSE(wm.details);
  EXPECT_FALSE(wm.in_shots);

  s.camera = false;
  EXPECT_TRUE(camera_gates(s, false).toggle);
  EXPECT_FALSE(camera_gates(s, false).details);

  s.click_left.enabled = s.click_right.enabled = s.highlight = false;
  EffectsGates fx = effects_gates(s);
  EXPECT_FALSE(fx.rings || fx.left_color || fx.right_color || fx.highlight);
  // One ring is enough to open the rows both rings share, yet it opens only its own colour row.
  s.click_right.enabled = true;
  fx = effects_gates(s);
  EXPECT_TRUE(fx.rings);
  EXPECT_TRUE(fx.right_color);
  EXPECT_FALSE(fx.left_color);
  EXPECT_FALSE(fx.highlight);
}

TEST(ValueTexts, SliderTextsAndLimits) {
  EXPECT_EQ(click_line_limit(40), 20u);
  EXPECT_EQ(click_line_limit(300), 150u);
  // 3 / 2 is 1 in integers and 0 / 2 is 0; both are lifted to the lower limit of 2.
  EXPECT_EQ(click_line_limit(3), 2u);
  EXPECT_EQ(click_line_limit(0), 2u);

  EXPECT_EQ(watermark_size_text(Lang::En, 0.0f), "Original size");
  EXPECT_EQ(watermark_size_text(Lang::En, 0.4f), "Original size");
  EXPECT_EQ(watermark_size_text(Lang::ZhHant, 0.0f), "原始大小");
  EXPECT_EQ(watermark_size_text(Lang::En, 25.0f), "25%");
  EXPECT_EQ(watermark_size_text(Lang::En, 60.0f), "60%");

  // The expected strings are printf formats, not finished texts: "%.0f%%" applied to 45 prints
  // "45%".
  EXPECT_EQ(auto_format(45.0f, "%"), "%.0f%%");
  EXPECT_EQ(auto_format(2.5f, "px"), "%.1fpx");
  EXPECT_EQ(auto_format(2.37f, "%"), "%.2f%%");
  EXPECT_EQ(escape_format("100% sure"), "100%% sure");
}

// A chosen image that is no longer there is shown as missing; one that is there, or none, as before.
TEST(ValueTexts, AWatermarkFileThatIsGoneIsShownAsMissing) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  const fs::path dir = fs::temp_directory_path() / ("quorin-wm-line-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The unnamed stream is closed at the end of the statement, so the file exists by the next
  // check.
  std::ofstream(dir / "here.png") << "x";
  EXPECT_EQ(watermark_file_line(Lang::En, dir / "here.png").text, "here.png");
  EXPECT_FALSE(watermark_file_line(Lang::En, dir / "here.png").missing);
  EXPECT_FALSE(watermark_file_line(Lang::En, std::nullopt).missing);
  const auto gone = watermark_file_line(Lang::En, dir / "wm.png");
  EXPECT_TRUE(gone.missing);
  EXPECT_EQ(gone.text, "wm.png — the image file is missing");
  EXPECT_EQ(watermark_file_line(Lang::ZhHant, dir / "wm.png").text, "wm.png — 圖檔不見了");
  fs::remove_all(dir);
}

TEST(ValueTexts, FileNameOfTheWatermarkImage) {
  EXPECT_EQ(file_name_text(std::nullopt), "—");
  EXPECT_EQ(file_name_text(fs::path()), "—");
  EXPECT_EQ(file_name_text(fs::path("/pics/")), "—");
  EXPECT_EQ(file_name_text(fs::path("/pics/logo.png")), "logo.png");
  // The byte 0xFF cannot occur in UTF-8, and EF BF BD encodes U+FFFD, the replacement character.
  // Both hex escapes end at the 'g', which is not a hex digit.
  EXPECT_EQ(file_name_text(fs::path("/pics/l\xffgo.png")), "l\xEF\xBF\xBDgo.png");
}

TEST(ValueTexts, ClosedTextsOfTheDeviceLists) {
  using audio::device::AudioDevice;
  // Two devices with one name are legal, which is why the stored choice is an id.
  const std::vector<AudioDevice> mics = {{"a", "Desk mic"}, {"b", "Desk mic"}};
  EXPECT_EQ(mic_closed_text(Lang::En, std::nullopt, mics), "System default");
  // An id that is present but empty must behave like no stored id.
  EXPECT_EQ(mic_closed_text(Lang::En, std::string(), mics), "System default");
  EXPECT_EQ(mic_closed_text(Lang::En, "gone", mics), "System default");
  EXPECT_EQ(mic_closed_text(Lang::En, "b", mics), "Desk mic");

  const std::vector<core::CameraInfo> cams = {{"/dev/video0", "Front"}, {"/dev/video2", "Back"}};
  EXPECT_EQ(camera_closed_text(Lang::En, std::nullopt, cams), "Front");
  EXPECT_EQ(camera_closed_text(Lang::En, "/dev/video2", cams), "Back");
  // Ids are compared with their case, as Linux paths are; the unmatched one falls back to the
  // first camera.
  EXPECT_EQ(camera_closed_text(Lang::En, "/dev/VIDEO2", cams), "Front");
  EXPECT_EQ(camera_closed_text(Lang::En, "/dev/video2", {}), "No camera found");
}

TEST(HotkeyRows, KeyButtonTextColourAndHover) {
  // The first two flags are the ones that appear as Ctrl and Alt in the expected text.
  const settings::Hotkey ctrl_alt_r{true, true, false, false, 'R'};
  using hotkeys::HotkeyAction;
  struct Case {
    HotkeyAction action;
    std::optional<HotkeyAction> target;
    std::optional<settings::Hotkey> binding;
    bool refused;
    std::string text;
    KeyLook look;
    std::optional<Text> hover;
  };
  // The rows with a target equal to their action read "Press a key…" with or without a binding.
  // The last row has a capture running for a different action, and that must leave this button as
  // it was.
  const Case cases[] = {
      {HotkeyAction::StartRecording, std::nullopt, std::nullopt, false, "Not set", KeyLook::NotSet, Text::ClickToSet},
      {HotkeyAction::ToggleRecording, std::nullopt, ctrl_alt_r, false, "Ctrl + Alt + R", KeyLook::Bound, std::nullopt},
      {HotkeyAction::ToggleRecording, std::nullopt, ctrl_alt_r, true, "Ctrl + Alt + R", KeyLook::Refused,
       Text::HotkeyTakenElsewhere},
      {HotkeyAction::ToggleRecording, HotkeyAction::ToggleRecording, ctrl_alt_r, false, "Press a key…",
       KeyLook::Capturing, std::nullopt},
      {HotkeyAction::StartRecording, HotkeyAction::StartRecording, std::nullopt, false, "Press a key…",
       KeyLook::Capturing, std::nullopt},
      {HotkeyAction::Screenshot, HotkeyAction::ToggleRecording, std::nullopt, false, "Not set", KeyLook::NotSet,
       Text::ClickToSet},
  };
  for (const Case& c : cases) {
    const KeyButton b = key_button(Lang::En, c.action, c.target, c.binding, c.refused);
    EXPECT_EQ(b.text, c.text);
    EXPECT_EQ(b.look, c.look) << c.text;
    EXPECT_EQ(b.hover, c.hover) << c.text;
  }
}

// Where the desktop's shortcuts are in force the page says so and shows each action's trigger as the
// desktop describes it; on a Wayland desktop without them, that keys work only in our windows.
TEST(HotkeyRows, NoteAndDesktopTriggerLines) {
  struct Case {
    bool wayland, desktop_owned;
    std::optional<Text> note;
  };
  // The last case sets both flags and shows that the desktop's ownership wins over the Wayland
  // note.
  for (const Case& c : {Case{false, false, std::nullopt}, Case{true, false, Text::HotkeysFocusOnly},
                        Case{true, true, Text::HotkeysOwnedByDesktop}}) {
    EXPECT_EQ(hotkeys_note(c.wayland, c.desktop_owned), c.note) << c.wayland << c.desktop_owned;
  }
  EXPECT_EQ(desktop_trigger_line(Lang::En, "Ctrl+Alt+R"), "Desktop shortcut: Ctrl+Alt+R");
  EXPECT_EQ(desktop_trigger_line(Lang::ZhHant, "Ctrl+Alt+R"), "桌面快捷鍵：Ctrl+Alt+R");
  // A trigger the desktop leaves empty is shown as not set instead of ending the line after the
  // colon.
  EXPECT_EQ(desktop_trigger_line(Lang::En, ""), "Desktop shortcut: Not set");
  EXPECT_EQ(desktop_trigger_line(Lang::ZhHant, ""), "桌面快捷鍵：未設定");
}

// ---- The window drawn in a headless ImGui context ----------------------------------------------------------

// An application with a data folder of its own, drawn in an ImGui context without a window system.
class GuiFixture : public ::testing::Test {
 protected:
  // Without an origin the drawn code opens its own window, as window_body does; with one, the body
  // is drawn in a plain window at that point.
  explicit GuiFixture(std::optional<ImVec2> origin) : gui_(origin) {}
  void SetUp() override {
    // Process id and test name together keep tests apart, even when several processes run them in
    // parallel.
    dir_ = fs::temp_directory_path() /
           ("qor-settings-window-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an earlier run may still be here and could hold
    // a settings file.
    fs::remove_all(dir_);
    // Has to come before the application is created, so that what it saves lands in the test's
    // folder and not in the user's configuration.
    env_.emplace("XDG_CONFIG_HOME", dir_.string());
    Settings s = Settings::defaults();
    s.lang = Lang::En;
    app_ = App::create_for_test(s);
  }
  void TearDown() override {
    // The application goes before its folder, so that a write during its destruction could not
    // bring the folder back.
    app_.reset();
    fs::remove_all(dir_);
  }

  fs::path settings_file() const { return dir_ / "Quorin" / "settings.json"; }

  fs::path dir_;
  std::optional<testing::ScopedEnv> env_;
  testing::HeadlessGui gui_;
  std::unique_ptr<App> app_;
};

// The whole settings window, as the update shows it.
class SettingsFrame : public GuiFixture {
 protected:
  SettingsFrame() : GuiFixture(std::nullopt) {}

  // One frame; true when the window reported a close request.
  bool frame(bool close = false) {
    bool closing = false;
    // A mouse at (-1, -1) lies outside the window, so no control is hovered and the frame shows
    // the resting look.
    gui_.frame(ImVec2(-1, -1), false, [&] {
      window::ViewportFrame vf;
      vf.close_requested = close;
      closing = app_->settings_viewport(vf);
    });
    return closing;
  }

  void click(ImVec2 at) {
    gui_.click(at, [&] { app_->settings_viewport(window::ViewportFrame{}); });
  }
};

TEST_F(SettingsFrame, EveryPageDrawsInBothLanguagesAndReportsTheCloseRequest) {
  Settings s = Settings::defaults();
  s.watermark = true;
  s.camera = true;
  // The quality slider is drawn for JPEG and hidden for PNG, so this format covers one more
  // control.
  s.shot_format = settings::ShotFormat::Jpeg;
  App& app = *app_;
  // Replaces the whole settings object, the language chosen in SetUp included; the loop below sets
  // that again for each frame.
  app.settings() = s;
  for (Lang lang : {Lang::En, Lang::ZhHant})
    for (const PageEntry& p : kPages) {
      app.settings().lang = lang;
      app.settings().page = p.page;
      EXPECT_FALSE(frame());
    }
  // The same window drawn with the close flag must pass the request on, which the frames above
  // must not do.
  EXPECT_TRUE(frame(true));
}

TEST_F(SettingsFrame, SlidersPullStoredValuesIntoRangeWithoutSaving) {
  // Apart from click_size, which sets the limit for the line width, the values lie outside their
  // sliders' ranges. Drawing a page corrects them: the width 60 to half of 40, the highlight 1000
  // to 300, the scale 80 to 60, the margin 600 to 500, the camera size 1 to 5, the segment 100 to
  // 250 and the quality 30 to 50.
  Settings s = Settings::defaults();
  s.click_size = 40;
  s.click_thickness = 60;
  s.highlight_size = 1000;
  s.shot_quality = 30;
  s.watermark_scale = 80.0f;
  s.watermark_place.unit = settings::MarginUnit::Pixels;
  s.watermark_place.margin_x = 600.0f;
  s.camera_size = 1.0f;
  s.segment_millis = 100;
  App& app = *app_;
  app.settings() = s;

  app.settings().page = SettingsPage::Screenshot;
  frame();
  EXPECT_EQ(app.settings().shot_quality, 30) << "hidden while PNG is chosen";
  // A value is corrected when its slider is drawn, so the quality changes only once the format
  // brings the slider into view.
  app.settings().shot_format = settings::ShotFormat::Jpeg;
  frame();
  EXPECT_EQ(app.settings().shot_quality, 50);

  app.settings().page = SettingsPage::Effects;
  frame();
  EXPECT_EQ(app.settings().click_thickness, 20u) << "also while both rings are off";
  EXPECT_EQ(app.settings().highlight_size, 300u);

  app.settings().page = SettingsPage::Watermark;
  frame();
  EXPECT_FLOAT_EQ(app.settings().watermark_scale, 60.0f);
  EXPECT_FLOAT_EQ(app.settings().watermark_place.margin_x, 500.0f);

  app.settings().page = SettingsPage::Camera;
  frame();
  EXPECT_FLOAT_EQ(app.settings().camera_size, 5.0f);

  app.settings().page = SettingsPage::Recording;
  frame();
  EXPECT_EQ(app.settings().segment_millis, 250u);

  EXPECT_FALSE(fs::exists(settings_file())) << "clamping alone saves nothing";
}

// The accent-coloured shapes drawn right of the sidebar, leaving out the square ones (the chosen anchor
// cell, a colour swatch): the sliders' position marks.
std::vector<ImRect> accent_marks(float left_of_body) {
  // Alpha is masked out because an anti-aliased fringe has the colour of its shape with a lower
  // alpha.
  const ImU32 rgb = theme::to_imgui(theme::ACCENT) & ~IM_COL32_A_MASK;
  std::vector<ImRect> marks;
  const ImDrawData* dd = ImGui::GetDrawData();
  // Each ImGui window, the sidebar and body children included, has a draw list with its own vertex
  // buffer, so all of them are walked.
  for (int l = 0; l < dd->CmdListsCount; ++l) {
    const ImVector<ImDrawVert>& vtx = dd->CmdLists[l]->VtxBuffer;
    // One shape's vertices (its anti-aliased fringe included) follow each other.
    ImVec2 min(FLT_MAX, FLT_MAX), max(-FLT_MAX, -FLT_MAX);
    // Goes one step past the last vertex, so that a shape ending the buffer is also closed and
    // counted. The bounds test comes first in the condition and keeps that step from reading
    // outside.
    for (int i = 0; i <= vtx.Size; ++i) {
      if (i < vtx.Size && (vtx[i].col & ~IM_COL32_A_MASK) == rgb) {
        min = ImVec2(std::min(min.x, vtx[i].pos.x), std::min(min.y, vtx[i].pos.y));
        max = ImVec2(std::max(max.x, vtx[i].pos.x), std::max(max.y, vtx[i].pos.y));
      } else if (max.y >= min.y) {
        // A run of accent vertices has just ended. Two accent shapes directly after each other in
        // the buffer would merge into one rectangle here.
        const float w = max.x - min.x, h = max.y - min.y;
        if (min.x > left_of_body && std::abs(w - h) > 2.0f) marks.emplace_back(min, max);
        // Back to the inverted rectangle, which stands for "no shape open"; the test above skips
        // it while max lies below min.
        min = ImVec2(FLT_MAX, FLT_MAX), max = ImVec2(-FLT_MAX, -FLT_MAX);
      }
    }
  }
  return marks;
}

std::vector<float> accent_shape_heights(float left_of_body) {
  std::vector<float> heights;
  for (const ImRect& r : accent_marks(left_of_body)) heights.push_back(r.GetHeight());
  return heights;
}

// The highest alpha of everything painted right of `left` and below `top`, inside the window's frame.
int brightest_alpha_in(float left, float top) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  int brightest = 0;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int l = 0; l < dd->CmdListsCount; ++l) {
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer) {
      // Looks at vertices, not pixels, so clipping plays no part. The strips along the right and
      // bottom edges are skipped, since a fully opaque frame there would hide that the page is
      // dimmed.
      if (v.pos.x <= left || v.pos.y <= top || v.pos.x >= display.x - 20.0f || v.pos.y >= display.y - 8.0f) continue;
      const int alpha = static_cast<int>((v.col >> IM_COL32_A_SHIFT) & 0xFF);
      brightest = std::max(brightest, alpha);
    }
  }
  return brightest;
}

// A slider's value text stays readable wherever the value lies: nothing is painted over it, the
// position shows as a thin bar below it.
TEST_F(SettingsFrame, SliderPositionsNeverCoverTheirValueText) {
  theme::apply_style();  // the program's colours: the toolkit's grab would be accent-coloured too
  App& app = *app_;
  app.settings().click_left.enabled = true;
  app.settings().highlight = true;
  // Values well inside the range put the marks along the track, where a filled grab would cover
  // the text.
  app.settings().highlight_opacity = 0.45f;
  app.settings().watermark = true;
  app.settings().watermark_opacity = 0.5f;
  struct Case {
    SettingsPage page;
    std::size_t sliders;
  };
  // The numbers are the sliders each page must show at least. This lower bound matters: with no
  // marks found, the height loop below would pass without checking anything.
  for (const Case& c : {Case{SettingsPage::Effects, 5}, Case{SettingsPage::Watermark, 3}}) {
    app.settings().page = c.page;
    frame();
    // 8 of panel padding, 116 of sidebar and 4 of gap add up to 128, where the separator stands;
    // accent shapes of the sidebar lie left of it.
    const auto heights = accent_shape_heights(8.0f + 116.0f + 4.0f);
    EXPECT_GE(heights.size(), c.sliders) << static_cast<int>(c.page);
    for (float h : heights) EXPECT_LE(h, 5.0f) << static_cast<int>(c.page);  // 3 px and the fringe
  }
}

// A row that is switched off looks it: its label, its painted controls (the image button, the switch)
// and the toolkit's own are all dimmed, in both languages.
TEST_F(SettingsFrame, SwitchedOffRowsAreDrawnDimmed) {
  theme::apply_style();
  App& app = *app_;
  app.settings().page = SettingsPage::Watermark;
  // The file is really created on the next line, otherwise the row would show the missing-file
  // line instead of a plain name.
  app.settings().watermark_path = dir_ / "wm.png";
  std::ofstream(dir_ / "wm.png") << "x";
  const float body_left = 8.0f + kSidebarWidth + 4.0f;
  // The first row holds the watermark switch itself, which stays enabled when the watermark is off
  // and would be found at full alpha.
  const float below_first_row = 48.0f;  // the switch row ends at 44
  // Rounded up so that a full alpha scaled by the style's factor cannot exceed the limit by a
  // rounding step: a factor of 0.6 would give 153.
  const int dimmed = static_cast<int>(std::ceil(ImGui::GetStyle().DisabledAlpha * 255.0f));
  for (Lang lang : {Lang::En, Lang::ZhHant}) {
    app.settings().lang = lang;
    app.settings().watermark = false;
    frame();
    EXPECT_LE(brightest_alpha_in(body_left, below_first_row), dimmed) << static_cast<int>(lang);
    app.settings().watermark = true;
    frame();
    // The counterpart to the dimmed check: it shows that the area does contain fully opaque shapes
    // when the rows are on, so the first check did not pass on an empty area.
    EXPECT_EQ(brightest_alpha_in(body_left, below_first_row), 255) << static_cast<int>(lang);
  }
}

// The chosen watermark image, once gone, is shown on its page as missing, in amber, in both languages.
TEST_F(SettingsFrame, AWatermarkImageThatIsGoneIsShownInAmber) {
  theme::apply_style();
  App& app = *app_;
  app.settings().page = SettingsPage::Watermark;
  app.settings().watermark = true;
  app.settings().watermark_path = dir_ / "wm.png";
  const ImU32 amber = theme::to_imgui(theme::AMBER) & ~IM_COL32_A_MASK;
  // Counts vertices right of the sidebar in the amber colour whatever their alpha; zero means that
  // no amber shape or text was drawn there.
  auto amber_vertices = [&] {
    int count = 0;
    const ImDrawData* dd = ImGui::GetDrawData();
    for (int l = 0; l < dd->CmdListsCount; ++l) {
      for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer) {
        if (v.pos.x > 8.0f + kSidebarWidth + 4.0f && (v.col & ~IM_COL32_A_MASK) == amber) ++count;
      }
    }
    return count;
  };
  for (Lang lang : {Lang::En, Lang::ZhHant}) {
    app.settings().lang = lang;
    // In the first round there is nothing to remove, which fs::remove reports as false and not as
    // an error; in the second it deletes the file written below.
    fs::remove(dir_ / "wm.png");
    frame();
    EXPECT_GT(amber_vertices(), 0) << static_cast<int>(lang);
    std::ofstream(dir_ / "wm.png") << "x";
    // No reload is needed after the file returns: the page asks for it again in every frame it
    // draws.
    frame();
    EXPECT_EQ(amber_vertices(), 0) << static_cast<int>(lang);
  }
}

// Every slider of the Mouse-effects page sits on a row of its own, the highlight's size included.
TEST_F(SettingsFrame, EachEffectsSliderHasItsOwnRow) {
  theme::apply_style();
  App& app = *app_;
  app.settings().page = SettingsPage::Effects;
  app.settings().click_left.enabled = true;
  app.settings().highlight = true;
  for (Lang lang : {Lang::En, Lang::ZhHant}) {
    app.settings().lang = lang;
    frame();
    std::vector<float> tops;
    for (const ImRect& r : accent_marks(8.0f + kSidebarWidth + 4.0f)) {
      // Slider marks are thin bars, so taller accent shapes are left out and one entry per slider
      // remains.
      if (r.GetHeight() <= 5.0f) tops.push_back(r.Min.y);
    }
    // Sorted because the distances below need order from top to bottom, which the order of drawing
    // need not give.
    std::sort(tops.begin(), tops.end());
    ASSERT_EQ(tops.size(), 5u) << static_cast<int>(lang);  // size, line width, animation, opacity, highlight size
    // Rows are at least 26 high, so marks on neighbouring rows lie more than 20 apart; two sliders
    // sharing a row would be at nearly the same height.
    for (std::size_t i = 1; i < tops.size(); ++i) EXPECT_GT(tops[i] - tops[i - 1], 20.0f) << static_cast<int>(lang);
  }
}

TEST_F(SettingsFrame, SidebarClickSwitchesThePageAndSavesAtOnce) {
  App& app = *app_;
  // Drawing alone must not create the settings file, or the later check could not tell that the
  // click saved it.
  frame();
  ASSERT_FALSE(fs::exists(settings_file()));
  // The sidebar starts at the panel's padding; rows are 34 px high with the item spacing between them.
  const ImGuiStyle& style = ImGui::GetStyle();
  const float row = kSidebarRowHeight + style.ItemSpacing.y;
  const ImVec2 origin(style.WindowPadding.x, style.WindowPadding.y);
  // Two rows down is the third entry, Audio. 17 is half the row height of 34, and 40 across falls
  // well inside the 116 wide sidebar.
  click(ImVec2(origin.x + 40.0f, origin.y + 2 * row + 17.0f));
  EXPECT_EQ(app.settings().page, SettingsPage::Audio);
  ASSERT_TRUE(fs::exists(settings_file()));
  std::stringstream text;
  text << std::ifstream(settings_file()).rdbuf();
  // The page is stored by name, so the file can be searched for the word.
  EXPECT_NE(text.str().find("\"Audio\""), std::string::npos) << text.str();

  // Clicking the page that is shown rewrites the same file.
  fs::remove(settings_file());
  click(ImVec2(origin.x + 40.0f, origin.y + 2 * row + 17.0f));
  EXPECT_EQ(app.settings().page, SettingsPage::Audio);
  EXPECT_TRUE(fs::exists(settings_file()));
}

// ---- Pages drawn on their own, clicked where their controls are ---------------------------------------------

// Finds where `id` sits (the first hovered point of a coarse sweep) while `body` draws.
ImVec2 find_item(testing::HeadlessGui& gui, ImGuiID id, const std::function<void()>& body) {
  // Sweeps the area in steps of 4, so the result is some point on the item and not its centre or
  // corner, and a control smaller than a step could be missed.
  const auto at = gui.locate(id, ImRect(ImVec2(100, 100), ImVec2(700, 400)), 4.0f, body);
  // EXPECT and not ASSERT, because GoogleTest's fatal checks need a function returning void. After
  // a failure the caller gets a point outside the window, and its clicks hit nothing.
  EXPECT_TRUE(at) << "item not found";
  return at.value_or(ImVec2(-1, -1));
}

// Pages drawn on their own from (100, 100) in a plain window.
class PageInput : public GuiFixture {
 protected:
  // The page starts at (100, 100), the same point where find_item begins its sweep.
  PageInput() : GuiFixture(ImVec2(100, 100)) {}
  // What the pages are handed, made on first use: the application's settings and lists, with a hotkey
  // capture of the test's own.
  PageInputs& inputs() {
    // Built once and then kept, so a test that wants the hotkey part must assign hotkeys_ before
    // the first draw. The settings are held by reference, so later changes to them are seen; the
    // source size is computed here and stays as it was.
    if (!inputs_) {
      const auto& sources = app_->sources();
      // Filled by position: after the source size come dialog_open, the hotkey state, the capture
      // slots and the repaint function. The Wayland and no-clicks flags keep their false defaults.
      inputs_.emplace(PageInputs{app_->settings(), app_->encoder_caps(), sources.mic_devices, sources.cameras,
                                 page_source_size(app_->settings(), sources.monitors, sources.windows), false,
                                 hotkeys_.get(), {capture_.target, capture_.error, capture_.changed}, [] {}});
    }
    return *inputs_;
  }
  RowFlags flags_;
  app::HotkeyCapture capture_;
  std::shared_ptr<hotkeys::HotkeyShared> hotkeys_;
  std::optional<PageInputs> inputs_;
};

TEST_F(PageInput, RecordingPageLocksOnlyTheRowsTakenAtStart) {
  Settings& s = app_->settings();
  auto body = [&] { page_recording(inputs(), flags_); };
  auto switch_id = [&](Text row, bool* value) {
    // Repeats the scopes the page uses: Row pushes its label's value, and the switch derives its
    // ID from the address of the bool it edits. A pointer to a copy of the setting would give a
    // different ID.
    return gui_.item_id([&] {
      ImGui::PushID(static_cast<int>(row));
      const ImGuiID id = ImGui::GetID(value);
      ImGui::PopID();
      return id;
    });
  };
  const ImVec2 cursor = find_item(gui_, switch_id(Text::IncludeCursor, &s.include_cursor), body);
  const ImVec2 outline = find_item(gui_, switch_id(Text::MarkScreen, &s.mark_screen), body);

  // Assigning the whole struct also clears save, so what is read after the click comes from that
  // click.
  flags_ = {.busy = true};
  gui_.click(cursor, body);
  EXPECT_TRUE(s.include_cursor);
  EXPECT_FALSE(flags_.save);
  // The outline's gate ignores busy, so the same kind of click that the cursor row refused goes
  // through here.
  gui_.click(outline, body);
  EXPECT_FALSE(s.mark_screen);
  EXPECT_TRUE(flags_.save);

  flags_ = {.busy = false};
  // The same point now works, which proves that the earlier click was refused by the lock and had
  // not simply missed the switch.
  gui_.click(cursor, body);
  EXPECT_FALSE(s.include_cursor);
  EXPECT_TRUE(flags_.save);
}

TEST_F(PageInput, CapturePlatformIsChosenOnTheRecordingPageAndLockedWhileRecording) {
  Settings& s = app_->settings();
  auto body = [&] { page_recording(inputs(), flags_); };
  auto button = [&](const char* id) {
    // ImGui takes the ID from "###" onwards and ignores a visible text before it, so these buttons
    // can be found whatever the language.
    return find_item(gui_, gui_.item_id([&] {
      ImGui::PushID(static_cast<int>(Text::CaptureThrough));
      const ImGuiID at = ImGui::GetID(id);
      ImGui::PopID();
      return at;
    }), body);
  };
  ASSERT_EQ(s.capture_platform, settings::CapturePlatform::Auto);
  const ImVec2 portal = button("###portal");
  const ImVec2 x11 = button("###x11");
  const ImVec2 automatic = button("###auto");

  // Taken at recording start, so a recording under way keeps its platform.
  flags_ = {.busy = true};
  gui_.click(x11, body);
  EXPECT_EQ(s.capture_platform, settings::CapturePlatform::Auto);
  EXPECT_FALSE(flags_.save);

  struct Case {
    ImVec2 at;
    settings::CapturePlatform want;
  };
  // Starts with X11 because Auto is the current value, and choosing it again would not count as a
  // change; it comes last, when Portal is active.
  for (const Case& c : {Case{x11, settings::CapturePlatform::X11}, Case{portal, settings::CapturePlatform::Portal},
                        Case{automatic, settings::CapturePlatform::Auto}}) {
    flags_ = {};
    gui_.click(c.at, body);
    EXPECT_EQ(s.capture_platform, c.want);
    EXPECT_TRUE(flags_.save);
  }
  // Cleared again, because the loop's last click left save set.
  flags_ = {};
  gui_.click(automatic, body);
  EXPECT_FALSE(flags_.save) << "the choice it already has is no change";
}

// A page locked while a recording runs looks locked, the encoder choice's painted buttons (the chosen
// one's accent frame and icon) included, in both languages.
TEST_F(PageInput, VideoPageLockedWhileRecordingIsDrawnDimmed) {
  theme::apply_style();
  auto body = [&] { page_video(inputs(), flags_); };
  const int dimmed = static_cast<int>(std::ceil(ImGui::GetStyle().DisabledAlpha * 255.0f));
  for (Lang lang : {Lang::En, Lang::ZhHant}) {
    app_->settings().lang = lang;
    flags_ = {.busy = true};
    gui_.frame(ImVec2(-1, -1), false, body);
    // The page begins at (100, 100), so limits of 99 take in its first row and column as well. One
    // frame in the unlocked state then confirms that the page has opaque shapes to dim.
    EXPECT_LE(brightest_alpha_in(99.0f, 99.0f), dimmed) << static_cast<int>(lang);
    flags_ = {};
    gui_.frame(ImVec2(-1, -1), false, body);
    EXPECT_EQ(brightest_alpha_in(99.0f, 99.0f), 255) << static_cast<int>(lang);
  }
}

TEST_F(PageInput, JpegShowsItsQualitySliderInTheSameFrame) {
  Settings& s = app_->settings();
  // Below the slider's lower limit of 50, so the value shows whether the slider was drawn: 30
  // while hidden, 50 afterwards.
  s.shot_quality = 30;
  auto body = [&] { page_screenshot(inputs(), flags_); };
  auto button = [&](const char* label) {
    return find_item(gui_, gui_.item_id([&] {
      // The scope number must equal the one the page pushes around these buttons; with a different
      // one the sweep finds nothing.
      ImGui::PushID(99);
      const ImGuiID id = ImGui::GetID(label);
      ImGui::PopID();
      return id;
    }), body);
  };
  const ImVec2 png = button("PNG");
  const ImVec2 jpeg = button("JPEG");
  // Finding the buttons draws the page many times with the mouse over it but does not press, so
  // PNG is still chosen and the value untouched.
  EXPECT_EQ(s.shot_quality, 30);

  // Hover, press and release are spelled out because the result of the release frame itself is
  // checked. A slider decided on before the button is handled would appear one frame late and
  // leave the quality at 30.
  gui_.frame(jpeg, false, body);
  gui_.frame(jpeg, true, body);
  flags_ = {};
  gui_.frame(jpeg, false, body);  // released: chosen and drawn in this frame
  EXPECT_EQ(s.shot_format, settings::ShotFormat::Jpeg);
  EXPECT_TRUE(flags_.save);
  EXPECT_EQ(s.shot_quality, 50);

  flags_ = {};
  gui_.click(png, body);
  EXPECT_EQ(s.shot_format, settings::ShotFormat::Png);
  EXPECT_TRUE(flags_.save);
  // Also outside the range, so it would become 50 if the hidden slider were still processed.
  s.shot_quality = 40;
  gui_.frame(png, false, body);
  EXPECT_EQ(s.shot_quality, 40) << "kept while hidden";
}

TEST_F(PageInput, HotkeyRowsStartACaptureAndClearABindingAtOnce) {
  Settings& s = app_->settings();
  // Set before the first draw, because inputs() copies the pointer when it is first called.
  hotkeys_ = std::make_shared<hotkeys::HotkeyShared>();
  hotkeys::HotkeyShared& shared = *hotkeys_;
  // A leftover message, to show that starting a capture clears it.
  capture_.error = "old message";
  auto body = [&] { page_hotkeys(inputs(), flags_); };
  auto item = [&](std::uint8_t code, const char* name) {
    const Text label = hotkeys::label(static_cast<hotkeys::HotkeyAction>(code));
    return find_item(gui_, gui_.item_id([&] {
      // Two scopes lie around each control: the action's number, then the label that its Row
      // pushes.
      ImGui::PushID(code);
      ImGui::PushID(static_cast<int>(label));
      const ImGuiID id = ImGui::GetID(name);
      ImGui::PopID();
      ImGui::PopID();
      return id;
    }), body);
  };
  // The two preconditions of the clicks below: toggle has a binding to clear, and start has none.
  ASSERT_TRUE(s.hotkeys.contains("toggle_recording"));
  ASSERT_FALSE(s.hotkeys.contains("start_recording"));
  // 0 is the start action and 2 the toggle action, as the assertions after the clicks show.
  const ImVec2 start_key = item(0, "##key");
  const ImVec2 toggle_clear = item(2, "##clear");

  gui_.click(start_key, body);
  EXPECT_EQ(capture_.target, hotkeys::HotkeyAction::StartRecording);
  EXPECT_FALSE(capture_.error);
  EXPECT_TRUE(shared.suspended);

  gui_.click(toggle_clear, body);
  EXPECT_FALSE(s.hotkeys.contains("toggle_recording"));
  EXPECT_EQ(capture_.target, hotkeys::HotkeyAction::StartRecording) << "the capture goes on";
  EXPECT_FALSE(flags_.save) << "the page saves by itself";
  // Read back from disk, because clearing a binding is saved by the page itself and not announced
  // through the save flag.
  EXPECT_FALSE(settings::load_from(settings_file()).hotkeys.contains("toggle_recording"));
  // The bindings are shared with the hotkey thread and may only be read with this mutex held. The
  // comparison proves that the cleared key has also left the live set, not just the settings.
  std::lock_guard lock(shared.bindings_mutex);
  EXPECT_EQ(shared.bindings, hotkeys::bindings_from_map(s));
}

TEST_F(PageInput, PlacementGridTakesCellsButNotGapsAndNothingWhileDisabled) {
  PlacementSettings& place = app_->settings().watermark_place;
  bool enabled = true;
  bool save = false;
  // The lambda captures enabled and save by reference, so each case can set them between frames
  // without building a new body.
  auto body = [&] { placement::editor(app_->settings(), placement::Target::Watermark, enabled, save); };
  auto id_of = [&](const char* name) {
    return gui_.item_id([&] {
      // Both numbers repeat the ID scopes around the editor's controls and have to change together
      // with them.
      ImGui::PushID(0);
      ImGui::PushID(39);
      const ImGuiID id = ImGui::GetID(name);
      ImGui::PopID();
      ImGui::PopID();
      return id;
    });
  };
  const ImGuiID grid_id = id_of("##grid");
  // The sweep's point can lie several points inside the grid, but the offsets in the table below
  // count from its corner.
  ImVec2 grid = find_item(gui_, grid_id, body);
  // Walk back to the grid's exact top-left corner.
  auto hovered = [&](ImVec2 p) {
    // Hover is computed while a frame is drawn, so each probe draws one with the mouse there
    // before reading the hovered ID.
    gui_.frame(p, false, body);
    return GImGui->HoveredId == grid_id;
  };
  while (hovered(ImVec2(grid.x - 1, grid.y))) grid.x -= 1;
  while (hovered(ImVec2(grid.x, grid.y - 1))) grid.y -= 1;

  struct Case {
    float x, y;
    bool enabled;
    PlacementAnchor anchor;
    bool saved;
  };
  // The offsets 10, 36 and 62 hit the three cells of a row or column, 26 apart, while 23 and 49
  // fall between them. The cases build on each other: a click that must do nothing is expected to
  // keep the anchor left by the case before.
  const Case cases[] = {
      {10, 10, true, PlacementAnchor::TopLeft, true},
      {23, 10, true, PlacementAnchor::TopLeft, false},      // gap between two columns
      {62, 62, true, PlacementAnchor::BottomRight, true},
      {36, 49, true, PlacementAnchor::BottomRight, false},  // gap between two rows
      {36, 36, false, PlacementAnchor::BottomRight, false}, // disabled
      {36, 36, true, PlacementAnchor::Center, true},
  };
  for (const Case& c : cases) {
    enabled = c.enabled;
    // Reset per case, because the editor sets the flag but the test has to see which click did so.
    save = false;
    gui_.click(ImVec2(grid.x + c.x, grid.y + c.y), body);
    EXPECT_EQ(place.anchor, c.anchor) << c.x << "," << c.y;
    EXPECT_EQ(save, c.saved) << c.x << "," << c.y;
  }

  // The unit button converts both margins and the new limit applies in the same frame.
  enabled = true;
  // Margins in the unit that is active before the click. After the switch to pixels the horizontal
  // one is held at the pixel limit of 500, while the vertical one becomes 22 without reaching it.
  place.margin_x = 30.0f;
  place.margin_y = 2.0f;
  const ImVec2 unit = find_item(gui_, id_of("##unit"), body);
  save = false;
  gui_.click(unit, body);
  EXPECT_EQ(place.unit, settings::MarginUnit::Pixels);
  EXPECT_FLOAT_EQ(place.margin_x, 500.0f);
  EXPECT_FLOAT_EQ(place.margin_y, 22.0f);
  EXPECT_TRUE(save);
}

// ---- The real program under the test X server ----------------------------------------------------------------

using namespace std::chrono_literals;
using SettingsProgram = program_test::ProgramTest;

TEST_F(SettingsProgram, ReopensOnItsPageAndClosingItIsSaved) {
  Settings s = Settings::defaults();
  s.lang = Lang::En;
  s.output_dir = dir_ / "videos";
  s.show_settings = true;
  s.page = SettingsPage::Hotkeys;
  // Written before start(), because the program reads its settings when it launches; show_settings
  // then makes it open this window without a click.
  ASSERT_TRUE(s.save_to(settings_file()));
  start();
  const ::Window w = find_window("Quorin Settings");
  // Adds what the program wrote to its error output, which otherwise would not be seen when the
  // window fails to appear.
  ASSERT_NE(w, 0u) << program_test::read_all(child_.err);
  expect_window_size(w, 560, 480, 480, 360);
  // The program's 64 × 64 icon, as the main window has it.
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The icon property is a list of cardinals beginning with width and height, followed by the
  // pixels. Asking for two items from offset 0 fetches just the size.
  ASSERT_EQ(XGetWindowProperty(dpy_.get(), w, XInternAtom(dpy_.get(), "_NET_WM_ICON", False), 0, 2, False,
                               XA_CARDINAL, &type, &format, &count, &after, &data),
            Success);
  // Fatal, because the next lines read two items and a shorter property would not hold them.
  ASSERT_EQ(count, 2u);
  // Xlib hands out 32-bit property items as an array of long, which is 8 bytes wide on 64-bit
  // Linux, so a 32-bit pointer would read wrong values there.
  const auto* size = reinterpret_cast<const unsigned long*>(data);
  EXPECT_EQ(size[0], 64u);
  EXPECT_EQ(size[1], 64u);
  XFree(data);
  // The desktop groups it with the main window, and a window manager places it as the main window's.
  XClassHint hint{};
  ASSERT_NE(XGetClassHint(dpy_.get(), w, &hint), 0);
  EXPECT_STREQ(hint.res_class, "Quorin");
  // XGetClassHint allocates both strings separately, and the caller has to free each of them.
  XFree(hint.res_name);
  XFree(hint.res_class);
  ::Window owner = 0;
  EXPECT_NE(XGetTransientForHint(dpy_.get(), w, &owner), 0);
  EXPECT_EQ(owner, find_window("Quorin"));

  // The panel's padding is 8 px; the eighth sidebar row is selected: its accent bar runs down its left edge.
  const int row_top = 8 + 7 * (34 + 8);
  struct Probe {
    const char* what;
    int x, y;
    unsigned long rgb;
  };
  // The bar covers x 8 to 11, so 9 lies inside it, at half the row's height. The fill is probed 3
  // below the row's top, above the icon and the text; its 0x262A32 is the 38, 42, 50 of the
  // selected row. The separator is one pixel wide, at 128.
  const Probe probes[] = {{"accent bar", 9, row_top + 17, 0x4C9AE5},
                          {"selected row fill", 40, row_top + 3, 0x262A32},
                          {"separator", 8 + 116 + 4, 200, 0x333842}};
  for (const auto& p : probes) {
    EXPECT_TRUE(pixel_matches(w, p.x, p.y, p.rgb)) << p.what << " " << std::hex << pixel_at(w, p.x, p.y);
  }

  request_close(w);
  const ::Window main_window = find_window("Quorin");
  // The main window must outlive the settings window; closing the latter does not end the program.
  ASSERT_NE(main_window, 0u);
  Settings saved;
  // The program saves in its own process and its own time, so the file is polled every 50 ms for
  // up to 5 seconds instead of being read once.
  for (int i = 0; i < 100; ++i) {
    saved = settings::load_from(settings_file());
    if (!saved.show_settings) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(saved.show_settings);
  // Closing changes the visibility but keeps the page, so the window can come back where it was
  // left.
  EXPECT_EQ(saved.page, SettingsPage::Hotkeys);

  request_close(main_window);
  EXPECT_EQ(program_test::wait_exit(child_, 15s), 0) << program_test::read_all(child_.err);
  // Checked again after the exit, since a save while shutting down must not bring the closed
  // window back.
  EXPECT_FALSE(settings::load_from(settings_file()).show_settings);
}

}  // namespace
}  // namespace qor::ui::settings_window
