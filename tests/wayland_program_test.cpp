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
using qor::testenv::activate_shortcut;
using qor::testenv::control;
using qor::testenv::control_text;
using qor::testenv::decode;
using qor::testenv::dialogs_shown;
using qor::testenv::open_sessions;
using qor::testenv::Hole;
using qor::testenv::press_keys;
using qor::testenv::show_client;
using qor::testenv::still_difference;

constexpr int kStillTolerance = 24;  // H.264 at the program's QP, sample points away from edges

// The action row's buttons in the main window at its first size. Clicks reach Xwayland's windows also
// under the fullscreen Wayland client; its keys do not while that client has the focus.
constexpr int kStartX = 76, kStopX = 220, kShotX = 363, kButtonY = 230;
// The header's language button.
constexpr int kLanguageX = 405, kLanguageY = 29;
constexpr int kChooseAgainX = 415, kChooseAgainY = 441;  // the source card's button beside its list

class WaylandProgram : public ProgramTest {
 protected:
  bool own_x_server() const override { return false; }

  void SetUp() override {
    QOR_REQUIRE_WAYLAND_SESSION();
    ProgramTest::SetUp();
    env_["QUORIN_LOG"] = "info,Quorin::window=trace,Quorin::app=debug,Quorin::portal=debug,Quorin::hotkeys=debug";
    env_["XDG_STATE_HOME"] = (dir_ / "state").string();
  }

  // Where the program keeps the desktop's grant for a screen.
  fs::path screen_token_file() const { return dir_ / "state" / "Quorin" / "screencast-monitor.token"; }

  // The program's settings here: the screen shared by the desktop, silent.
  settings::Settings test_settings() const {
    auto s = settings::Settings::defaults();
    s.lang = qor::ui::i18n::Lang::En;
    s.output_dir = dir_ / "videos";
    s.source = settings::SourceChoice{settings::SourceChoice::PrimaryScreen{}};
    s.capture_system = false;
    s.capture_mic = false;
    return s;
  }

  // The program shown with `s`.
  Window start_program(const settings::Settings& s) {
    const Window w = start_with(s);
    if (w == 0) return 0;
    if (!wait_logged("第一次列出擷取來源") || !wait_logged("主視窗第一個畫面")) {
      return 0;
    }
    return w;
  }
  Window start_program() { return start_program(test_settings()); }

  // The part of the screen an X window of the program may cover, with the desktop's frame and shadow
  // around it.
  Hole covered_by(Window w) {
    const Hole at = placement(w);
    return {at.x - 48, at.y - 64, at.width + 96, at.height + 112};
  }

  // Where an X window of the program is on the screen, and its size.
  Hole placement(Window w) {
    Display* d = dpy_.get();
    ::Window root = 0, child = 0;
    int x = 0, y = 0, rx = 0, ry = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth)) return {};
    XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child);
    return {rx, ry, int(width), int(height)};
  }

  // Waits until the program has a mapped window named `name` at `where`.
  bool wait_for_window_at(const std::string& name, const Hole& where, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (const Window w = find_window(name, 100ms); w != 0) {
        const Hole at = placement(w);
        if (at.x == where.x && at.y == where.y && at.width == where.width && at.height == where.height) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits until a recording's file is there; false when none came within a minute.
  bool wait_recording_file(std::size_t before) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (files_now(".mp4").size() <= before && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    return files_now(".mp4").size() > before;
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
    if (!wait_recording_file(before)) return {};
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    click(w, kStopX, kButtonY);
    if (!wait_finished(finished)) return {};
    return files_now(".mp4").back();
  }

  // Waits until the engine has finished one more recording than `finished`.
  bool wait_finished(std::size_t finished) { return wait_logged_more("引擎已收尾錄製", finished, 60s); }

  // Waits until the log holds `text` more than `times` times.
  bool wait_logged_more(std::string_view text, std::size_t times, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (count_logged(text) <= times && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return count_logged(text) > times;
  }

  std::size_t count_logged(std::string_view text) {
    const std::string all = read_all(log_file());
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // Presses `combo` through the compositor until the program's key grab sees it, at most twice: a
  // combination that never reached the grab was lost on the way (the compositor's virtual keyboard, or
  // where its focus was), which the program cannot answer. One the grab saw and the program did not act
  // on still fails the test that waits for the action.
  bool press_until_the_grab_sees(const std::string& combo) {
    const auto seen = count_logged("快捷鍵按下");
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!press_keys(combo)) return false;
      if (wait_logged_more("快捷鍵按下", seen, 10s)) return true;
      std::fprintf(stderr, "the program's grab saw no %s within 10 s (%zu other keys seen)\n", combo.c_str(),
                   count_logged("按鍵不是登記的快捷鍵"));
    }
    return false;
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
  // The grant's token is kept where only its owner reads it, and the settings file has none.
  const std::string token = read_all(screen_token_file());
  EXPECT_FALSE(token.empty()) << "the grant's token is kept";
  EXPECT_EQ(fs::status(screen_token_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(screen_token_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string settings_text = read_all(settings_file());
  EXPECT_EQ(settings_text.find("portal_token"), std::string::npos) << settings_text;
  if (!token.empty()) EXPECT_EQ(settings_text.find(token), std::string::npos);
  // The finished recording's session is closed: the desktop shows no sharing.
  EXPECT_EQ(open_sessions(), 0);

  // The kept token stands for the dialog: the second recording shows none.
  const auto second = record(w, 1);
  ASSERT_FALSE(second.empty()) << read_all(log_file());
  EXPECT_NE(first, second);
  EXPECT_FALSE(decode(second).empty());
  EXPECT_EQ(dialogs_shown(), 1) << "the second recording asked the desktop again";
  close_program(w);
}

// A pick on the source card asks the dialog and keeps only its token: nothing reads the grant until a
// capture starts, and the desktop would show that it shares the whole time.
TEST_F(WaylandProgram, ASourceCardPickLeavesNoSessionOpen) {
  const Window w = start_program();
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());
  auto client = show_client({"--fullscreen", "--content", "still"});
  click(w, kChooseAgainX, kChooseAgainY);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (dialogs_shown() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(dialogs_shown(), 1) << read_all(log_file());
  while (open_sessions() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open_sessions(), 0) << "the card's grant is still held";
  EXPECT_FALSE(read_all(screen_token_file()).empty());
  // The token stands for the choice: the recording that follows shows no dialog.
  ASSERT_FALSE(record(w, 1).empty()) << read_all(log_file());
  EXPECT_EQ(dialogs_shown(), 1);
  close_program(w);
}

// An older settings file kept the token itself: it moves to the owner-only store and leaves the file.
TEST_F(WaylandProgram, ATokenInAnOlderSettingsFileMovesToTheStore) {
  // Written as an older program wrote it: today's writer leaves tokens out.
  struct OlderFile {
    settings::Settings s;
    bool save_to(const fs::path& path) const {
      auto text = s.to_json();
      if (!text) return false;
      text->insert(text->rfind('}'), ",\n  \"portal_token_screen\": \"token-of-an-older-file\"\n");
      std::ofstream(path) << *text;
      return true;
    }
  };
  const Window w = start_with(OlderFile{test_settings()});
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());
  close_program(w);
  EXPECT_EQ(read_all(screen_token_file()), "token-of-an-older-file");
  EXPECT_EQ(read_all(settings_file()).find("token-of-an-older-file"), std::string::npos);
}

// The saved region crops the monitor's stream, and the region's red outline, drawn just outside it on the
// same screen the desktop shares, stays out of the file.
TEST_F(WaylandProgram, RegionRecordingShowsTheRegionAndNotItsOutline) {
  constexpr Hole kRegion{80, 46, 1760, 990};
  auto s = test_settings();
  s.use_region = true;
  s.region = settings::RegionRect{kRegion.x, kRegion.y, std::uint32_t(kRegion.width), std::uint32_t(kRegion.height)};
  auto client = show_client({"--fullscreen", "--content", "still"});
  const Window w = start_program(s);
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());

  const auto finished = count_logged("引擎已收尾錄製");
  click(w, kStartX, kButtonY);
  ASSERT_TRUE(wait_recording_file(0)) << read_all(log_file());
  // The outline frames the region 3 pixels out while the recording runs.
  EXPECT_TRUE(wait_for_window_at("Quorin Area", {kRegion.x - 3, kRegion.y - 3, kRegion.width + 6, kRegion.height + 6}))
      << "no outline around the region";
  std::this_thread::sleep_for(2s);
  click(w, kStopX, kButtonY);
  ASSERT_TRUE(wait_finished(finished)) << read_all(log_file());

  const auto frames = decode(files_now(".mp4").back());
  ASSERT_FALSE(frames.empty()) << read_all(log_file());
  const auto& last = frames.back();
  ASSERT_EQ(last.width, kRegion.width);
  ASSERT_EQ(last.height, kRegion.height);
  // The client's full-screen content, seen through the region (the main window covers part of it).
  const Hole window = covered_by(w);
  EXPECT_LE(still_difference(last, -kRegion.x, -kRegion.y, 1920, 1080,
                             {window.x - kRegion.x, window.y - kRegion.y, window.width, window.height}),
            kStillTolerance);
  // The outline's red (229, 72, 76) on none of the edge rows and columns; the client's own red bar is
  // (192, 0, 0).
  auto outline_red = [](const uint8_t* p) {
    return std::abs(p[0] - 229) < 32 && std::abs(p[1] - 72) < 32 && std::abs(p[2] - 76) < 32;
  };
  int red = 0;
  for (int x = 0; x < last.width; ++x) red += outline_red(last.at(x, 0)) + outline_red(last.at(x, last.height - 1));
  for (int y = 0; y < last.height; ++y) red += outline_red(last.at(0, y)) + outline_red(last.at(last.width - 1, y));
  EXPECT_EQ(red, 0) << "the outline shows in the recording";
  close_program(w);
}

// On a Wayland desktop that hands out no global shortcuts, X key grabs reach the program while its window
// has the focus: the record hotkey (Ctrl+Alt+R by default), pressed through the compositor, starts and
// stops a recording of the client.
TEST_F(WaylandProgram, HotkeyInTheFocusedWindowRecordsTheClient) {
  control("shortcuts", "refuse");
  auto client = show_client({"--fullscreen", "--content", "still"});
  // Started after the client, the program's window comes up over it with the focus.
  const Window w = start_program();
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());
  ASSERT_TRUE(wait_until_grabbed(XK_r, ControlMask | Mod1Mask)) << "the program holds no grab of Ctrl+Alt+R";

  const auto finished = count_logged("引擎已收尾錄製");
  ASSERT_TRUE(press_until_the_grab_sees("ctrl+alt+r")) << read_all(log_file());
  ASSERT_TRUE(wait_recording_file(0)) << read_all(log_file());
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(press_until_the_grab_sees("ctrl+alt+r")) << read_all(log_file());
  ASSERT_TRUE(wait_finished(finished)) << "the hotkey did not stop the recording\n" << read_all(log_file());

  const auto frames = decode(files_now(".mp4").back());
  ASSERT_FALSE(frames.empty()) << read_all(log_file());
  EXPECT_EQ(frames.back().width, 1920);
  EXPECT_LE(still_difference(frames.back(), 0, 0, 1920, 1080, covered_by(w)), kStillTolerance)
      << "not the client's picture";
  close_program(w);
}

// Where the desktop offers global shortcuts it owns the keys: the program binds its actions there, with
// the user's combinations as the preferred triggers, grabs nothing itself (one press must not fire
// twice), and runs an action when the desktop activates it, whichever window has the focus.
TEST_F(WaylandProgram, DesktopShortcutRecordsWhileAnotherWindowHasTheFocus) {
  const Window w = start_program();
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());
  ASSERT_TRUE(wait_logged("已向桌面綁定快捷鍵")) << read_all(log_file());
  EXPECT_TRUE(wait_logged("toggle_recording=Ctrl+Alt+R")) << "the desktop's trigger text is kept";
  const std::string bind = control_text("last-bind");
  char parent[32];
  std::snprintf(parent, sizeof parent, "parent=x11:%lx\n", static_cast<unsigned long>(w));
  EXPECT_TRUE(bind.starts_with(parent)) << bind;
  EXPECT_NE(bind.find("\ntoggle_recording\tCTRL+ALT+r\tStart / stop\n"), std::string::npos) << bind;
  EXPECT_NE(bind.find("\nstart_recording\t\tStart recording\n"), std::string::npos) << bind;
  // Ctrl+Alt+R free for another client: the program's own grab is gone.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (wait_until_grabbed(XK_r, ControlMask | Mod1Mask, 1ms) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(wait_until_grabbed(XK_r, ControlMask | Mod1Mask, 1ms)) << "the program still grabs Ctrl+Alt+R";
  // The user gives the action another trigger in the desktop's settings: the program takes the new text.
  ASSERT_EQ(qor::testenv::shortcuts_backend("Change", {"select_region", "Shift+F9"}), 1);
  EXPECT_TRUE(wait_logged("select_region=Shift+F9")) << read_all(log_file());

  // Shown after the program, the client has the focus.
  auto client = show_client({"--fullscreen", "--content", "still"});
  ASSERT_TRUE(client->line_starting("mapped")) << "the compositor never showed the client";
  const auto finished = count_logged("引擎已收尾錄製");
  ASSERT_EQ(activate_shortcut("toggle_recording"), 1);
  ASSERT_TRUE(wait_recording_file(0)) << read_all(log_file());
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(activate_shortcut("toggle_recording"), 1);
  ASSERT_TRUE(wait_finished(finished)) << "the desktop's shortcut did not stop the recording\n" << read_all(log_file());
  EXPECT_EQ(files_now(".mp4").size(), 1u) << "one activation, one action";

  const auto frames = decode(files_now(".mp4").back());
  ASSERT_FALSE(frames.empty()) << read_all(log_file());
  EXPECT_EQ(frames.back().width, 1920);
  EXPECT_LE(still_difference(frames.back(), 0, 0, 1920, 1080, covered_by(w)), kStillTolerance)
      << "not the client's picture";
  EXPECT_EQ(control_text("binds"), "1\n") << "bound once: nothing changed the bindings";

  // The descriptions follow the interface's language: the switch binds anew in a session of its own, and
  // the old one is closed, so one activation still runs the action once.
  click(w, kLanguageX, kLanguageY);
  const auto rebound = std::chrono::steady_clock::now() + 30s;
  while (control_text("binds") != "2\n" && std::chrono::steady_clock::now() < rebound)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(control_text("binds"), "2\n") << read_all(log_file());
  EXPECT_NE(control_text("last-bind").find("\ntoggle_recording\tCTRL+ALT+r\t開始／停止\n"), std::string::npos)
      << control_text("last-bind");
  while (count_logged("已向桌面綁定快捷鍵") < 2 && std::chrono::steady_clock::now() < rebound)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(count_logged("已向桌面綁定快捷鍵"), 2u) << read_all(log_file());
  ASSERT_EQ(activate_shortcut("screenshot"), 1) << "the first session is still open";
  const auto shots = wait_for_files(videos(), ".png", 60s);
  EXPECT_EQ(shots.size(), 1u) << read_all(log_file());
  close_program(w);
}

// The desktop's dialog may stay open for minutes; closing the program meanwhile closes the dialog and
// ends the program at once, with no file.
TEST_F(WaylandProgram, ClosingWhileTheDialogIsOpenEndsAtOnce) {
  const Window w = start_program();
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());
  control("dialog-delay", "120");
  click(w, kStartX, kButtonY);
  ASSERT_TRUE(wait_logged("錄製啟動中，等待桌面的分享對話框")) << read_all(log_file());
  std::this_thread::sleep_for(1s);
  const auto asked = std::chrono::steady_clock::now();
  request_close(w);
  EXPECT_EQ(wait_exit(child_, 60s), 0) << read_all(child_.err);
  const auto took = std::chrono::steady_clock::now() - asked;
  std::printf("closed in %.1f s with the dialog open\n", std::chrono::duration<double>(took).count());
  // Far below the dialog's 120 s: the program did not wait for the desktop's answer.
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(files_now(".mp4").empty());
}

TEST_F(WaylandProgram, ScreenshotIsTheClientsPicture) {
  const Window w = start_program();
  ASSERT_NE(w, 0u) << read_all(child_.err) << read_all(log_file());
  auto client = show_client({"--fullscreen", "--content", "still"});
  ASSERT_TRUE(client->line_starting("mapped")) << "the compositor never showed the client";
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
