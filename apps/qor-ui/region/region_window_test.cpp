#include "qor-ui/region/region_window.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-core/log.hpp"
#include "qor-shot/decode.hpp"
#include "qor-shot/image_codec.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "qor-ui/region/region_program_fixture.hpp"

namespace qor::ui::region {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plain red X windows on an X server of the test's own, whose screen the test reads.
class ShapedWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QOR_REQUIRE_X_TEST_ENV();
    x_.emplace();
    ASSERT_TRUE(x_->ok()) << "Xvfb could not start";
    dpy_.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(dpy_) << "cannot open " << x_->display();
  }
  void TearDown() override {
    dpy_.reset();  // before its server goes
    x_.reset();
  }

  Window make_window(int x, int y, unsigned w, unsigned h) {
    Display* d = dpy_.get();
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;  // placed exactly, also under a window manager
    attrs.background_pixel = 0xE5484C;
    const Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d, win);
    XClearWindow(d, win);
    XSync(d, False);
    return win;
  }

  // The colour the screen shows at a root position.
  unsigned long root_pixel(int x, int y) {
    Display* d = dpy_.get();
    XSync(d, False);
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return ~0ul;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }

  int shape_rect_count(Window win, int kind) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy_.get(), win, kind, &count, &ordering);
    if (rects) XFree(rects);
    return count;
  }

  std::optional<capture::testing_x11::PrivateXServer> x_;
  std::unique_ptr<Display, program_test::DisplayClose> dpy_;
};

TEST_F(ShapedWindowTest, FrameShowsOnlyThreePixelsAndLetsThePointerThrough) {
  Display* d = dpy_.get();
  const Window win = make_window(97, 97, 646, 486);
  ASSERT_TRUE(native::shape_as_frame(d, win, 646, 486));
  EXPECT_EQ(shape_rect_count(win, ShapeBounding), 4);
  EXPECT_EQ(shape_rect_count(win, ShapeInput), 0);

  constexpr unsigned long red = 0xE5484C;
  EXPECT_EQ(root_pixel(97, 97), red);
  EXPECT_EQ(root_pixel(99, 300), red);        // inside the left band
  EXPECT_NE(root_pixel(100, 300), red);       // the region itself: not covered
  EXPECT_NE(root_pixel(400, 300), red);
  EXPECT_EQ(root_pixel(97 + 645, 97 + 485), red);

  // Too small for a frame with a hole: nothing changes.
  EXPECT_FALSE(native::shape_as_frame(d, win, 6, 6));
  EXPECT_EQ(shape_rect_count(win, ShapeBounding), 4);

  native::hide(d, win);
  EXPECT_EQ(shape_rect_count(win, ShapeBounding), 0);
  EXPECT_NE(root_pixel(97, 97), red);

  // Back to the whole window (the selector), taking input again.
  native::clear_shape(d, win);
  int bounding = 0, clip = 0, xb = 0, yb = 0, xc = 0, yc = 0;
  unsigned wb = 0, hb = 0, wc = 0, hc = 0;
  XShapeQueryExtents(d, win, &bounding, &xb, &yb, &wb, &hb, &clip, &xc, &yc, &wc, &hc);
  EXPECT_FALSE(bounding);
  EXPECT_EQ(root_pixel(400, 300), red);
  EXPECT_EQ(shape_rect_count(win, ShapeInput), 1);

  native::set_cursor(d, win, Cursor::ResizeNwSe);  // must not raise an X error
  XSync(d, False);
  XDestroyWindow(d, win);
}

// Each connection gets pointer shapes of its own: one made for a closed connection names nothing on the
// next, even when the new connection lives at the old one's address.
TEST_F(ShapedWindowTest, PointerShapesOutliveNoConnection) {
  static int errors = 0;
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    ++errors;
    return 0;
  });
  for (int round = 0; round < 3; ++round) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
    for (Cursor c : {Cursor::Crosshair, Cursor::Move, Cursor::ResizeNwSe}) native::set_cursor(d, win, c);
    XSync(d, False);
    XCloseDisplay(d);
  }
  XSetErrorHandler(previous);
  EXPECT_EQ(errors, 0);
}

// The selector holds the keyboard while it is shown; no other client can take it meanwhile.
TEST_F(ShapedWindowTest, TakesTheKeyboardOfAMappedWindow) {
  Display* d = dpy_.get();
  const Window win = make_window(0, 0, 200, 100);
  ASSERT_TRUE(native::take_keyboard(d, win));
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  EXPECT_EQ(focus, win);
  std::unique_ptr<Display, program_test::DisplayClose> other(XOpenDisplay(nullptr));
  ASSERT_TRUE(other);
  EXPECT_EQ(XGrabKeyboard(other.get(), DefaultRootWindow(other.get()), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime),
            AlreadyGrabbed);
  // Gone with its window.
  XDestroyWindow(d, win);
  XSync(d, False);
  EXPECT_EQ(XGrabKeyboard(other.get(), DefaultRootWindow(other.get()), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime),
            GrabSuccess);
  EXPECT_FALSE(native::take_keyboard(nullptr, 0));
}

// While another client holds the keyboard, trying again for it leaves the focus where the user put it.
TEST_F(ShapedWindowTest, ATryForTheKeyboardWithoutFocusLeavesTheFocusAlone) {
  Display* d = dpy_.get();
  const Window win = make_window(0, 0, 200, 100);
  std::unique_ptr<Display, program_test::DisplayClose> other(XOpenDisplay(nullptr));
  ASSERT_TRUE(other);
  const Window theirs = XCreateSimpleWindow(other.get(), DefaultRootWindow(other.get()), 300, 0, 100, 100, 0, 0, 0);
  XMapRaised(other.get(), theirs);
  XSync(other.get(), False);
  ASSERT_EQ(XGrabKeyboard(other.get(), theirs, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  EXPECT_FALSE(native::take_keyboard(d, win));  // the first try: the focus comes to the selector
  XSetInputFocus(other.get(), theirs, RevertToParent, CurrentTime);
  XSync(other.get(), False);
  EXPECT_FALSE(native::take_keyboard(d, win, false));
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  EXPECT_EQ(focus, theirs);
  XUngrabKeyboard(other.get(), CurrentTime);
  XSync(other.get(), False);
  EXPECT_TRUE(native::take_keyboard(d, win, false));
}

TEST_F(ShapedWindowTest, NothingHappensWithoutAWindow) {
  EXPECT_FALSE(native::shape_as_frame(nullptr, 0, 646, 486));
  native::hide(nullptr, 0);
  native::clear_shape(dpy_.get(), 0);
  native::set_cursor(dpy_.get(), 0, Cursor::Crosshair);
}

// The selector drawn and driven through ImGui in a real GL window; input goes straight into ImGui.
class SelectorUiTest : public ::testing::Test {
 protected:
  static constexpr int kW = 960, kH = 540;

  void SetUp() override {
    QOR_REQUIRE_X_TEST_ENV();
    x_.emplace();  // its own screen: no other test's window can cover this one
    ASSERT_TRUE(x_->ok()) << "Xvfb could not start";
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    win_ = glfwCreateWindow(kW, kH, "region test", nullptr, nullptr);
    ASSERT_NE(win_, nullptr);
    glfwMakeContextCurrent(win_);
    ImGui::CreateContext();
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330"));
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {kW, kH};
  }

  void TearDown() override {
    if (ImGui::GetCurrentContext()) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui::DestroyContext();
    }
    if (win_) glfwDestroyWindow(win_);
    if (x_) glfwTerminate();  // closes the display before its server goes
    x_.reset();
  }

  // One frame with the pointer at `p` and the primary button as given; the pixels are read back.
  // `presses`: the keys the window loop queued for this frame (ImGui's own key state never sees them).
  SelectorOutcome frame(ImVec2 p, bool down, std::vector<window::KeyStroke> presses = {}) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = p;
    io.MouseDown[0] = down;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    const SelectorOutcome out = viewport_body(rs_, monitor_, 1.0f, "Drag the handles", presses);
    ImGui::Render();
    glViewport(0, 0, kW, kH);
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    pixels_.assign(std::size_t{kW} * kH * 4, 0);
    glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, pixels_.data());
    glfwSwapBuffers(win_);
    return out;
  }

  std::array<int, 3> rgb(int x, int y) const {
    const std::size_t i = (std::size_t(kH - 1 - y) * kW + x) * 4;
    return {pixels_[i], pixels_[i + 1], pixels_[i + 2]};
  }

  std::optional<capture::testing_x11::PrivateXServer> x_;
  GLFWwindow* win_ = nullptr;
  RegionSelector rs_;
  Rect monitor_{0, 0, kW, kH};
  std::vector<std::uint8_t> pixels_;
};

TEST_F(SelectorUiTest, DragsDrawAndOutcomes) {
  rs_.mode = RegionViewMode::Selector;
  frame({10, 10}, false);  // ImGui learns which window the pointer is over
  // A press outside the default selection and a drag draw a new one from the press position.
  frame({50, 50}, true);
  frame({150, 120}, true);
  EXPECT_TRUE(rs_.drag.has_value());
  EXPECT_EQ(frame({150, 120}, false).kind, SelectorOutcome::Kind::Pending);
  EXPECT_EQ(rs_.selection, (RegionRect{50, 50, 100, 70}));
  EXPECT_FALSE(rs_.drag.has_value());

  // The top-left handle, grabbed where it was pressed.
  frame({52, 48}, true);
  frame({22, 28}, true);
  frame({22, 28}, false);
  EXPECT_EQ(rs_.selection, (RegionRect{20, 30, 130, 90}));
  EXPECT_EQ(rs_.cursor, Cursor::ResizeNwSe);

  // Drawn where the selection is: white handles, the green border and cross; the rest is black.
  const std::array<int, 3> white{255, 255, 255};
  EXPECT_EQ(rgb(20, 30), white);
  EXPECT_EQ(rgb(150, 120), white);
  EXPECT_EQ(rgb(85, 30), white);
  const auto border = rgb(19, 50);
  EXPECT_GT(border[1], border[0] + 40) << "not green";
  const auto cross = rgb(85 + 5, 75);
  EXPECT_GT(cross[1], cross[0] + 40) << "not green";
  EXPECT_EQ(rgb(600, 300), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(rgb(100, 100), (std::array<int, 3>{0, 0, 0}));

  // A double click anywhere confirms the current selection; Esc cancels.
  frame({500, 400}, true);
  frame({500, 400}, false);
  const auto confirmed = frame({500, 400}, true);
  EXPECT_EQ(confirmed, (SelectorOutcome{SelectorOutcome::Kind::Confirm, {20, 30, 130, 90}}));
  frame({500, 400}, false);
  EXPECT_EQ(frame({500, 400}, false, {{GLFW_KEY_ESCAPE, 0}}).kind, SelectorOutcome::Kind::Cancel);

  // The outline fills everything with the frame colour.
  rs_.mode = RegionViewMode::Outline;
  EXPECT_EQ(frame({500, 400}, false).kind, SelectorOutcome::Kind::Pending);
  EXPECT_EQ(rgb(0, 0), (std::array<int, 3>{229, 72, 76}));
  EXPECT_EQ(rgb(480, 270), (std::array<int, 3>{229, 72, 76}));
}

// A key pressed and released between two frames is never down when a frame looks: the presses the window
// queued for the frame decide, so a quick tap of Enter confirms and one of Esc cancels.
TEST_F(SelectorUiTest, KeyTappedWithinOneFrameCounts) {
  struct Case {
    int key;
    SelectorOutcome::Kind expected;
  };
  const Case cases[] = {{GLFW_KEY_ENTER, SelectorOutcome::Kind::Confirm},
                        {GLFW_KEY_KP_ENTER, SelectorOutcome::Kind::Confirm},
                        {GLFW_KEY_ESCAPE, SelectorOutcome::Kind::Cancel},
                        {GLFW_KEY_SPACE, SelectorOutcome::Kind::Pending}};
  for (const auto& c : cases) {
    rs_.mode = RegionViewMode::Selector;
    rs_.selection = RegionRect{100, 50, 320, 200};
    frame({10, 10}, false);
    const SelectorOutcome out = frame({10, 10}, false, {{GLFW_KEY_LEFT_SHIFT, 0}, {c.key, 0}});
    EXPECT_EQ(out.kind, c.expected) << c.key;
    if (c.expected == SelectorOutcome::Kind::Confirm) {
      EXPECT_EQ(out.rect, (RegionRect{100, 50, 320, 200}));
    }
  }
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The frozen picture is taken on a worker: no frame waits for the capture (up to 1.5 s), and the selector
// shows only once the picture is in, so the picture never holds the selector. With an outline on screen
// the capture begins a frame later, once our own windows have repainted what the outline covered.
TEST(OpenSelector, FreezesOnAWorkerAndShowsOnceThePictureIsIn) {
  log::install_memory(*log::Filter::parse("warn"));
  RegionSelector rs;
  std::atomic<int> captures{0};
  std::atomic<int> done{0};
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  const FreezeCapture slow_failing = [&captures, released]() -> core::Result<core::Image> {
    ++captures;
    released.wait();
    return core::fail(core::EngineError::other("gone"));
  };
  const Rect narrow{0, 0, 40, 1080};
  open_selector(rs, std::nullopt, narrow, slow_failing, [&done] { ++done; });
  EXPECT_EQ(rs.selection, (RegionRect{4, 270, 32, 540}));
  EXPECT_EQ(rs.mode, RegionViewMode::Selector);
  settings::Settings s;
  const ViewportBody unshown = [](const window::ViewportFrame&) -> SelectorOutcome {
    ADD_FAILURE() << "shown while the freeze waits";
    return {};
  };
  // The frames go on while the capture is held up.
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_FALSE(update_viewport(rs, s, view_facts(rs, s, narrow, false, false), unshown));
    EXPECT_EQ(rs.native, 0u);
  }
  ASSERT_TRUE(eventually([&] { return captures == 1; }));
  EXPECT_TRUE(rs.freeze_job.busy());
  release.set_value();
  ASSERT_TRUE(eventually([&] { return done == 1; }));
  // The frame after it came takes it: a failed capture leaves a black background and a warning.
  EXPECT_FALSE(update_viewport(rs, s, view_facts(rs, s, narrow, false, false), [](const window::ViewportFrame&) {
    return SelectorOutcome{};
  }));
  EXPECT_FALSE(rs.freeze_job.busy());
  EXPECT_FALSE(rs.pending_freeze);
  EXPECT_FALSE(rs.picture.has_value());
  const auto lines = log::take_memory_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("擷取不到畫面，選取介面用純黑背景"), std::string::npos) << lines[0];
  EXPECT_EQ(captures, 1);

  // An outline on screen: hidden now, frozen from the frame after the next, with the saved region clamped.
  rs.native = 42;
  const Rect full_hd{0, 0, 1920, 1080};
  open_selector(rs, RegionRect{5000, 5, 10, 10}, full_hd, slow_failing);
  EXPECT_EQ(rs.selection, (RegionRect{1888, 5, 32, 32}));
  ViewFacts facts = view_facts(rs, s, full_hd, false, false);
  EXPECT_FALSE(update_viewport(rs, s, facts, unshown));
  EXPECT_EQ(rs.native, 0u);
  EXPECT_FALSE(rs.freeze_job.busy());
  EXPECT_TRUE(rs.pending_freeze);
  EXPECT_FALSE(update_viewport(rs, s, facts, unshown));
  EXPECT_TRUE(eventually([&] { return captures == 2; }));

  // The source changes to a window: the selector closes at once, the capture under way ends by itself.
  facts.monitor.reset();
  EXPECT_FALSE(update_viewport(rs, s, facts, unshown));
  EXPECT_EQ(rs.mode, RegionViewMode::Closed);
  EXPECT_FALSE(rs.pending_freeze);
  rs.freeze_job.wait();
  EXPECT_EQ(captures, 2);
  log::take_memory_lines();
}

#ifdef QOR_UI_PROGRAM
// The program itself with region capture on, on a bare server and under a window manager: the outline is
// a 3-pixel red frame just outside the saved region, the pointer goes through it, and it stays out of
// what is captured.
class RegionProgramTest : public testing::RegionProgramBase,
                          public ::testing::WithParamInterface<program_test::Desktop> {
 protected:
  program_test::Desktop desktop() const override { return GetParam(); }

  // A region flush with the screen's top and right edges, where a window manager would pull a managed
  // frame onto the region.
  static constexpr RegionRect kEdgeRegion{1280, 0, 640, 480};
};

TEST_P(RegionProgramTest, FramesTheSavedRegion) {
  write_settings({100, 100, 640, 480});
  start();
  Display* d = dpy_.get();
  const Window root = DefaultRootWindow(d);
  const Window outline = find_window(kTitle);
  ASSERT_NE(outline, 0u);
  XWindowAttributes attrs{};
  int x = 0, y = 0;
  Window child = 0;
  ASSERT_TRUE(wait_for_red(97, 97));
  ASSERT_TRUE(XGetWindowAttributes(d, outline, &attrs));
  XTranslateCoordinates(d, outline, root, 0, 0, &x, &y, &child);
  EXPECT_EQ(x, 97);
  EXPECT_EQ(y, 97);
  EXPECT_EQ(attrs.width, 646);
  EXPECT_EQ(attrs.height, 486);
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, outline, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  EXPECT_EQ(count, 0) << "the outline must let the pointer through";
  EXPECT_EQ(root_pixel(97, 97), kFrameRed);
  EXPECT_EQ(root_pixel(742, 582), kFrameRed);
  EXPECT_NE(root_pixel(100, 100), kFrameRed);  // the region itself stays clear
  EXPECT_NE(root_pixel(420, 340), kFrameRed);
}

TEST_P(RegionProgramTest, OutlineAtTheScreensEdgeStaysOutsideTheRegionAndOnTop) {
  write_settings(kEdgeRegion);
  start();
  Display* d = dpy_.get();
  const Window outline = find_window(kTitle);
  ASSERT_NE(outline, 0u);
  ASSERT_TRUE(wait_for_red(1277, 240));
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, outline, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  EXPECT_EQ(x, 1277);
  EXPECT_EQ(y, -3);
  // The visible sides: the left one in the three columns before the region, the bottom one in the three
  // rows below it; nothing red on the region's own border pixels.
  for (int col : {1277, 1278, 1279}) EXPECT_EQ(root_pixel(col, 240), kFrameRed) << col;
  for (int row : {480, 481, 482}) EXPECT_EQ(root_pixel(1600, row), kFrameRed) << row;
  EXPECT_NE(root_pixel(1280, 240), kFrameRed);
  EXPECT_NE(root_pixel(1600, 479), kFrameRed);
  EXPECT_NE(root_pixel(1919, 0), kFrameRed);
  EXPECT_NE(root_pixel(1280, 0), kFrameRed);

  if (desktop() != program_test::Desktop::Openbox) return;
  // A window the user activates over the outline's edge does not cover it.
  const auto other = program_test::spawn({"xlogo", "-geometry", "400x300+1150+100"}, {}, dir_);
  const Window logo = find_window("xlogo", 15s, true);
  ASSERT_NE(logo, 0u);
  const auto activate = program_test::spawn({"xdotool", "windowactivate", "--sync", std::to_string(logo)}, {}, dir_);
  EXPECT_EQ(program_test::wait_exit(activate, 10s), 0);
  // Raised and painted: its white margin shows left of the outline, on the row that is checked.
  const Rect logo_at = placement(logo);
  ASSERT_TRUE(wait_for_pixel(logo_at.x + 3, 240, 0xFFFFFF)) << "the activated window is not on screen";
  EXPECT_EQ(root_pixel(1278, 240), kFrameRed);
  kill(other.pid, SIGTERM);
  program_test::wait_exit(other, 5s);
}

TEST_P(RegionProgramTest, HotkeyScreenshotAndRecordingOfTheRegionHoldNoOutline) {
  write_settings(kEdgeRegion);
  start();
  const Window w = find_window("Quorin");
  ASSERT_NE(w, 0u) << program_test::read_all(child_.err);
  ASSERT_TRUE(wait_for_red(1277, 240));
  ASSERT_TRUE(wait_until_grabbed(XK_J, ControlMask | Mod1Mask | ShiftMask));
  ASSERT_TRUE(wait_until_grabbed(XK_K, ControlMask | Mod1Mask | ShiftMask));

  key("ctrl+alt+shift+j");
  const auto shots = wait_for_files(dir_ / "out", ".png");
  ASSERT_EQ(shots.size(), 1u) << program_test::read_all(log_file());
  const auto picture = shot::image_codec::decode_image(shots[0]);
  ASSERT_TRUE(picture) << picture.error().to_string();
  EXPECT_EQ(picture->width, 640u);
  EXPECT_EQ(picture->height, 480u);
  EXPECT_EQ(reddish(*picture), 0u);

  key("ctrl+alt+shift+k");
  const auto recording = wait_for_files(dir_ / "out", ".mp4");
  ASSERT_EQ(recording.size(), 1u) << program_test::read_all(log_file());
  // Stopped once the file holds the last moment looked at below.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!shot::decode::frame_at(recording[0], 1.6) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  request_close(w);
  ASSERT_EQ(program_test::wait_exit(child_, 20s), 0) << program_test::read_all(child_.err);
  const auto videos = wait_for_files(dir_ / "out", ".mp4");
  ASSERT_EQ(videos.size(), 1u) << program_test::read_all(log_file());
  for (const double at : {0.0, 0.5, 1.5}) {
    const auto frame = shot::decode::frame_at(videos[0], at);
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(reddish(*frame), 0u) << "frame at " << at << " s";
  }
}

TEST_P(RegionProgramTest, SelectorCoversTheMonitorAboveAllAndEscReturnsToTheOutline) {
  write_settings(kEdgeRegion);
  start();
  ASSERT_NE(find_window("Quorin"), 0u) << program_test::read_all(child_.err);
  ASSERT_TRUE(wait_for_red(1277, 240));
  ASSERT_TRUE(wait_until_grabbed(XK_L, ControlMask | Mod1Mask | ShiftMask));
  key("ctrl+alt+shift+l");

  // The selector is a window of its own over the whole monitor (the outline's window goes), above all.
  const Window selector = wait_for_selector({0, 0, 1920, 1080});
  ASSERT_NE(selector, 0u);
  EXPECT_EQ(placement(selector), (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(topmost_window(), selector);
  // Its first frame is on screen once the white middle of the selection's left handle is.
  ASSERT_TRUE(wait_for_pixel(1280, 240, 0xFFFFFF));
  // The frozen picture was taken with the outline off the screen: no (dimmed) red beside the region.
  // (The outline's outermost column and row: the selector's own border and handles stay clear of them.)
  EXPECT_LT(root_pixel(1277, 100) >> 16, 40u) << std::hex << root_pixel(1277, 100);
  EXPECT_LT(root_pixel(1500, 482) >> 16, 40u) << std::hex << root_pixel(1500, 482);

  // Esc goes to the selector once it holds the keyboard, which it takes a frame after it shows.
  ASSERT_TRUE(wait_for_keyboard_taken()) << "the selector never took the keyboard";
  // Held a moment, so the selector's frame sees it down whatever the machine's load.
  const auto esc = program_test::spawn({"xdotool", "keydown", "Escape", "sleep", "0.3", "keyup", "Escape"}, {}, dir_);
  ASSERT_EQ(program_test::wait_exit(esc, 10s), 0);
  ASSERT_TRUE(wait_for_red(1277, 240));
  // The outline's window comes back as the selector goes; on a busy X server the window found first may
  // still be the selector's.
  const Rect outline_at{1277, -3, 646, 486};
  Rect at{};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    const Window outline = find_window(kTitle, 100ms);
    at = outline ? placement(outline) : Rect{};
    if (at == outline_at) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(at, outline_at);
}

INSTANTIATE_TEST_SUITE_P(Desktops, RegionProgramTest,
                         ::testing::Values(program_test::Desktop::Bare, program_test::Desktop::Openbox),
                         program_test::desktop_name);
#endif

}  // namespace
}  // namespace qor::ui::region
