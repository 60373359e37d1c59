// The capturing commands on a Wayland session, where the desktop's sharing dialog picks the source: each
// way the dialog can fail ends the command with its own words, writes nothing and leaves no file; the X
// server is never asked behind the user's back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qor-capture/wayland/screencast_fake_test.hpp"
#include "qor-cli/commands.hpp"
#include "qor-cli/stdout_capture_test.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using capture::capture_platform::PickError;
using capture::portal_screencast::Failure;
using capture::portal_screencast::Request;
using capture::portal_screencast::Session;
using capture::portal_screencast::SourceType;

// A Wayland session whose desktop answers as told; the X server's lists count their reads.
struct FakeMachine {
  // Read each time the platform function is called, so a test can change it after access() and the
  // same SourceAccess follows.
  bool wayland = true;
  // When set, each portal request is answered with this error; when empty, a session starts.
  std::optional<PickError> refusal;
  // What a started session reports as its size; reset it for a session that does not tell.
  std::optional<core::Size> size = core::Size{1280, 720};
  std::vector<Request> asked;
  // One counter for both lists, windows and monitors.
  int list_reads = 0;
  fs::path state;

  // The functions hold a pointer to this machine, so it must outlive the returned access. They see
  // later changes to wayland, refusal and size; state is handed to the token store at once, so it
  // has to be set before the call.
  SourceAccess access() {
    SourceAccess a;
    // Both lists count the read and then fail, so a command that turns to the X server shows up in
    // list_reads and in its error.
    a.lists = SourceLists{[this]() -> core::Result<std::vector<core::WindowInfo>> {
                            ++list_reads;
                            return core::fail(core::EngineError::other("cannot open X display"));
                          },
                          [this]() -> core::Result<std::vector<core::MonitorInfo>> {
                            ++list_reads;
                            return core::fail(core::EngineError::other("cannot open X display"));
                          }};
    a.platform = [this](capture::capture_platform::Choice choice) { return capture::platform::make(choice, wayland); };
    a.start_portal = [this](const Request& r) -> std::expected<std::unique_ptr<Session>, PickError> {
      // Recorded before the refusal is looked at, so a dialog that fails still counts as asked.
      asked.push_back(r);
      if (refusal) return std::unexpected(*refusal);
      // "next" is the restore token the session offers; a later test looks for it in the token
      // store.
      return std::make_unique<capture::test_support::FakeSession>("next", size);
    };
    a.tokens = capture::restore_tokens::TokenStore(state);
    return a;
  }
};

class WaylandCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder. An
    // id can be reused, so what an earlier run left there is removed first.
    dir_ = fs::temp_directory_path() / ("qor-cli-wayland-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    machine_.state = dir_ / "state";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  // GoogleTest builds a new fixture for each test, so the counter and the request list start
  // empty.
  FakeMachine machine_;
};

TEST_F(WaylandCommands, AFailedDialogEndsTheCommandWithItsReasonAndNoFile) {
  struct Case {
    Failure failure;
    std::string message;  // a piece of it
  };
  const Case cases[] = {
      {Failure::Cancelled, "螢幕分享已取消"},
      {Failure::Refused, "桌面拒絕了螢幕分享"},
      {Failure::NoPortal, "xdg-desktop-portal-gnome"},
      {Failure::NoPipeWire, "PipeWire"},
  };
  for (const auto& c : cases) {
    for (const bool shot : {false, true}) {
      SCOPED_TRACE(std::string(shot ? "shot " : "record ") + c.message);
      machine_.refusal = PickError{c.failure, core::EngineError::other("the desktop's answer")};
      // One machine serves all eight rounds, four failures for each of two commands. Without the
      // clear, the check for exactly one request would fail from the second round on.
      machine_.asked.clear();
      const fs::path out = dir_ / (shot ? "s.png" : "r.mp4");
      RecordArgs record;
      record.output = out;
      ShotArgs still;
      still.output = out;
      const auto access = machine_.access();
      auto [outcome, printed] = test_support::capture_stdout(
          [&] { return shot ? shot_command(still, access) : record_command(record, access); });
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().message().find(c.message), std::string::npos) << outcome.error().message();
      EXPECT_TRUE(render_report(outcome.error()).starts_with("Error: "));
      // Nothing may be announced before the dialog has given a source, so stdout stays empty on
      // failure.
      EXPECT_EQ(printed, "");
      EXPECT_FALSE(fs::exists(out));
      // An ASSERT, because the next lines index the first request. One request also means that a
      // failed dialog is not opened again.
      ASSERT_EQ(machine_.asked.size(), 1u);
      EXPECT_EQ(machine_.asked[0].type, SourceType::Monitor);
      // The recording draws the cursor; the console's screenshot never does.
      EXPECT_EQ(machine_.asked[0].include_cursor, !shot);
      EXPECT_EQ(machine_.list_reads, 0);
    }
  }
}

// The title does not pick the window here; it only changes the requested type from Monitor to
// Window. The printed note repeats the title and points to the dialog, so the user knows to choose
// there.
TEST_F(WaylandCommands, AWindowTitleCannotBeMatchedSoTheDialogAsksForAWindow) {
  machine_.refusal = PickError{Failure::Cancelled, core::EngineError::other("cancelled")};
  RecordArgs args;
  args.window = "Terminal";
  args.output = dir_ / "w.mp4";
  const auto access = machine_.access();
  auto [outcome, printed] = test_support::capture_stdout([&] { return record_command(args, access); });
  ASSERT_FALSE(outcome);
  EXPECT_NE(printed.find("「Terminal」"), std::string::npos) << printed;
  EXPECT_NE(printed.find("分享對話框"), std::string::npos) << printed;
  ASSERT_EQ(machine_.asked.size(), 1u);
  EXPECT_EQ(machine_.asked[0].type, SourceType::Window);
  EXPECT_EQ(machine_.list_reads, 0);
}

TEST_F(WaylandCommands, ARecordingNeedsTheSizeOfWhatWasShared) {
  // The dialog succeeds, but the session has no size, and the recording must stop before it
  // announces or creates a file.
  machine_.size.reset();
  RecordArgs args;
  args.output = dir_ / "r.mp4";
  const auto access = machine_.access();
  auto [outcome, printed] = test_support::capture_stdout([&] { return record_command(args, access); });
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message().find("尺寸"), std::string::npos) << outcome.error().message();
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(fs::exists(args.output.value()));
  // The grant was still kept for the next time.
  EXPECT_EQ(machine_.access().tokens->load(core::PortalTarget::Kind::Monitor), "next");
}

TEST_F(WaylandCommands, NamingX11OrTheTestPatternLeavesTheDialogAlone) {
  RecordArgs x11;
  x11.capture = CaptureArg::X11;
  x11.output = dir_ / "x.mp4";
  const auto access = machine_.access();
  auto [outcome, printed] = test_support::capture_stdout([&] { return record_command(x11, access); });
  ASSERT_FALSE(outcome);
  // The equality shows that message() holds just the command's own words, without the display
  // error underneath.
  EXPECT_EQ(outcome.error().message(), "列舉螢幕失敗");
  // One read: the command gives up after the monitor list fails and does not try the windows.
  EXPECT_EQ(machine_.list_reads, 1);
  EXPECT_TRUE(machine_.asked.empty());

  ShotArgs still;
  still.capture = CaptureArg::X11;
  still.window = "x";
  still.output = dir_ / "x.png";
  auto [shot_outcome, shot_printed] = test_support::capture_stdout([&] { return shot_command(still, access); });
  ASSERT_FALSE(shot_outcome);
  // The window title sends the screenshot to the window list, so the error names windows where the
  // recording's named monitors.
  EXPECT_EQ(shot_outcome.error().message(), "列舉視窗失敗");
  EXPECT_TRUE(machine_.asked.empty());
}

TEST_F(WaylandCommands, ListSaysTheDialogPicksAndStillListsTheRest) {
  const auto access = machine_.access();
  auto [outcome, printed] = test_support::capture_stdout([&] { return list_command(ListArgs{}, access); });
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(printed.starts_with("擷取來源\n  由桌面的分享對話框選擇（Wayland 工作階段不能列出螢幕與視窗）\n\n播放裝置"))
      << printed;
  for (const char* section : {"\n錄音裝置（麥克風）\n", "\n編碼器\n", "  H.264 軟體：", "\n顯示卡\n"})
    EXPECT_NE(printed.find(section), std::string::npos) << section;
  // The newline limits the search to the section heading; the sentence about the dialog also
  // contains the word for screen, but text follows it there.
  EXPECT_EQ(printed.find("螢幕\n"), std::string::npos);
  EXPECT_EQ(machine_.list_reads, 0);
  EXPECT_TRUE(machine_.asked.empty());

  // The access made above is used again, now as an X11 session.
  machine_.wayland = false;
  auto [x11_outcome, x11_printed] = test_support::capture_stdout([&] { return list_command(ListArgs{}, access); });
  EXPECT_TRUE(x11_printed.starts_with("螢幕\n  列舉失敗：cannot open X display\n")) << x11_printed;
  // Both lists were read, so the failed monitor list did not keep the window list from being
  // asked.
  EXPECT_EQ(machine_.list_reads, 2);
}

}  // namespace
}  // namespace qor::cli
