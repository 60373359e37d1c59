#include "qor-capture/platform.hpp"

#include <gtest/gtest.h>

#include "qor-capture/enumerate.hpp"
#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-core/scoped_env_test.hpp"

namespace qor::capture::platform {
namespace {

// Leaves the process's platform as it found it.
class ProcessPlatform : public ::testing::Test {
 protected:
  void TearDown() override { use(nullptr); }
};

TEST(PlatformObject, ChosenFromTheUsersChoiceAndTheSession) {
  struct Case {
    Choice choice;
    bool wayland;
    Platform kind;
  };
  const Case cases[] = {
      {Choice::Auto, true, Platform::Portal},  {Choice::Auto, false, Platform::X11},
      {Choice::X11, true, Platform::X11},      {Choice::Portal, false, Platform::Portal},
      {Choice::Portal, true, Platform::Portal}, {Choice::X11, false, Platform::X11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "choice " << static_cast<int>(c.choice) << " wayland " << c.wayland);
    const auto p = make(c.choice, c.wayland);
    EXPECT_EQ(p->kind(), c.kind);
    // What the desktop is stays the session's, whatever captures: key grabs depend on it.
    EXPECT_EQ(p->wayland_desktop(), c.wayland);
    // The portal's own dialog picks, and it shows no program the desktop's clicks.
    EXPECT_EQ(p->names_sources(), c.kind == Platform::X11);
    EXPECT_EQ(p->sees_clicks(), c.kind == Platform::X11);
  }
  // The session is this process's when not given.
  const core::testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(make(Choice::Auto)->kind(), Platform::Portal);
  EXPECT_TRUE(make(Choice::X11)->wayland_desktop());
  EXPECT_EQ(make(Choice::X11)->kind(), Platform::X11);
}

// With an X server at hand (Xwayland beside a Wayland desktop), a portal platform still lists no screen or
// window of it, reads no pointer from it, and opens no source on it: Xwayland shows Wayland windows black.
TEST_F(ProcessPlatform, ThePortalAsksNothingOfTheXServer) {
  QOR_REQUIRE_X_TEST_ENV();
  const auto device = *surface::create_device(enumerate::kSoftwareLuid);
  use(make_x11(false));
  auto monitors = enumerate::list_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_FALSE(monitors->empty());
  EXPECT_NE(capture_platform::open_pointer(), nullptr);
  const core::CaptureTarget screen{monitors->front()};
  EXPECT_TRUE(capture_platform::open_source(device, screen, {}, 30.0, core::clock::system_clock()));

  use(make_portal(false));
  auto portal_monitors = enumerate::list_monitors();
  ASSERT_TRUE(portal_monitors);
  EXPECT_TRUE(portal_monitors->empty());
  auto portal_windows = enumerate::list_windows();
  ASSERT_TRUE(portal_windows);
  EXPECT_TRUE(portal_windows->empty());
  EXPECT_EQ(capture_platform::open_pointer(), nullptr);
  auto refused = capture_platform::open_source(device, screen, {}, 30.0, core::clock::system_clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::ErrorKind::BadConfig);
}

TEST_F(ProcessPlatform, EachPlatformOpensTheTestPatternAndRefusesTheOthersTargets) {
  const auto device = *surface::create_device(enumerate::kSoftwareLuid);
  int desktop_asked = 0;
  capture_platform::Openers openers;
  openers.start = [&](const portal_screencast::Request&)
      -> std::expected<std::unique_ptr<portal_screencast::Session>, capture_platform::PickError> {
    ++desktop_asked;
    return std::unexpected(capture_platform::PickError{portal_screencast::Failure::Refused,
                                                       core::EngineError::other("refused")});
  };
  openers.tokens.reset();
  const PlatformPtr platforms[] = {make_x11(false), make_portal(true, openers)};
  for (const auto& p : platforms) {
    SCOPED_TRACE(static_cast<int>(p->kind()));
    auto pattern = p->open_source(device, core::TestPatternTarget{64, 32}, {}, 30.0, core::clock::system_clock());
    ASSERT_TRUE(pattern);
    EXPECT_EQ((*pattern)->name(), "測試圖樣 (64x32)");
  }
  // A grant of the desktop given to X11 opens nothing and asks the desktop nothing.
  auto portal_on_x11 = platforms[0]->open_source(device, core::PortalTarget{}, {}, 30.0, core::clock::system_clock());
  ASSERT_FALSE(portal_on_x11);
  EXPECT_EQ(portal_on_x11.error().kind(), core::ErrorKind::BadConfig);
  EXPECT_EQ(desktop_asked, 0);
  // The portal's own target goes to the desktop.
  auto asked = platforms[1]->open_source(device, core::PortalTarget{}, {}, 30.0, core::clock::system_clock());
  ASSERT_FALSE(asked);
  EXPECT_EQ(desktop_asked, 1);
  auto window_on_portal = platforms[1]->open_source(device, core::WindowInfo{"Notes", "", "", 7, 10, 10, false}, {},
                                                    30.0, core::clock::system_clock());
  ASSERT_FALSE(window_on_portal);
  EXPECT_EQ(window_on_portal.error().kind(), core::ErrorKind::BadConfig);
}

}  // namespace
}  // namespace qor::capture::platform
