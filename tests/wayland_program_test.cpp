// The desktop program on a Wayland desktop, end to end: it runs under Xwayland, records and shoots what a
// Wayland client shows through the desktop's sharing dialog, keeps the dialog's grant for the next time,
// keeps drawing while the dialog is open, and tells the user when the dialog is cancelled or the desktop
// ends the sharing.
#include "wayland/session.hpp"

#include <cstdio>
#include <string>

#include "qor-ui/model/settings.hpp"
#include "qor-ui/testing/frame_trace.hpp"
// Last: it brings Xlib, whose macros clash with names above.
#include "qor-ui/testing/program_test.hpp"

namespace {

namespace settings = qor::ui::settings;
using namespace qor::ui::program_test;
using namespace qor::ui::frame_trace;
using qor::testenv::control;
using qor::testenv::decode;
using qor::testenv::dialogs_shown;
using qor::testenv::show_client;
using qor::testenv::still_difference;

constexpr int kStillTolerance = 24;  // H.264 at the program's QP, sample points away from edges

// The action row's buttons in the main window at its first size. Clicks reach Xwayland's windows also
// under the fullscreen Wayland client; its keys do not while that client has the focus.
constexpr int kStartX = 76, kStopX = 220, kShotX = 363, kButtonY = 230;

class WaylandProgram : public ProgramTest {
 protected:
  bool own_x_server() const override { return false; }

  void SetUp() override {
    QOR_REQUIRE_WAYLAND_SESSION();
    ProgramTest::SetUp();
    env_["QUORIN_LOG"] = "info,Quorin::window=trace,Quorin::app=debug,Quorin::portal=debug";
  }

  // The program shown with the screen shared by the desktop, silent.
  Window start_program() {
    auto s = settings::Settings::defaults();
    s.lang = qor::ui::i18n::Lang::En;
    s.output_dir = dir_ / "videos";
    s.source = settings::SourceChoice{settings::SourceChoice::PrimaryScreen{}};
    s.capture_system = false;
    s.capture_mic = false;
    const Window w = start_with(s);
    if (w == 0) return 0;
    if (!wait_logged("第一次列出擷取來源") || !wait_logged("主視窗第一個畫面")) {
      return 0;
    }
    return w;
  }

  fs::path videos() const { return dir_ / "videos"; }

  // The files of the output folder with the extension `ext` now, in name order.
  std::vector<fs::path> files_now(const std::string& ext) const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(videos(), ec)) {
      if (e.path().extension() == ext) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // One recording from the start button to the hotkey's stop, `seconds` long; its file.
  fs::path record(Window w, int seconds) {
    const auto before = files_now(".mp4").size();
    const auto finished = count_logged("引擎已收尾錄製");
    click(w, kStartX, kButtonY);
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::vector<fs::path> files;
    while ((files = files_now(".mp4")).size() <= before && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    if (files.size() <= before) return {};
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    click(w, kStopX, kButtonY);
    while (count_logged("引擎已收尾錄製") == finished && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    return files.back();
  }

  std::size_t count_logged(std::string_view text) {
    const std::string all = read_all(log_file());
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  void close_program(Window w) {
    request_close(w);
    EXPECT_EQ(wait_exit(child_, 30s), 0) << read_all(child_.err);
  }
};

TEST_F(WaylandProgram, RecordButtonRecordsTheClientAndTheNextRecordingAsksNoMore) {
  const Window w = start_program();
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());
  auto client = show_client({"--fullscreen", "--content", "still"});

  const auto first = record(w, 2);
  ASSERT_FALSE(first.empty()) << read_all(log_file());
  const auto frames = decode(first);
  ASSERT_FALSE(frames.empty()) << read_all(log_file());
  EXPECT_EQ(frames.back().width, 1920);
  EXPECT_EQ(frames.back().height, 1080);
  // The client covers the screen: no black Xwayland picture, but its colours.
  EXPECT_LE(still_difference(frames.back(), 0, 0, 1920, 1080), kStillTolerance);
  EXPECT_EQ(dialogs_shown(), 1);
  const auto saved = settings::Settings::from_json(read_all(settings_file()));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->portal_token_screen && !saved->portal_token_screen->empty()) << "the grant's token is kept";

  // The kept token stands for the dialog: the second recording shows none.
  const auto second = record(w, 1);
  ASSERT_FALSE(second.empty()) << read_all(log_file());
  EXPECT_NE(first, second);
  EXPECT_FALSE(decode(second).empty());
  EXPECT_EQ(dialogs_shown(), 1) << "the second recording asked the desktop again";
  close_program(w);
}

TEST_F(WaylandProgram, ScreenshotIsTheClientsPicture) {
  const Window w = start_program();
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());
  auto client = show_client({"--fullscreen", "--content", "still"});
  click(w, kShotX, kButtonY);
  const auto shots = wait_for_files(videos(), ".png", 60s);
  ASSERT_EQ(shots.size(), 1u) << read_all(log_file());
  EXPECT_TRUE(shots[0].filename().string().starts_with("Quorin")) << shots[0];
  const auto pictures = decode(shots[0]);
  ASSERT_EQ(pictures.size(), 1u);
  ASSERT_EQ(pictures[0].width, 1920);
  EXPECT_LE(still_difference(pictures[0], 0, 0, 1920, 1080), 2) << "a PNG is lossless";
  EXPECT_TRUE(wait_logged("Saved " + shots[0].filename().string()));
  close_program(w);
}

TEST_F(WaylandProgram, CancelledDialogGivesAToastAndNoFile) {
  const Window w = start_program();
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());
  control("response", "cancel");
  click(w, kStartX, kButtonY);
  ASSERT_TRUE(wait_logged("引擎已回覆錄製的啟動")) << read_all(log_file());
  EXPECT_TRUE(wait_logged("Screen sharing was cancelled")) << read_all(log_file());
  EXPECT_TRUE(wait_for_files(videos(), ".mp4", 1s).empty());
  close_program(w);
}

TEST_F(WaylandProgram, SharingEndedByTheDesktopFinishesTheFileWhole) {
  const Window w = start_program();
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());
  auto client = show_client({"--fullscreen", "--content", "still"});
  // Counted from the desktop's start; long enough for the first pictures on a busy machine.
  control("close-after", "6");
  click(w, kStartX, kButtonY);
  // The program finishes the recording by itself once the desktop has ended the sharing.
  ASSERT_TRUE(wait_logged("引擎已收尾錄製", 60s)) << read_all(log_file());
  EXPECT_TRUE(wait_logged("The desktop ended the screen sharing")) << read_all(log_file());
  const auto files = wait_for_files(videos(), ".mp4", 1s);
  ASSERT_EQ(files.size(), 1u);
  const auto probe = qor::testenv::shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                         qor::testenv::quoted(files[0].string()));
  ASSERT_EQ(probe.code, 0) << probe.text << "\na whole file";
  const double seconds = std::strtod(probe.text.c_str(), nullptr);
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 10.0);
  EXPECT_LE(still_difference(decode(files[0]).back(), 0, 0, 1920, 1080), kStillTolerance);
  close_program(w);
}

// The target is 100 ms between frames while the dialog is open; a busy machine (mutter, Xwayland and a
// software GL all share it) may hold a frame back longer, so the figures are printed and a generous bound
// is held: a window that waited for the dialog would show one gap of the dialog's whole 3 s.
TEST_F(WaylandProgram, WindowKeepsDrawingWhileTheDialogIsOpen) {
  const Window w = start_program();
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());
  auto client = show_client({"--fullscreen", "--content", "still"});
  control("dialog-delay", "3");
  click(w, kStartX, kButtonY);
  ASSERT_TRUE(wait_logged("引擎已回覆錄製的啟動")) << read_all(log_file());
  ASSERT_FALSE(wait_for_files(videos(), ".mp4", 30s).empty()) << read_all(log_file());
  click(w, kStopX, kButtonY);
  ASSERT_TRUE(wait_logged("引擎已收尾錄製")) << read_all(log_file());
  close_program(w);

  const auto span = span_of(lines_of(log_file()), "錄製啟動中", "引擎已回覆錄製的啟動", true);
  ASSERT_TRUE(span) << read_all(log_file());
  std::printf("dialog open: %zu frames over %.1f ms, longest interval %.1f ms\n", span->frames,
              span->length_us / 1000.0, span->longest_interval_us / 1000.0);
  EXPECT_GE(span->length_us, 2'900'000) << "the dialog stayed open 3 s";
  EXPECT_GE(span->frames, 10u) << span->lines;
  EXPECT_LE(span->longest_interval_us, 500'000) << span->lines;
}

}  // namespace
