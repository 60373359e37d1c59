/*
 * Checks the platform choice, the portal's tokens, the hand-over of a granted session and the
 * labels, with no real dialog. FakeDesktop takes the portal's place: its starter records each
 * Request, then answers with a FakeSession or the refusal set on it, so a test can read back what
 * was asked. PortalPick gives its tests a token folder that is absent at the start and removed at
 * the end. The hand-over test goes through the portal platform object, with Openers that replace
 * both the dialog and the stream.
 */
#include "qor-capture/capture_platform.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qor-capture/enumerate.hpp"
#include "qor-capture/platform.hpp"
#include "qor-capture/wayland/screencast_fake_test.hpp"
#include "qor-core/scoped_env_test.hpp"

namespace qor::capture::capture_platform {
namespace {

namespace fs = std::filesystem;
using core::PortalTarget;
using portal_screencast::Failure;
using portal_screencast::Request;
using portal_screencast::Session;
using portal_screencast::SourceType;

using test_support::FakeSession;

// A desktop whose dialog answers at once: each start hands out the next token; the requests are kept.
struct FakeDesktop {
  // Its length also counts the starts and picks the next token.
  std::vector<Request> asked;
  // The empty third entry is a grant that brings no new token.
  std::vector<std::string> tokens{"t1", "t2", ""};
  // While set, every start fails, though its request is still recorded.
  std::optional<PickError> refusal;
  std::optional<core::Size> size = core::Size{1920, 1080};

  // The lambda holds this, so the desktop must stay in place as long as the starter is used.
  Starter starter() {
    return [this](const Request& r) -> std::expected<std::unique_ptr<Session>, PickError> {
      asked.push_back(r);
      if (refusal) return std::unexpected(*refusal);
      // The request was pushed already, so the first start sees size 1 and takes tokens[0], "t1".
      // A fourth sees 4, past the three entries, and gets an empty token.
      const std::string token = asked.size() <= tokens.size() ? tokens[asked.size() - 1] : std::string{};
      return std::make_unique<FakeSession>(token, size);
    };
  }
};

class PortalPick : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at once apart. Tests within one process share the
    // name, so the folder is removed before and after each.
    folder_ = fs::temp_directory_path() / ("qor-pick-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

// Goes through the one-argument choose, which covers reading the environment as well as the
// decision. DISPLAY varies although wayland_session does not read it, to show that it changes
// nothing.
TEST(PlatformChoice, WaylandSessionsUseThePortalEvenWithAnXServer) {
  struct Case {
    const char* wayland_display;  // null: unset
    const char* session_type;
    const char* display;
    Choice choice;
    Platform expected;
  };
  const Case cases[] = {
      {"wayland-0", "wayland", ":0", Choice::Auto, Platform::Portal},  // Xwayland's DISPLAY is no X11 session
      {"wayland-0", nullptr, nullptr, Choice::Auto, Platform::Portal},
      {nullptr, "wayland", ":0", Choice::Auto, Platform::Portal},
      {nullptr, "x11", ":0", Choice::Auto, Platform::X11},
      {nullptr, nullptr, ":0", Choice::Auto, Platform::X11},
      {nullptr, "tty", nullptr, Choice::Auto, Platform::X11},  // X11 then says there is no display
      {"wayland-0", "wayland", ":0", Choice::X11, Platform::X11},
      {nullptr, "x11", ":0", Choice::Portal, Platform::Portal},
      {nullptr, nullptr, nullptr, Choice::Portal, Platform::Portal},
  };
  for (const auto& c : cases) {
    // These need names: a temporary would be gone at the end of its own line, before choose reads
    // the environment.
    const core::testing::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland_display);
    const core::testing::ScopedEnv type("XDG_SESSION_TYPE", c.session_type);
    const core::testing::ScopedEnv display("DISPLAY", c.display);
    EXPECT_EQ(choose(c.choice), c.expected)
        << (c.wayland_display ? c.wayland_display : "-") << " " << (c.session_type ? c.session_type : "-") << " "
        << (c.display ? c.display : "-") << " choice " << static_cast<int>(c.choice);
  }
}

TEST_F(PortalPick, EachStartUsesTheKeptTokenAndKeepsTheNewOne) {
  const restore_tokens::TokenStore store(folder_);
  FakeDesktop desktop;
  struct Step {
    PortalTarget::Kind kind;
    bool cursor;
    const char* token_sent;
    const char* token_kept;
  };
  // The steps depend on their order, since the token one step keeps is the token the next must
  // send.
  const Step steps[] = {
      {PortalTarget::Kind::Monitor, true, "", "t1"},
      {PortalTarget::Kind::Monitor, false, "t1", "t2"},
      // A grant without a new token spends the old one: nothing is left to offer next time.
      {PortalTarget::Kind::Monitor, true, "t2", ""},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    auto target = pick({s.kind, s.cursor, std::nullopt, "x11:1a00004"}, &store, desktop.starter());
    ASSERT_TRUE(target) << i;
    // One more request per step shows that each pick starts the portal exactly once.
    ASSERT_EQ(desktop.asked.size(), i + 1);
    const Request& r = desktop.asked.back();
    EXPECT_EQ(r.type, SourceType::Monitor);
    EXPECT_EQ(r.include_cursor, s.cursor);
    EXPECT_EQ(r.parent_window, "x11:1a00004");
    EXPECT_EQ(r.restore_token, s.token_sent) << i;
    EXPECT_EQ(store.load(s.kind), s.token_kept) << i;
    EXPECT_EQ(target->size, (core::Size{1920, 1080}));
    EXPECT_EQ(target->label, "桌面分享的螢幕 (1920x1080)");
    EXPECT_NE(target->grant, nullptr);
  }
  // A window is asked for as a window, with the window's own token.
  auto window = pick({PortalTarget::Kind::Window, true, std::nullopt, {}}, &store, desktop.starter());
  ASSERT_TRUE(window);
  EXPECT_EQ(desktop.asked.back().type, SourceType::Window);
  // Nothing was saved for windows yet, so there is no token to offer.
  EXPECT_EQ(desktop.asked.back().restore_token, "");
  EXPECT_EQ(window->kind, PortalTarget::Kind::Window);
}

TEST_F(PortalPick, AFailedStartSaysWhyAndKeepsTheToken) {
  const restore_tokens::TokenStore store(folder_);
  ASSERT_TRUE(store.save(PortalTarget::Kind::Monitor, "kept"));
  // The desktop is new in each round, so asked.at(0) is that round's request. The store is shared,
  // so a token lost to one failure would also show in the next round.
  for (const Failure f : {Failure::Cancelled, Failure::Refused, Failure::NoPortal, Failure::NoPipeWire}) {
    FakeDesktop desktop;
    desktop.refusal = PickError{f, core::EngineError::other("no")};
    // The default request is for a monitor, the kind the token was saved under.
    auto target = pick({}, &store, desktop.starter());
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().failure, f);
    EXPECT_EQ(desktop.asked.at(0).restore_token, "kept");
    EXPECT_EQ(store.load(PortalTarget::Kind::Monitor), "kept");
  }
}

TEST_F(PortalPick, SizeFallsBackToTheMonitorsPlace) {
  FakeDesktop desktop;
  desktop.size.reset();
  // This session reports no size, only a monitor at x 1920. The target must take 1280x1024 from it
  // and ignore the position. The null store shows that pick also works without one.
  const Starter start = [&](const Request&) -> std::expected<std::unique_ptr<Session>, PickError> {
    return std::make_unique<FakeSession>("", std::nullopt, core::Rect{1920, 0, 1280, 1024});
  };
  auto target = pick({}, nullptr, start);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->size, (core::Size{1280, 1024}));
}

TEST_F(PortalPick, TheSourceTakesTheGrantedSessionAndAsksAgainOnlyWhenItIsGone) {
  const restore_tokens::TokenStore store(folder_);
  FakeDesktop desktop;
  // This is the first start, so "t1" is now in the store.
  auto target = pick({PortalTarget::Kind::Monitor, true, core::Rect{10, 20, 300, 200}, {}}, &store, desktop.starter());
  ASSERT_TRUE(target);

  // Kept only to compare with null: the opener owns each session and destroys it, so these
  // pointers must not be followed.
  std::vector<const Session*> opened;
  std::vector<std::optional<core::Rect>> crops;
  Openers openers;
  openers.start = desktop.starter();
  openers.tokens = store;
  // Failing is enough here, because open_portal takes the session out of the grant before it calls
  // this. A failed opening therefore uses up the grant too.
  openers.open_stream = [&](const surface::DevicePtr&, std::unique_ptr<Session> session,
                            const source::CaptureOptions&, std::optional<core::Rect> crop) -> core::Result<SourcePtr> {
    opened.push_back(session.get());
    crops.push_back(crop);
    return core::fail(core::EngineError::other("no stream in this test"));
  };
  const auto device = *surface::create_device(enumerate::kSoftwareLuid);
  // Copies the target but shares its grant, so both openings below draw on the same Grant.
  const core::CaptureTarget as_target{*target};
  const auto portal = platform::make_portal(false, openers);
  (void)portal->open_source(device, as_target, {}, 60.0, core::clock::system_clock());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(desktop.asked.size(), 1u);  // no second dialog
  EXPECT_NE(opened[0], nullptr);
  EXPECT_EQ(crops[0], (core::Rect{10, 20, 300, 200}));

  // The same target again: its session went to the first source, so the desktop is asked, with the token.
  (void)portal->open_source(device, as_target, {}, 60.0, core::clock::system_clock());
  // The count covers the pick at the top and this opening's own dialog; the first opening added
  // none.
  ASSERT_EQ(desktop.asked.size(), 2u);
  EXPECT_EQ(desktop.asked.back().restore_token, "t1");
  // The second start handed back "t2", and open_portal saved it through openers.tokens.
  EXPECT_EQ(store.load(PortalTarget::Kind::Monitor), "t2");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[1], nullptr);
}

TEST(PlatformLabels, NameEveryKindOfTarget) {
  core::MonitorInfo m{"LEFT", 0, core::Rect{0, 0, 1920, 1080}, {}, true};
  // "Gedit" and "gedit" differ only in case, so a label built from the wrong field would fail.
  core::WindowInfo w{"Notes", "Gedit", "gedit", 7, 10, 10, false};
  EXPECT_EQ(label(core::CaptureTarget{m}), "主螢幕 LEFT (1920x1080)");
  EXPECT_EQ(label(core::CaptureTarget{core::MonitorInfo{"X", 1, {0, 0, 1920, 1080}, {}, false}}), "X (1920x1080)");
  EXPECT_EQ(label(core::CaptureTarget{w}), "Notes \u2014 gedit");
  EXPECT_EQ(label(core::CaptureTarget{core::TestPatternTarget{1280, 720}}), "測試圖樣 (1280x720)");
  // The label stays empty, so label has to build one from kind and size.
  PortalTarget p;
  p.kind = PortalTarget::Kind::Window;
  p.size = {800, 600};
  EXPECT_EQ(label(core::CaptureTarget{p}), "桌面分享的視窗 (800x600)");
}

}  // namespace
}  // namespace qor::capture::capture_platform
