#include "qor-ui/main_window/panel.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qor-ui/app/app.hpp"
#include "qor-ui/desktop/fonts.hpp"
#include "qor-ui/testing/headless_gui.hpp"
#include "qor-ui/testing/test_env.hpp"
// Last: it brings Xlib, whose macros clash with names above.
#include "qor-ui/testing/program_test.hpp"

namespace qor::ui::panel {
namespace {

using namespace std::chrono_literals;
using record::RecordingState;
using record::RecordingStatus;

RecordingStatus in_state(RecordingState s) {
  RecordingStatus st;
  st.state = s;
  return st;
}

TEST(StatusCard, LookOfEachState) {
  struct Case {
    std::optional<RecordingState> state;
    bool recorder;
    StatusLook look;
    EngineWait wait = EngineWait::Nothing;
  };
  const Case cases[] = {
      {std::nullopt, false, {Text::StateIdle, theme::DIM, false, false}},
      {std::nullopt, true, {Text::StateRecording, theme::RED, true, false}},  // just after Start, before the first status
      {RecordingState::Starting, true, {Text::StateStarting, theme::AMBER, true, false}},
      {RecordingState::Finishing, true, {Text::StateFinishing, theme::AMBER, true, false}},
      {RecordingState::Recording, true, {Text::StateRecording, theme::RED, true, true}},
      {RecordingState::Failed, true, {Text::StateFailed, theme::RED, false, false}},
      {RecordingState::Failed, false, {Text::StateFailed, theme::RED, false, false}},
      {RecordingState::Finished, true, {Text::StateIdle, theme::DIM, false, false}},
      {RecordingState::Finished, false, {Text::StateIdle, theme::DIM, false, false}},
      {RecordingState::Recording, false, {Text::StateIdle, theme::DIM, false, false}},
      {RecordingState::Starting, false, {Text::StateIdle, theme::DIM, false, false}},
      // While the engine starts or finishes a recording on its worker, the card says so whatever status
      // the last recording left.
      {std::nullopt, false, {Text::EngineStarting, theme::AMBER, true, false}, EngineWait::Start},
      {RecordingState::Finished, false, {Text::EngineStarting, theme::AMBER, true, false}, EngineWait::Start},
      {RecordingState::Recording, false, {Text::EngineFinishing, theme::AMBER, true, false}, EngineWait::Stop},
      {RecordingState::Failed, false, {Text::EngineFinishing, theme::AMBER, true, false}, EngineWait::Stop},
      {RecordingState::Finished, false, {Text::WaitingForPicture, theme::AMBER, true, false}, EngineWait::Picture},
  };
  for (const auto& c : cases) {
    const auto status = c.state ? std::optional(in_state(*c.state)) : std::nullopt;
    EXPECT_EQ(status_look(status, c.recorder, c.wait), c.look)
        << (c.state ? static_cast<int>(*c.state) : -1) << " recorder " << c.recorder << " wait "
        << static_cast<int>(c.wait);
  }
}

// The start button names what a start waits for: the desktop's dialog, then the source's first picture.
TEST(StatusCard, StartButtonSaysWhatTheStartWaitsFor) {
  struct Case {
    i18n::Lang lang;
    EngineWait wait;
    std::string_view caption;
  };
  const Case cases[] = {
      {i18n::Lang::En, EngineWait::Nothing, "Start"},
      {i18n::Lang::En, EngineWait::Start, "Start"},
      {i18n::Lang::En, EngineWait::Desktop, "Waiting for the desktop…"},
      {i18n::Lang::En, EngineWait::Picture, "Waiting for the picture…"},
      {i18n::Lang::ZhHant, EngineWait::Picture, "等待畫面…"},
  };
  for (const auto& c : cases) {
    const auto labels = action_labels(c.lang, settings::RecordMode::Video);
    EXPECT_EQ(start_caption(c.lang, labels, c.wait), c.caption == "Start" ? labels.start : c.caption)
        << static_cast<int>(c.wait);
  }
}

TEST(StatusCard, TimerText) {
  EXPECT_EQ(timer_text(std::nullopt), "00:00:00");
  EXPECT_EQ(timer_text(0ns), "00:00:00");
  EXPECT_EQ(timer_text(59999ms), "00:00:59");
  EXPECT_EQ(timer_text(3661s + 500ms), "01:01:01");
  EXPECT_EQ(timer_text(360000s), "100:00:00");
}

TEST(StatusCard, StateRowIsCentredOnAThirtySecondGrid) {
  EXPECT_FLOAT_EQ(state_row_gap(100.0f), 0.0f);
  EXPECT_FLOAT_EQ(state_row_gap(220.0f), 0.0f);
  EXPECT_FLOAT_EQ(state_row_gap(520.0f), 150.0f);
  EXPECT_FLOAT_EQ(state_row_gap(300.3f), 1285.0f / 32.0f);
}

TEST(StatisticsLine, PartsAppearOnlyWhenTheyCount) {
  RecordingStatus st;
  st.bytes_written = 1023;
  st.segments = 0;
  EXPECT_EQ(stats_line(i18n::Lang::En, st), "On disk 1023 B  \u00b7  Segments 0");
  EXPECT_EQ(stats_color(st), theme::DIM);

  st.bytes_written = 1048576;
  st.segments = 12;
  st.frames = 30;
  st.elapsed = 400ms;  // too short for a rate
  EXPECT_EQ(stats_line(i18n::Lang::En, st),
            "On disk 1.0 MB  \u00b7  Segments 12  \u00b7  Actual fps 0.0  \u00b7  Frames 30");

  st.frames = 600;
  st.elapsed = 10s + 500ms;
  st.duplicated = 3;
  st.dropped = 2;
  EXPECT_EQ(stats_line(i18n::Lang::ZhHant, st),
            "已落盤 1.0 MB  \u00b7  分段 12  \u00b7  實際格率 57.1  \u00b7  畫格 600  \u00b7  補格 3  \u00b7  掉格 2");
  EXPECT_EQ(stats_color(st), theme::AMBER);
}

// A long recording's statistics in the narrowest main window (400 points less the panel's padding), measured
// with the program's own faces baked for each desktop scale: every line fits, nothing is lost, and the
// dropped count stands whole with its label.
TEST(StatisticsLine, FitsTheNarrowestWindowAtEveryScale) {
  RecordingStatus st;
  st.bytes_written = 1023ull << 30;
  st.segments = 99999;
  st.frames = 9999999;
  st.elapsed = 166666s;
  st.duplicated = 100000;
  st.dropped = 123456;
  constexpr float kWidth = 400.0f - 2.0f * 8.0f;
  for (const float scale : {1.0f, 1.5f, 2.0f}) {
    fonts::FontSet set;
    ASSERT_TRUE(fonts::install_cjk_font({})) << "NotoSansCJK-Regular.ttc is part of the test machine";
    for (const auto lang : {i18n::Lang::En, i18n::Lang::ZhHant}) fonts::add_glyph_texts({stats_line(lang, st)});
    set.bake(scale);
    ASSERT_TRUE(set.atlas()->Build());
    const auto measure = [](std::string_view text) { return theme::text_size(text, 10.5f).x; };
    for (const auto lang : {i18n::Lang::En, i18n::Lang::ZhHant}) {
      const auto lines = stats_lines(stats_parts(lang, st), kWidth, measure);
      std::string joined;
      for (const auto& line : lines) {
        EXPECT_LE(measure(line), kWidth) << scale << "x: " << line;
        joined += (joined.empty() ? "" : std::string(kStatsSeparator)) + line;
      }
      EXPECT_EQ(joined, stats_line(lang, st)) << scale;
      const std::string dropped = fmt::format("{} 123456", i18n::tr(lang, Text::Dropped));
      EXPECT_NE(lines.back().find(dropped), std::string::npos) << scale << "x: " << lines.back();
    }
  }
}

TEST(StatisticsLine, ActualFps) {
  EXPECT_DOUBLE_EQ(actual_fps(30, 499ms), 0.0);
  EXPECT_DOUBLE_EQ(actual_fps(30, 500ms), 60.0);
  EXPECT_DOUBLE_EQ(actual_fps(0, 10s), 0.0);
}

TEST(ActionRow, CaptionsByLanguageAndMode) {
  using settings::RecordMode;
  struct Case {
    i18n::Lang lang;
    RecordMode mode;
    std::string_view start, stop;
  };
  const Case cases[] = {
      {i18n::Lang::En, RecordMode::Video, "Start", "Stop"},
      {i18n::Lang::En, RecordMode::Audio, "Start", "Stop"},
      {i18n::Lang::ZhHant, RecordMode::Video, "開始錄影", "停止錄影"},
      {i18n::Lang::ZhHant, RecordMode::Audio, "開始錄音", "停止錄音"},
  };
  for (const auto& c : cases) {
    const auto labels = action_labels(c.lang, c.mode);
    EXPECT_EQ(labels.start, c.start);
    EXPECT_EQ(labels.stop, c.stop);
  }
}

TEST(ActionRow, ColoursByState) {
  using B = ActionButton;
  struct Case {
    B button;
    bool enabled, pressed, hovered;
    ButtonLook look;
  };
  const Case cases[] = {
      {B::Start, false, false, true, {theme::SURFACE, theme::DIM, theme::BORDER}},
      {B::Start, true, true, true, {{69, 22, 23, 77}, theme::RED, {137, 43, 46, 153}}},
      {B::Start, true, true, false, {{69, 22, 23, 77}, theme::RED, theme::BORDER}},  // held, pointer moved off
      {B::Start, true, false, true, {theme::SURFACE_HOVER, theme::RED, {137, 43, 46, 153}}},
      {B::Start, true, false, false, {theme::SURFACE, theme::TEXT, theme::BORDER}},
      {B::Stop, false, false, false, {theme::SURFACE, theme::DIM, theme::BORDER}},
      {B::Stop, true, true, true, {{69, 70, 72, 77}, theme::TEXT, {138, 140, 143, 153}}},
      {B::Stop, true, false, true, {theme::SURFACE_HOVER, theme::TEXT, {138, 140, 143, 153}}},
      {B::Stop, true, false, false, {theme::SURFACE, theme::TEXT, theme::BORDER}},
      {B::Screenshot, false, false, true, {theme::SURFACE, theme::DIM, theme::BORDER}},
      {B::Screenshot, true, true, true, {{23, 46, 69, 77}, theme::ACCENT, {46, 92, 137, 153}}},
      {B::Screenshot, true, false, true, {theme::SURFACE_HOVER, theme::ACCENT, {46, 92, 137, 153}}},
      {B::Screenshot, true, false, false, {theme::SURFACE, theme::TEXT, theme::BORDER}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(action_look(c.button, c.enabled, c.pressed, c.hovered), c.look)
        << static_cast<int>(c.button) << c.enabled << c.pressed << c.hovered;
  }
  EXPECT_FLOAT_EQ(action_icon_side(200.0f, 72.0f), 0.42f * 72.0f);
  EXPECT_FLOAT_EQ(action_icon_side(50.0f, 72.0f), 26.0f);
}

TEST(AreaMonitor, FollowsTheSource) {
  using SC = settings::SourceChoice;
  core::MonitorInfo left{"LEFT", 1, {0, 0, 960, 1080}, {}, false};
  core::MonitorInfo right{"RIGHT", 2, {960, 0, 960, 1080}, {}, true};
  const std::vector<core::MonitorInfo> both{left, right};
  EXPECT_EQ(area_monitor(SC{SC::PrimaryScreen{}}, both), right.rect);
  EXPECT_EQ(area_monitor(SC{SC::PrimaryScreen{}}, {left}), left.rect);  // none flagged: the first
  EXPECT_EQ(area_monitor(SC{SC::PrimaryScreen{}}, {}), std::nullopt);
  EXPECT_EQ(area_monitor(SC{SC::Screen{"LEFT"}}, both), left.rect);
  EXPECT_EQ(area_monitor(SC{SC::Screen{"left"}}, both), std::nullopt);  // byte for byte
  EXPECT_EQ(area_monitor(SC{SC::Window{"LEFT", "x"}}, both), std::nullopt);
  EXPECT_EQ(area_monitor(SC{SC::TestPattern{}}, both), std::nullopt);
}

// The main panel of a real application object, drawn in a headless GUI with its settings file in a
// folder of the test's own.
class MainPanel : public ::testing::Test {
 protected:
  MainPanel()
      : dir_(std::filesystem::temp_directory_path() / ("qor-panel-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        config_home_("XDG_CONFIG_HOME", dir_.string()),
        gui_(std::nullopt) {
    std::filesystem::remove_all(dir_);
    ImGui::GetIO().DisplaySize = ImVec2(440, 800);
    theme::apply_style();
    auto s = settings::Settings::defaults();
    s.lang = i18n::Lang::En;
    s.output_dir = dir_ / "out";
    app_ = app::App::create_for_test(std::move(s));
    source_scan::SourceLists lists;
    lists.monitors = {core::MonitorInfo{"LEFT", 1, {0, 0, 1920, 1080}, {}, true}};
    app_->apply_sources(std::move(lists));
    app_->toast().reset();
  }
  ~MainPanel() override {
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path settings_file() const { return dir_ / "Quorin" / "settings.json"; }
  std::string saved() const {
    std::ifstream in(settings_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void draw() { app_->main_panel(); }
  // Finds the item and clicks it; fails the test when it is nowhere in the window.
  void click_item(const std::function<ImGuiID()>& id) {
    const ImGuiID target = gui_.item_id(id);
    const auto at = gui_.locate(target, ImRect(0, 0, 440, 800), 4.0f, [this] { draw(); });
    ASSERT_TRUE(at.has_value());
    gui_.click(*at, [this] { draw(); });
  }

  std::filesystem::path dir_;
  qor::ui::testing::ScopedEnv config_home_;
  qor::ui::testing::HeadlessGui gui_;
  std::unique_ptr<app::App> app_;
};

TEST_F(MainPanel, LanguageAndSettingsButtonsFlipAndSave) {
  click_item([] { return ImGui::GetID("##language"); });
  EXPECT_EQ(app_->settings().lang, i18n::Lang::ZhHant);
  EXPECT_NE(saved().find("\"ZhHant\""), std::string::npos);
  click_item([] { return ImGui::GetID("##settings"); });
  EXPECT_TRUE(app_->settings().show_settings);
  click_item([] { return ImGui::GetID("##settings"); });
  EXPECT_FALSE(app_->settings().show_settings);
}

TEST_F(MainPanel, ChoosingTheSelectedModeWritesNothing) {
  click_item([] { return ImGui::GetID("Audio only"); });
  EXPECT_EQ(app_->settings().mode, settings::RecordMode::Audio);
  ASSERT_TRUE(std::filesystem::exists(settings_file()));
  std::filesystem::remove(settings_file());
  click_item([] { return ImGui::GetID("Audio only"); });
  EXPECT_EQ(app_->settings().mode, settings::RecordMode::Audio);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(MainPanel, AreaSwitchStoresTheCentredDefaultRegion) {
  click_item([this] { return ImGui::GetID(&app_->settings().use_region); });
  EXPECT_TRUE(app_->settings().use_region);
  EXPECT_EQ(app_->settings().region, (settings::RegionRect{480, 270, 960, 540}));
  EXPECT_NE(saved().find("\"use_region\": true"), std::string::npos);
  // Off and on again keeps the stored region.
  app_->settings().region = settings::RegionRect{10, 20, 300, 200};
  click_item([this] { return ImGui::GetID(&app_->settings().use_region); });
  click_item([this] { return ImGui::GetID(&app_->settings().use_region); });
  EXPECT_EQ(app_->settings().region, (settings::RegionRect{10, 20, 300, 200}));
}

TEST_F(MainPanel, VolumeDragOnlyMarksTheSettingsDirty) {
  const ImGuiID bar = gui_.item_id([] {
    ImGui::PushID(0);
    const ImGuiID id = ImGui::GetID("##volume");
    ImGui::PopID();
    return id;
  });
  auto at = gui_.locate(bar, ImRect(0, 0, 440, 800), 4.0f, [this] { draw(); });
  ASSERT_TRUE(at.has_value());
  // Press, then drag far beyond the bar's right end: 200 %.
  gui_.frame(*at, true, [this] { draw(); });
  gui_.frame(ImVec2(at->x + 400.0f, at->y), true, [this] { draw(); });
  gui_.frame(ImVec2(at->x + 400.0f, at->y), false, [this] { draw(); });
  EXPECT_FLOAT_EQ(app_->settings().system_gain, 2.0f);
  EXPECT_TRUE(app_->settings_dirty());
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// Each big button reports clicks only while it is enabled: Start when not recording, Stop while
// recording and not yet being stopped, Screenshot while no shot runs.
TEST_F(MainPanel, ActionRowReportsOnlyEnabledButtons) {
  struct Case {
    bool recording, shot_busy;
    cards::ActionClicks expected;
    bool stopping = false;
  };
  const Case cases[] = {
      {false, false, {true, false, true}},
      {true, false, {false, true, true}},
      {false, true, {true, false, false}},
      {true, false, {false, false, true}, true},
  };
  for (const auto& c : cases) {
    cards::ActionClicks seen;
    const auto row = [&] {
      const auto clicks =
          cards::action_row({100.0f, 72.0f, i18n::Lang::En, "Start", "Stop", c.recording, c.shot_busy, c.stopping});
      seen.start |= clicks.start;
      seen.stop |= clicks.stop;
      seen.screenshot |= clicks.screenshot;
    };
    for (const float x : {58.0f, 166.0f, 274.0f}) gui_.click(ImVec2(x, 44.0f), row);  // centres, from (8, 8)
    EXPECT_EQ(seen.start, c.expected.start) << c.recording << c.shot_busy << c.stopping;
    EXPECT_EQ(seen.stop, c.expected.stop) << c.recording << c.shot_busy << c.stopping;
    EXPECT_EQ(seen.screenshot, c.expected.screenshot) << c.recording << c.shot_busy << c.stopping;
  }
}

// At the default window size the whole column fits, the toast (the only word on whether a save worked)
// and the statistics line included: nothing to scroll to, in either language and mode.
TEST_F(MainPanel, ColumnWithToastFitsTheDefaultWindow) {
  ImGui::GetIO().DisplaySize = ImVec2(440, 600);
  record::RecordingStatus st;
  st.state = record::RecordingState::Finished;
  st.frames = 300;
  st.dropped = 2;
  st.duplicated = 1;
  app_->session().set_status_for_test(st);
  // A short success, an engine error long enough to wrap, and a save with the layers it went without.
  const theme::Toast toasts[] = {
      {"Saved Quorin_20261213_101010.png (1.2 MB)", {}, theme::GREEN},
      {"視訊擷取：設定無效: 系統沒有 HEVC 的軟體編碼器。本機只有 H.264 軟體編碼器，請改用 H.264 或切回硬體編碼", {},
       theme::RED},
      {"Saved Quorin_20261216_093908.mp4 · 5.6 MB · Watermark left out：the image file is missing (wm.png) · Webcam "
       "left out：no camera was found",
       {}, theme::AMBER}};
  // The test pattern's area card holds a note of its own, two lines in English; on a desktop whose
  // dialog picks the source, the source card holds a line on what it granted.
  struct Case {
    settings::SourceChoice source;
    settings::CapturePlatform platform;
  };
  const Case cases[] = {
      {settings::SourceChoice{settings::SourceChoice::PrimaryScreen{}}, settings::CapturePlatform::X11},
      {settings::SourceChoice{settings::SourceChoice::TestPattern{}}, settings::CapturePlatform::X11},
      {settings::SourceChoice{settings::SourceChoice::PrimaryScreen{}}, settings::CapturePlatform::Portal}};
  for (const auto& c : cases) {
    for (const auto& toast : toasts) {
      for (const auto lang : {i18n::Lang::En, i18n::Lang::ZhHant})
      for (const auto mode : {settings::RecordMode::Video, settings::RecordMode::Audio}) {
        app_->toast().reset();
        app_->settings().lang = lang;
        app_->settings().mode = mode;
        app_->settings().source = c.source;
        app_->settings().capture_platform = c.platform;
        gui_.frame(ImVec2(-1, -1), false, [this] { draw(); });  // the column before the toast came
        app_->toast() = toast;
        gui_.frame(ImVec2(-1, -1), false, [this] { draw(); });
        gui_.frame(ImVec2(-1, -1), false, [this] { draw(); });
        const ImGuiWindow* w = ImGui::FindWindowByName("test");
        ASSERT_NE(w, nullptr);
        const float padding = ImGui::GetStyle().WindowPadding.y;
        EXPECT_LE(w->ContentSize.y + 2.0f * padding, 600.0f)
            << toast.text << static_cast<int>(lang) << static_cast<int>(mode) << static_cast<int>(c.platform);
        EXPECT_EQ(w->ScrollMax.y, 0.0f);
      }
    }
  }
}

// On a desktop whose dialog picks the source, the card's line on what it granted gives way to a toast only
// when the toast needs its room, and is back once the toast goes.
TEST_F(MainPanel, TheGrantedLineGivesWayOnlyToAToastThatNeedsTheRoom) {
  ImGui::GetIO().DisplaySize = ImVec2(440, 600);
  const theme::Toast short_toast{"Saved Quorin_20261213_101010.png (1.2 MB)", {}, theme::GREEN};
  const theme::Toast long_toast{"Saved Quorin_20261216_093908.mp4 · 5.6 MB · Watermark left out：the image file is "
                                "missing (wm.png) · Webcam left out：no camera was found",
                                {}, theme::AMBER};
  auto height = [&](settings::CapturePlatform platform, const std::optional<theme::Toast>& toast) {
    app_->settings().capture_platform = platform;
    app_->toast().reset();
    gui_.frame(ImVec2(-1, -1), false, [this] { draw(); });
    app_->toast() = toast;
    // The window's content size is taken as a frame begins, from the frame before.
    gui_.frame(ImVec2(-1, -1), false, [this] { draw(); });
    gui_.frame(ImVec2(-1, -1), false, [this] { draw(); });
    return ImGui::FindWindowByName("test")->ContentSize.y;
  };
  const float line = height(settings::CapturePlatform::Portal, std::nullopt) -
                     height(settings::CapturePlatform::X11, std::nullopt);
  ASSERT_GT(line, 10.0f);
  EXPECT_EQ(height(settings::CapturePlatform::Portal, short_toast) - height(settings::CapturePlatform::X11, short_toast),
            line);
  EXPECT_LT(height(settings::CapturePlatform::Portal, long_toast) - height(settings::CapturePlatform::X11, long_toast),
            line);
  EXPECT_EQ(height(settings::CapturePlatform::Portal, std::nullopt) -
                height(settings::CapturePlatform::X11, std::nullopt),
            line);
}

// The real main window under the test X server: the idle status card and the action row as painted.
using MainWindowProgram = program_test::ProgramTest;

bool near(unsigned long px, unsigned long rgb) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((px >> shift) & 0xFF), b = static_cast<int>((rgb >> shift) & 0xFF);
    if (std::abs(a - b) > 8) return false;
  }
  return true;
}

// From the moment the main window can be seen it shows the interface's background, never black, also
// while its first frame is still being made: the X server paints it in that colour itself.
TEST_F(MainWindowProgram, IsNeverSeenBlack) {
  env_["QUORIN_LOG"] = "info,Quorin::window=debug";
  start();
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << program_test::read_all(child_.err);
  constexpr unsigned long kPanel = 0x15171C;
  std::vector<unsigned long> seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool drawn = false;
  while (!drawn && std::chrono::steady_clock::now() < end) {
    drawn = program_test::read_all(log_file()).find("主視窗第一個畫面") != std::string::npos;
    const unsigned long px = pixel_at(w, 3, 3, false);
    if (px != kPanel) seen.push_back(px);
  }
  EXPECT_TRUE(drawn) << "no first frame";
  EXPECT_TRUE(seen.empty()) << seen.size() << " reads of another colour, first " << std::hex << seen.front();
  request_close(w);
  EXPECT_EQ(program_test::wait_exit(child_, std::chrono::seconds(15)), 0) << program_test::read_all(child_.err);
}

TEST_F(MainWindowProgram, IdleStatusCardAndActionRowArePainted) {
  start();
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << program_test::read_all(child_.err);

  // The status card is the one run of more than 85 rows of card fill down the column x = 30 (the
  // audio card's glyphs and divider break its run there). The column is read whole and judged only
  // once two reads in a row agree: the first frames may still move the cards while they are read.
  constexpr unsigned long kSurface = 0x1D2026, kBorder = 0x333842, kText = 0xE6E9EF, kDim = 0x5C6472;
  int card_top = -1, card_bottom = -1;
  std::vector<unsigned long> column, previous;
  for (int attempt = 0; attempt < 100 && card_top < 0; ++attempt) {
    column.clear();
    for (int y = 0; y < 600; ++y) column.push_back(pixel_at(w, 30, y));
    if (column == previous) {
      int run_start = -1;
      for (int y = 1; y < 600; ++y) {
        if (column[y] == kSurface) {
          if (run_start < 0) run_start = y;
          continue;
        }
        if (run_start >= 0 && y - run_start > 85) {
          card_top = run_start;
          card_bottom = y;
          break;
        }
        run_start = -1;
      }
    }
    previous = column;
    if (card_top < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(card_top, 0) << "no status card";
  EXPECT_LE(card_bottom - card_top, 92);
  // Idle: a grey border, not the red of a running recording.
  EXPECT_TRUE(near(column[card_top - 1], kBorder)) << std::hex << column[card_top - 1];
  EXPECT_TRUE(near(column[card_bottom], kBorder)) << std::hex << column[card_bottom];

  // Below it, three buttons of (424 − 16) / 3 = 136 points: Start's disc is light, Stop's square dim.
  auto find_down = [&](int x, unsigned long rgb) {
    for (int y = card_bottom + 1; y < card_bottom + 120 && y < 600; ++y) {
      if (pixel_at(w, x, y) == rgb) return y;
    }
    return -1;
  };
  const int start_icon = find_down(8 + 68, kText);
  const int stop_icon = find_down(8 + 136 + 8 + 68, kDim);
  EXPECT_GT(start_icon, card_bottom) << "no light Start disc";
  EXPECT_GT(stop_icon, card_bottom) << "no dim Stop square";
  EXPECT_LE(std::abs(start_icon - stop_icon), 3);  // both icons sit at the same height

  request_close(w);
  EXPECT_EQ(program_test::wait_exit(child_, std::chrono::seconds(15)), 0) << program_test::read_all(child_.err);
}

}  // namespace
}  // namespace qor::ui::panel
