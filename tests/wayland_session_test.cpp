// Proves the Wayland test session is real before anything of ours is tested in it: the portal answers
// with its ScreenCast interface, a stream opened through it and read by GStreamer's PipeWire source
// shows what the test client draws and where the pointer was moved, and the test backend's controls
// give the portal answers the failure tests rely on.
#include "wayland/session.hpp"

#include <algorithm>

namespace qor::testenv {
namespace {

class WaylandSession : public ::testing::Test {
 protected:
  void SetUp() override {
    QOR_REQUIRE_WAYLAND_SESSION();
    dir_ = fresh_test_dir("qor-wayland-session-");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(WaylandSession, PortalOffersScreenCastVersion4WithMonitorsAndWindows) {
  const auto version = shell(
      "busctl --user get-property org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop "
      "org.freedesktop.portal.ScreenCast version AvailableSourceTypes AvailableCursorModes");
  ASSERT_EQ(version.code, 0) << version.text;
  EXPECT_EQ(version.text, "u 4\nu 3\nu 7\n");
  EXPECT_STREQ(std::getenv("XDG_SESSION_TYPE"), "wayland");
  EXPECT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr);
}

TEST_F(WaylandSession, XwaylandAnswersOnDisplay) {
  const auto info = shell("xdpyinfo");
  ASSERT_EQ(info.code, 0) << info.text;
  EXPECT_NE(info.text.find("dimensions:    1920x1080 pixels"), std::string::npos) << info.text;
}

TEST_F(WaylandSession, PortalStreamShowsTheClientsPicture) {
  auto client = show_client({"--fullscreen", "--content", "still"});
  const auto png = dir_ / "frame.png";
  // The client has shown its picture when it says so, but the compositor may paint the screen a moment
  // later: a stream opened in between starts with the screen before. Within a few looks it must be there.
  int difference = -1;
  for (int attempt = 0; attempt < 5 && (difference < 0 || difference > 2); ++attempt) {
    const auto run = grab(png);
    ASSERT_EQ(run.code, 0) << run.text;
    const auto pictures = decode(png);
    ASSERT_EQ(pictures.size(), 1u);
    ASSERT_EQ(pictures[0].width, 1920);
    ASSERT_EQ(pictures[0].height, 1080);
    difference = still_difference(pictures[0], 0, 0, 1920, 1080);
  }
  EXPECT_LE(difference, 2);
}

TEST_F(WaylandSession, EmbeddedPointerIsWhereItWasMoved) {
  auto client = show_client({"--fullscreen", "--content", "still"});
  Child pointer({tool("qor-test-pointer")});
  for (auto [x, y] : {std::pair{500, 300}, std::pair{1501, 877}}) {
    pointer.send("move " + std::to_string(x) + " " + std::to_string(y));
    ASSERT_TRUE(pointer.line_starting("moved"));
    const auto png = dir_ / "pointer.png";
    const auto run = grab(png, "--cursor 2");
    ASSERT_EQ(run.code, 0) << run.text;
    const auto pictures = decode(png);
    ASSERT_EQ(pictures.size(), 1u);
    const auto cursor = find_cursor(pictures[0]);
    ASSERT_TRUE(cursor) << "no pointer picture at " << x << "," << y;
    EXPECT_EQ(cursor->first, x);
    EXPECT_EQ(cursor->second, y);
  }
}

TEST_F(WaylandSession, WindowStreamShowsTheFocusedWindow) {
  auto client = show_client({"--size", "640x480", "--content", "still"});
  ASSERT_TRUE(client->line_starting("mapped"));
  const auto png = dir_ / "window.png";
  const auto run = grab(png, "--window");
  ASSERT_EQ(run.code, 0) << run.text;
  const auto pictures = decode(png);
  ASSERT_EQ(pictures.size(), 1u);
  std::ifstream last(control_dir() / "last-start");
  std::string line;
  std::getline(last, line);
  EXPECT_NE(line.find("types=2"), std::string::npos) << line;
  // Mutter sends the window in a monitor-sized buffer with a crop: the picture holds the window
  // somewhere, at its own size.
  bool found = false;
  const Picture& pic = pictures[0];
  for (int y = 0; y + 480 <= pic.height && !found; ++y)
    for (int x = 0; x + 640 <= pic.width && !found; ++x) {
      const uint8_t* p = pic.at(x, y);
      if (p[0] == 0xC0 && p[1] == 0xC0 && p[2] == 0xC0) found = still_difference(pic, x, y, 640, 480) <= 2;
    }
  EXPECT_TRUE(found) << "the window's picture is not in the stream's " << pic.width << "x" << pic.height;
}

// How the backend's controls make the portal answer; the exit status is the portal client's.
struct ControlCase {
  const char* name;
  const char* file;
  const char* value;
  const char* command;
  int status;
};

class BackendControl : public WaylandSession, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(BackendControl, PortalAnswersAsTold) {
  const auto& c = GetParam();
  control(c.file, c.value);
  const auto run = shell(tool("qor-test-screencast") + " -- " + c.command);
  EXPECT_EQ(run.code, c.status) << run.text;
  EXPECT_FALSE(fs::exists(control_dir() / c.file)) << "a control is for the next answer only";
}

INSTANTIATE_TEST_SUITE_P(Answers, BackendControl,
                         ::testing::Values(ControlCase{"Cancel", "response", "cancel", "true", 11},
                                           ControlCase{"Refuse", "response", "refuse", "true", 12},
                                           ControlCase{"CloseAfterStart", "close-after", "0.5", "sleep 10", 20},
                                           ControlCase{"SlowDialog", "dialog-delay", "1", "true", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaylandSession, RestoreTokenSkipsTheDialogOnce) {
  const auto token = dir_ / "token";
  const int before = dialogs_shown();
  auto run = shell(tool("qor-test-screencast") + " --persist --token-out " + quoted(token.string()) + " -- true");
  ASSERT_EQ(run.code, 0) << run.text;
  EXPECT_EQ(dialogs_shown(), before + 1);
  std::string first;
  std::ifstream(token) >> first;
  ASSERT_FALSE(first.empty());

  run = shell(tool("qor-test-screencast") + " --persist --restore-token " + first + " --token-out " +
              quoted(token.string()) + " -- true");
  ASSERT_EQ(run.code, 0) << run.text;
  EXPECT_EQ(dialogs_shown(), before + 1) << "a valid token shows no dialog";
  std::string second;
  std::ifstream(token) >> second;
  EXPECT_FALSE(second.empty());

  // A window request cannot be restored from a monitor's token.
  run = shell(tool("qor-test-screencast") + " --window --persist --restore-token " + second + " -- true");
  EXPECT_EQ(dialogs_shown(), before + 2);
}

TEST_F(WaylandSession, BareBusHasNoPortal) {
  const auto run = shell("DBUS_SESSION_BUS_ADDRESS=" + std::string(std::getenv("QOR_TEST_BARE_BUS_ADDRESS")) + " " +
                         tool("qor-test-screencast") + " -- true");
  EXPECT_EQ(run.code, 3);
  EXPECT_NE(run.text.find("org.freedesktop.portal.Desktop"), std::string::npos) << run.text;
}

}  // namespace
}  // namespace qor::testenv
