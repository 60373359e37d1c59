#include "qor-ui/app/app.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qor-shot/image_codec.hpp"
#include "qor-ui/desktop/hotkeys.hpp"
#include "qor-ui/settings_window/settings_window.hpp"
#include "qor-ui/testing/test_env.hpp"

namespace qor::ui::app {
namespace {

namespace fs = std::filesystem;
using settings::RegionRect;
using settings::Resolution;
using settings::SourceChoice;

// ---- The application object on the test servers ------------------------------------------------------

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) {
      if (std::getenv("QOR_TEST_ENV")) FAIL() << "no X display or sound server in the test environment";
      GTEST_SKIP() << "needs the test environment";
    }
    dir_ = fs::temp_directory_path() / ("quorin-app-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_home_.emplace("XDG_CONFIG_HOME", (dir_ / "config").string());
  }
  void TearDown() override {
    app_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  settings::Settings base() const {
    auto s = settings::Settings::defaults();
    s.lang = i18n::Lang::En;
    s.output_dir = dir_ / "out";
    s.capture_system = false;
    s.capture_mic = false;
    s.segment_millis = 500;
    s.fps = 30;
    return s;
  }

  App& make(settings::Settings s) {
    app_ = App::create_for_test(std::move(s));
    return *app_;
  }

  // Waits for the screenshot worker's outcome and hands it to the application.
  // A busy machine may take seconds to open the encoder, and a recording stopped before its video reached
  // the writer has nothing to save: waits for that, with a deadline far beyond a normal run.
  void wait_until_written(App& app) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto st = app.session().live_status(); st && st->frames == 0 && std::chrono::steady_clock::now() < end;
         st = app.session().live_status()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void wait_for_shot(App& app) {
    for (int i = 0; i < 100 && app.session().shots().busy(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      app.drain_shot_results();
    }
  }

  fs::path dir_;
  std::optional<testing::ScopedEnv> config_home_;
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, TestPatternRecordingIsSavedAndReportedGreen) {
  auto s = base();
  s.source = SourceChoice{SourceChoice::TestPattern{}};
  s.resolution = Resolution::P360;
  App& app = make(s);
  app.start_recording();
  EXPECT_TRUE(app.is_recording());  // from the moment it is asked for
  app.settle_recording();
  ASSERT_TRUE(app.session().has_recorder()) << (app.toast() ? app.toast()->text : "");
  EXPECT_TRUE(app.is_recording());
  wait_until_written(app);
  const auto toast_before = app.toast();
  app.start_recording();  // ignored while recording, without a message
  EXPECT_EQ(app.toast().has_value(), toast_before.has_value());
  EXPECT_EQ(app.session().phase(), recording_session::SessionPhase::Running);
  app.stop_recording();
  EXPECT_FALSE(app.is_idle());  // until the engine has finished the file
  app.settle_recording();
  EXPECT_FALSE(app.session().has_recorder());
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->color, theme::GREEN);
  EXPECT_TRUE(app.toast()->text.starts_with("Saved Quorin_")) << app.toast()->text;
  ASSERT_TRUE(app.session().status());
  EXPECT_EQ(app.session().status()->state, record::RecordingState::Finished);
  EXPECT_GT(app.session().status()->bytes_written, 0u);
  EXPECT_TRUE(app.is_idle());
  const auto file = app.session().status()->output_path;
  EXPECT_EQ(file.extension(), ".mp4");
  EXPECT_EQ(fs::file_size(file), app.session().status()->bytes_written);
}

TEST_F(AppTest, RecordingNamesNeverReplaceAnEarlierFile) {
  auto s = base();
  s.source = SourceChoice{SourceChoice::TestPattern{}};
  s.resolution = Resolution::P144;
  // Earlier files under every name the next seconds can give.
  fs::create_directories(s.output_dir);
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 4; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    std::ofstream(s.output_dir / recording_config::recording_file_name(local, settings::RecordMode::Video)) << "earlier";
  }
  App& app = make(s);
  app.start_recording();
  app.settle_recording();
  ASSERT_TRUE(app.session().has_recorder());
  const auto path = app.session().status()->output_path;
  app.stop_recording();
  app.settle_recording();
  EXPECT_TRUE(path.filename().string().ends_with("_2.mp4")) << path;
  for (const auto& e : fs::directory_iterator(s.output_dir)) {
    if (e.path() == path) continue;
    EXPECT_EQ(fs::file_size(e.path()), 7u) << e.path();
  }
}

TEST_F(AppTest, StartRefusalsShowTheirTexts) {
  auto s = base();
  s.mode = settings::RecordMode::Audio;
  App& app = make(s);
  app.start_recording();
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->text, "Audio-only needs system audio or the microphone turned on");
  EXPECT_EQ(app.toast()->color, theme::RED);

  app.settings().mode = settings::RecordMode::Video;
  app.settings().source = SourceChoice{SourceChoice::Window{"no such window", "none"}};
  app.start_recording();
  EXPECT_EQ(app.toast()->text, "No capture source available");
  EXPECT_EQ(app.toast()->color, theme::RED);
  EXPECT_FALSE(app.session().has_recorder());
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(AppTest, ScreenshotOfAMonitorIsSavedOnceWhileBusy) {
  auto s = base();
  s.source = SourceChoice{SourceChoice::PrimaryScreen{}};
  s.output_dir = dir_ / "new" / "folder";  // created by the worker
  s.shot_format = shot::ShotFormat::Jpeg;
  App& app = make(s);
  app.take_screenshot();
  EXPECT_TRUE(app.session().shots().busy());
  app.take_screenshot();  // dropped while the first runs
  wait_for_shot(app);
  EXPECT_FALSE(app.session().shots().busy());
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->color, theme::GREEN) << app.toast()->text;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(s.output_dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".jpg");
  EXPECT_TRUE(app.toast()->text.starts_with("Saved " + files[0].filename().string() + " · "));

  // A second screenshot in the same second gets a name of its own.
  app.take_screenshot();
  wait_for_shot(app);
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.output_dir)) ++count;
  EXPECT_EQ(count, 2u);
}

TEST_F(AppTest, ScreenshotRefusalsAndFailures) {
  auto s = base();
  s.source = SourceChoice{SourceChoice::TestPattern{}};
  App& app = make(s);
  app.take_screenshot();
  EXPECT_FALSE(app.session().shots().busy());
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->text, "No capture source available");
  EXPECT_EQ(app.toast()->color, theme::AMBER);

  // The output folder cannot be made (a file stands in its way): a red toast from the worker.
  std::ofstream(dir_ / "blocker") << "x";
  app.settings().output_dir = dir_ / "blocker" / "sub";
  app.settings().source = SourceChoice{SourceChoice::PrimaryScreen{}};
  app.take_screenshot();
  wait_for_shot(app);
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->color, theme::RED);
  EXPECT_TRUE(app.toast()->text.starts_with("Screenshot failed：")) << app.toast()->text;
}

// A watermark or webcam the user asked for that cannot be had is left out, and the toast says which and
// why, in the window's language; the file is saved as before.
TEST_F(AppTest, LeftOutOverlaysAreNamedInTheToast) {
  auto s = base();
  s.source = SourceChoice{SourceChoice::PrimaryScreen{}};
  s.watermark = true;
  s.watermark_in_shots = true;
  s.watermark_path = dir_ / "gone.png";  // chosen, then removed
  App& app = make(s);
  for (const auto& [lang, note] : {std::pair{i18n::Lang::En, std::string(" · Watermark left out：the image file is missing (gone.png)")},
                                   std::pair{i18n::Lang::ZhHant, std::string(" · 沒加浮水印：圖檔不見了（gone.png）")}}) {
    app.settings().lang = lang;
    app.take_screenshot();
    wait_for_shot(app);
    ASSERT_TRUE(app.toast());
    EXPECT_EQ(app.toast()->color, theme::AMBER) << app.toast()->text;
    EXPECT_TRUE(app.toast()->text.ends_with(note)) << app.toast()->text;
    EXPECT_TRUE(app.toast()->text.starts_with(std::string(i18n::tr(lang, Text::Saved)) + " Quorin_")) << app.toast()->text;
  }

  // A recording with no camera on this machine and the watermark gone: both named when it is saved.
  app.settings().lang = i18n::Lang::En;
  app.settings().source = SourceChoice{SourceChoice::TestPattern{}};
  app.settings().resolution = Resolution::P360;
  app.settings().camera = true;
  app.start_recording();
  app.settle_recording();
  ASSERT_TRUE(app.session().has_recorder()) << (app.toast() ? app.toast()->text : "");
  wait_until_written(app);
  app.stop_recording();
  app.settle_recording();
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->color, theme::AMBER) << app.toast()->text;
  EXPECT_TRUE(app.toast()->text.starts_with("Saved Quorin_")) << app.toast()->text;
  EXPECT_TRUE(app.toast()->text.ends_with(" · Watermark left out：the image file is missing (gone.png)"
                                          " · Webcam left out：no camera was found"))
      << app.toast()->text;

  // With the file back, a screenshot carries it and the toast is the usual green one.
  app.settings().source = SourceChoice{SourceChoice::PrimaryScreen{}};
  ASSERT_TRUE(shot::image_codec::encode_image(dir_ / "gone.png", 2, 2, std::vector<std::uint8_t>(16, 255),
                                              shot::ShotFormat::Png, 0));
  app.take_screenshot();
  wait_for_shot(app);
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->color, theme::GREEN) << app.toast()->text;

  // A file that is there but no picture is told as unreadable, not as missing.
  std::ofstream(dir_ / "gone.png", std::ios::trunc) << "not a picture";
  app.take_screenshot();
  wait_for_shot(app);
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->color, theme::AMBER) << app.toast()->text;
  EXPECT_TRUE(app.toast()->text.ends_with(" · Watermark left out：the image file cannot be read (gone.png)"))
      << app.toast()->text;
}

// Closing: a screenshot under way is waited for; one that does not end in time is given up, writes
// nothing more, and what it began in the user's folder goes.
TEST_F(AppTest, ClosingWaitsForAScreenshotOrGivesItUpCleanly) {
  auto s = base();
  s.source = SourceChoice{SourceChoice::PrimaryScreen{}};
  App& app = make(s);
  app.take_screenshot();
  ASSERT_TRUE(app.session().shots().busy());
  app.finish_screenshot();
  EXPECT_FALSE(app.session().shots().busy());
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->color, theme::GREEN) << app.toast()->text;
  std::size_t pictures = 0;
  for (const auto& e : fs::directory_iterator(s.output_dir)) pictures += e.path().extension() == ".png";
  EXPECT_EQ(pictures, 1u);

  const fs::path folder = dir_ / "stuck";
  fs::create_directories(folder);
  const std::string begun = ".Quorin_x.png." + std::to_string(::getpid()) + "-0.tmp";
  const std::string another_process = ".Quorin_x.png.1-0.tmp";
  for (const std::string& name : {begun, another_process, std::string("Quorin_y.png")}) {
    std::ofstream(folder / name) << "x";
  }
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  const auto stuck = [](screenshot_job::ShotJob job) {
    while (!job.given_up->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  ASSERT_TRUE(app.session().shots().start({{}, folder / "Quorin_x.png", {}, std::chrono::milliseconds(0), given_up}, stuck));
  app.finish_screenshot(std::chrono::milliseconds(100));
  EXPECT_TRUE(given_up->load());
  EXPECT_FALSE(fs::exists(folder / begun));
  EXPECT_TRUE(fs::exists(folder / another_process));
  EXPECT_TRUE(fs::exists(folder / "Quorin_y.png"));
}

TEST_F(AppTest, ResultsWaitingTogetherLeaveTheLastToast) {
  App& app = make(base());
  // A worker that sends nothing holds the busy time; the outcomes arrive together meanwhile.
  ASSERT_TRUE(app.session().shots().start({}, [](screenshot_job::ShotJob) {}));
  app.session().shots().sender().send(screenshot_job::ShotFailed{"first"});
  app.session().shots().sender().send(screenshot_job::ShotSaved{dir_ / "Quorin_x.png", 2, 2, 1023});
  app.drain_shot_results();
  EXPECT_FALSE(app.session().shots().busy());
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->text, "Saved Quorin_x.png · 1023 B");
  EXPECT_EQ(app.toast()->until - Clock::now() > std::chrono::milliseconds(5900), true);
}

TEST_F(AppTest, HardwareChoiceFallsBackWhenTheMachineHasNone) {
  auto s = base();
  s.backend = core::EncoderBackend::Hardware;
  App& app = make(s);
  if (!app.encoder_caps().hardware_h264.empty() || !app.encoder_caps().hardware_hevc.empty() ||
      !app.encoder_caps().hardware_av1.empty()) {
    GTEST_SKIP() << "this machine has a hardware encoder";
  }
  EXPECT_EQ(app.settings().backend, core::EncoderBackend::Auto);
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->text, "No hardware encoder on this machine");
  EXPECT_EQ(app.toast()->color, theme::AMBER);
  EXPECT_FALSE(fs::exists(dir_ / "config" / "Quorin" / "settings.json"));  // not saved by the fallback
}

TEST_F(AppTest, RegionCropOnlyForScreens) {
  auto s = base();
  s.use_region = true;
  s.region = RegionRect{100, 100, 10, 10};
  s.source = SourceChoice{SourceChoice::PrimaryScreen{}};
  App& app = make(s);
  ASSERT_FALSE(app.sources().monitors.empty());
  const auto mon = app.source_monitor();
  ASSERT_TRUE(mon);
  EXPECT_EQ(app.region_crop(), recording_config::region_crop_in(*s.region, mon->rect));
  app.settings().source = SourceChoice{SourceChoice::TestPattern{}};
  EXPECT_FALSE(app.region_crop());
  app.settings().source = SourceChoice{SourceChoice::PrimaryScreen{}};
  app.settings().use_region = false;
  EXPECT_FALSE(app.region_crop());
}

// The user's "Capture through" setting decides the platform in every part of the program, on a Wayland
// desktop too: the sources listed, whether click rings can follow clicks, and the platform the engine opens
// sources and reads the pointer on. Only the desktop's shortcuts follow the session itself.
TEST_F(AppTest, TheCapturePlatformSettingIsHonouredEverywhere) {
  using capture::capture_platform::Platform;
  using settings::CapturePlatform;
  struct Case {
    const char* wayland_display;  // null: an X11 session
    CapturePlatform setting;
    Platform kind;
  };
  const Case cases[] = {
      {"wayland-0", CapturePlatform::X11, Platform::X11},  {"wayland-0", CapturePlatform::Auto, Platform::Portal},
      {nullptr, CapturePlatform::Portal, Platform::Portal}, {nullptr, CapturePlatform::Auto, Platform::X11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.wayland_display ? "wayland " : "x11 ") << static_cast<int>(c.setting));
    const testing::ScopedEnv wayland("WAYLAND_DISPLAY",
                                     c.wayland_display ? std::optional<std::string>(c.wayland_display) : std::nullopt);
    const testing::ScopedEnv type("XDG_SESSION_TYPE", c.wayland_display ? "wayland" : "x11");
    auto s = base();
    s.capture_platform = c.setting;
    App& app = make(s);
    const auto platform = app.platform();
    EXPECT_EQ(platform->kind(), c.kind);
    EXPECT_EQ(platform->wayland_desktop(), c.wayland_display != nullptr);
    EXPECT_EQ(platform->sees_clicks(), c.kind == Platform::X11);
    EXPECT_EQ(app.on_portal(), c.kind == Platform::Portal);
    EXPECT_EQ(capture::platform::current(), platform);  // the engine's
    // The portal names no window; its screens are only where the program places its own windows.
    if (c.kind == Platform::Portal) {
      EXPECT_TRUE(app.sources().windows.empty());
    }
    EXPECT_FALSE(app.sources().monitors.empty());

    // A changed setting makes the platform again, for the engine too.
    app.settings().capture_platform = c.kind == Platform::X11 ? CapturePlatform::Portal : CapturePlatform::X11;
    EXPECT_NE(app.platform()->kind(), c.kind);
    EXPECT_EQ(capture::platform::current(), app.platform());
    app_.reset();
  }
  capture::platform::use(nullptr);
}

// The Quality list names the size a recording started now would get: a region of the screen is what
// is scaled, not the screen.
TEST_F(AppTest, QualityLabelsDescribeWhatARecordingWouldBeMadeFrom) {
  auto s = base();
  s.source = SourceChoice{SourceChoice::PrimaryScreen{}};
  s.resolution = settings::Resolution::P720;
  s.region = RegionRect{0, 0, 900, 720};
  App& app = make(s);
  const auto mon = app.source_monitor();
  ASSERT_TRUE(mon);
  ASSERT_GE(mon->rect.width, 900u);
  ASSERT_GE(mon->rect.height, 720u);
  struct Case {
    const char* name;
    SourceChoice source;
    bool use_region;
    core::Size size;
  };
  const Case cases[] = {
      {"region of the screen", SourceChoice{SourceChoice::PrimaryScreen{}}, true, {900, 720}},
      {"whole screen", SourceChoice{SourceChoice::PrimaryScreen{}}, false, {mon->rect.width, mon->rect.height}},
      {"test pattern, region ignored", SourceChoice{SourceChoice::TestPattern{}}, true, {1280, 720}},
  };
  for (const auto& c : cases) {
    app.settings().source = c.source;
    app.settings().use_region = c.use_region;
    EXPECT_EQ(settings_window::page_source_size(app.settings(), app.sources().monitors, app.sources().windows), c.size) << c.name;
  }
  app.settings().source = SourceChoice{SourceChoice::PrimaryScreen{}};
  app.settings().use_region = true;
  const auto size = settings_window::page_source_size(app.settings(), app.sources().monitors, app.sources().windows);
  EXPECT_EQ(settings_window::resolution_label(settings::Resolution::P720, i18n::Lang::En, size.width, size.height), "720p  HD  (900x720)");
}

// The per-frame update in an ImGui context of its own (no window system): hotkey actions, meters,
// deferred save, toast expiry and re-enumeration.
class UpdateTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    imgui_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(440, 600);
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  void TearDown() override {
    AppTest::TearDown();
    if (imgui_) ImGui::DestroyContext(imgui_);
  }

  App& make_with_queue(settings::Settings s) {
    App& app = make(std::move(s));
    queue_ = std::make_shared<hotkeys::HotkeyShared>();  // the queue, without the thread
    app.use_hotkey_queue_for_test(queue_);
    return app;
  }

  void frame(App& app, float dt = 1.0f / 60.0f, bool button_down = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = dt;
    io.MouseDown[0] = button_down;
    ImGui::NewFrame();
    app.update();
    ImGui::Render();
  }

  void press(App& app, hotkeys::HotkeyAction action) {
    {
      std::lock_guard lock(queue_->queue_mutex);
      queue_->queue.push_back(action);
    }
    frame(app);
  }

  // Frames until the engine's start or stop under way has answered and the answer is shown.
  void frames_until_settled(App& app) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app.session().waiting_on_engine() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      frame(app);
    }
  }

  ImGuiContext* imgui_ = nullptr;
  std::shared_ptr<hotkeys::HotkeyShared> queue_;
};

TEST_F(UpdateTest, HotkeyActionsRunInTheFrame) {
  using hotkeys::HotkeyAction;
  auto s = base();
  s.source = SourceChoice{SourceChoice::TestPattern{}};
  s.resolution = Resolution::P144;
  s.mic_muted = true;
  App& app = make_with_queue(s);

  press(app, HotkeyAction::ToggleRecording);
  frames_until_settled(app);
  ASSERT_TRUE(app.session().has_recorder()) << (app.toast() ? app.toast()->text : "");
  wait_until_written(app);
  press(app, HotkeyAction::StartRecording);  // ignored while recording
  press(app, HotkeyAction::ToggleRecording);
  frames_until_settled(app);
  EXPECT_FALSE(app.session().has_recorder());
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->color, theme::GREEN) << app.toast()->text;

  // The microphone switch flips and is saved at once, also without a recording.
  press(app, HotkeyAction::ToggleMic);
  EXPECT_FALSE(app.settings().mic_muted);
  EXPECT_FALSE(settings::load().mic_muted);

  // No region selector for the test pattern; no screenshot of it either.
  press(app, HotkeyAction::SelectRegion);
  EXPECT_EQ(app.region_selector().mode, region::RegionViewMode::Closed);
  press(app, HotkeyAction::Screenshot);
  EXPECT_EQ(app.toast()->text, "No capture source available");
  EXPECT_EQ(app.toast()->color, theme::AMBER);
  EXPECT_TRUE(queue_->take_actions().empty());
}

// A recording that cannot encode (a hardware encoder on a machine without one) ends in red, never "Saved".
TEST_F(UpdateTest, ARecordingThatFailsIsStoppedAndShownInRed) {
  auto s = base();
  s.source = SourceChoice{SourceChoice::TestPattern{}};
  App& app = make(s);
  if (!app.encoder_caps().hardware_h264.empty()) GTEST_SKIP() << "this machine has a hardware encoder";
  app.settings().backend = core::EncoderBackend::Hardware;
  app.start_recording();
  app.settle_recording();
  ASSERT_TRUE(app.session().has_recorder()) << "the encoder is opened by the recording's own thread";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((app.session().has_recorder() || app.session().waiting_on_engine()) &&
         std::chrono::steady_clock::now() < end) {
    frame(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(app.session().has_recorder());
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->color, theme::RED) << app.toast()->text;
  EXPECT_FALSE(app.toast()->text.starts_with("Saved")) << app.toast()->text;
  ASSERT_TRUE(app.session().status());
  EXPECT_EQ(app.session().status()->state, record::RecordingState::Failed);
  ASSERT_TRUE(app.session().status()->error);
  EXPECT_EQ(app.toast()->text, *app.session().status()->error);  // the engine's own text, unchanged
  EXPECT_TRUE(app.is_idle());
}

// A layer the recording goes without is told while it runs, once, with time left to stop and set it right.
TEST_F(UpdateTest, LeftOutLayersAreToldWhileTheRecordingRuns) {
  auto s = base();
  s.source = SourceChoice{SourceChoice::TestPattern{}};
  s.resolution = Resolution::P360;
  s.camera = true;  // no camera on this machine
  App& app = make(s);
  app.start_recording();
  app.settle_recording();
  ASSERT_TRUE(app.session().has_recorder()) << (app.toast() ? app.toast()->text : "");
  wait_until_written(app);  // the layers are prepared before the first picture
  frame(app);
  ASSERT_TRUE(app.toast());
  EXPECT_EQ(app.toast()->text, "Webcam left out：no camera was found");
  EXPECT_EQ(app.toast()->color, theme::AMBER);
  EXPECT_TRUE(app.is_recording());
  app.toast().reset();
  for (int i = 0; i < 5; ++i) frame(app);
  EXPECT_FALSE(app.toast()) << "told once: " << app.toast()->text;
  app.stop_recording();
  app.settle_recording();
}

TEST_F(UpdateTest, MetersFallToZeroWithoutARecording) {
  App& app = make(base());
  app.session().set_meter_levels_for_test({1.0f, 0.5f});
  for (int i = 0; i < 6; ++i) frame(app, 0.1f);
  EXPECT_NEAR(app.session().meter_levels()[0], 0.04f, 1e-4);
  EXPECT_FLOAT_EQ(app.session().meter_levels()[1], 0.0f);
  frame(app, 0.5f);  // the step is capped at 0.1 s
  EXPECT_FLOAT_EQ(app.session().meter_levels()[0], 0.0f);
}

TEST_F(UpdateTest, VolumeChangesAreSavedOnceTheButtonIsReleased) {
  App& app = make(base());
  const auto file = dir_ / "config" / "Quorin" / "settings.json";
  app.settings().system_gain = 1.5f;
  app.mark_settings_dirty();
  frame(app, 1.0f / 60.0f, true);
  EXPECT_TRUE(app.settings_dirty());
  EXPECT_FALSE(fs::exists(file));
  frame(app, 1.0f / 60.0f, false);
  EXPECT_FALSE(app.settings_dirty());
  EXPECT_FLOAT_EQ(settings::load().system_gain, 1.5f);
}

TEST_F(UpdateTest, ToastsExpireAndIdleSourcesAreListedAgain) {
  App& app = make(base());
  app.set_toast("old", theme::GREEN);
  app.toast()->until = Clock::now() + std::chrono::hours(1);
  frame(app);
  EXPECT_TRUE(app.toast());
  app.toast()->until = Clock::now() - std::chrono::milliseconds(1);
  frame(app);
  EXPECT_FALSE(app.toast());

  const auto stale = Clock::now() - std::chrono::seconds(3);
  app.set_last_source_refresh_for_test(stale);
  frame(app);
  EXPECT_GT(app.last_source_refresh(), stale);
  const auto fresh = app.last_source_refresh();
  frame(app);
  EXPECT_EQ(app.last_source_refresh(), fresh);  // not again within 2 s
}

}  // namespace
}  // namespace qor::ui::app
