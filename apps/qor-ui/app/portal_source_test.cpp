/*
 * Checks the dialog's round trip without a desktop: pick() is given a lambda as its start, which
 * records the request and answers with a fake session or an error. The tests follow the restore
 * token from the ask into the request and from the session into the result and the store, and look
 * at the texts shown for grants and failures. The remaining ones cover the slot between threads,
 * the move of tokens out of older settings, and the mapping of source choices.
 */
#include "qor-ui/app/portal_source.hpp"

#include <gtest/gtest.h>

#include "qor-capture/wayland/portal_screencast.hpp"
#include "qor-capture/wayland/screencast_fake_test.hpp"
#include "qor-mux/test_support.hpp"

namespace qor::ui::portal_source {
namespace {

using capture::portal_screencast::Failure;
using capture::portal_screencast::Request;
using capture::portal_screencast::Session;
using capture::portal_screencast::SourceType;

using capture::test_support::FakeSession;

// The request must carry the values of the ask, token included, and the result those of the
// session. The fake monitor starts at x = 1920, as one to the right of another 1920 wide screen
// would, so that a place lost on the way cannot pass for (0, 0).
TEST(PortalPick, TheSettingsTokenGoesInAndTheNewOneComesBack) {
  std::vector<Request> asked;
  const auto desktop = [&](const Request& r) -> std::expected<std::unique_ptr<Session>, PickError> {
    asked.push_back(r);
    return std::make_unique<FakeSession>("new-token", core::Size{1920, 1080}, core::Rect{1920, 0, 1920, 1080});
  };
  // The fields are given by position, so their order in Ask matters here. The empty braces are a
  // stop token that never fires, and with no store named nothing is written to disk.
  const auto picked = pick({Kind::Monitor, false, "x11:3a00004", "old-token", {}}, desktop);
  ASSERT_TRUE(picked.target.has_value());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].restore_token, "old-token");
  EXPECT_EQ(asked[0].parent_window, "x11:3a00004");
  EXPECT_EQ(asked[0].type, SourceType::Monitor);
  EXPECT_FALSE(asked[0].include_cursor);
  EXPECT_EQ(picked.token, "new-token");
  ASSERT_TRUE(picked.granted);
  EXPECT_EQ(*picked.granted, (Granted{Kind::Monitor, {1920, 1080}, core::Rect{1920, 0, 1920, 1080}}));
  EXPECT_EQ(granted_text(i18n::Lang::En, *picked.granted), "Screen shared by the desktop · 1920x1080 · monitor at (1920, 0)");
}

// Runs the three failures that have a text of their own. The start fails before there is a session
// to read a token from, so both token and grant must be empty; the error's own message "no" must
// not show up in the text.
TEST(PortalPick, ARefusalKeepsTheOldTokenAndSaysWhy) {
  struct Case {
    Failure failure;
    const char* text;
  };
  for (const auto& c : {Case{Failure::Cancelled, "Screen sharing was cancelled; nothing was recorded or saved"},
                        Case{Failure::Refused, "The desktop refused to share the screen"},
                        Case{Failure::NoPortal, "The desktop offers no screen sharing (xdg-desktop-portal)"}}) {
    const auto desktop = [&](const Request&) -> std::expected<std::unique_ptr<Session>, PickError> {
      return std::unexpected(PickError{c.failure, core::EngineError::other("no")});
    };
    const auto picked = pick({Kind::Window, true, "", "kept", {}}, desktop);
    ASSERT_FALSE(picked.target.has_value());
    EXPECT_FALSE(picked.token) << "a failed start leaves the kept token as it is";
    EXPECT_FALSE(picked.granted);
    EXPECT_EQ(failure_text(i18n::Lang::En, picked.target.error()), c.text);
  }
}

// Three answers go in before one take: a monitor, a window, then a cancelled dialog. The window
// must come out, since the second grant replaced the first and the cancelled answer carries none;
// the next take finds the slot empty.
TEST(PortalAnswers, TheLatestGrantWins) {
  Answers answers;
  const auto granted = [](Kind kind, std::uint32_t w) {
    return Picked{core::PortalTarget{}, std::string("t"), Granted{kind, {w, 100}, std::nullopt}};
  };
  answers.put(granted(Kind::Monitor, 1));
  answers.put(granted(Kind::Window, 2));
  answers.put(Picked{std::unexpected(PickError{Failure::Cancelled, core::EngineError::other("no")}), std::nullopt,
                     std::nullopt});
  auto taken = answers.take();
  ASSERT_TRUE(taken.granted);
  EXPECT_EQ(taken.granted->kind, Kind::Window);
  taken = answers.take();
  EXPECT_FALSE(taken.granted) << "each answer is taken once";
}

// The desktop program keeps its grants where the console does: owner-only files, never the settings.
TEST(PortalTokens, APickKeepsTheNewTokenInTheStoreOnly) {
  mux::testing::TempDir dir;
  const capture::restore_tokens::TokenStore store(dir / "state");
  const auto desktop = [&](const Request&) -> std::expected<std::unique_ptr<Session>, PickError> {
    return std::make_unique<FakeSession>("granted-token", core::Size{800, 600});
  };
  // Ask holds its own copy of the store, while the checks below read back through the original
  // one.
  Ask ask{Kind::Window, true, "", "old", {}, store};
  ASSERT_TRUE(pick(ask, desktop).target.has_value());
  EXPECT_EQ(store.load(Kind::Window), "granted-token");
  // Tokens are stored per kind: a window's grant must not turn up as the monitor's.
  EXPECT_EQ(store.load(Kind::Monitor), "");
  // Masking with perms::all leaves the permission bits alone to compare, and they must be exactly
  // read and write for the owner, 0600.
  EXPECT_EQ(std::filesystem::status(store.file_of(Kind::Window)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Each case starts from a fresh folder. In the second, the settings hold "s-old" and the store
// "s-new": the store is not empty, so nothing is saved over it, yet the result is true because the
// settings did hold a token.
TEST(PortalTokens, TokensOfAnOlderSettingsFileMoveIntoTheStore) {
  struct Case {
    const char* what;
    std::optional<std::string> screen, window;
    std::string stored_screen;  // in the store before
    std::string want_screen, want_window;
    bool moved;
  };
  const Case cases[] = {
      {"both kept in the file", "s-old", "w-old", "", "s-old", "w-old", true},
      {"the store's own is newer", "s-old", std::nullopt, "s-new", "s-new", "", true},
      {"an empty one moves nothing", "", std::nullopt, "", "", "", true},
      {"none in the file", std::nullopt, std::nullopt, "s-new", "s-new", "", false},
  };
  for (const auto& c : cases) {
    mux::testing::TempDir dir;
    const capture::restore_tokens::TokenStore store(dir / "state");
    // Written only where the case names one, so the others start with no token in the store.
    if (!c.stored_screen.empty()) ASSERT_TRUE(store.save(Kind::Monitor, c.stored_screen));
    auto s = settings::Settings::defaults();
    s.portal_token_screen = c.screen;
    s.portal_token_window = c.window;
    EXPECT_EQ(move_settings_tokens(s, store), c.moved) << c.what;
    EXPECT_EQ(store.load(Kind::Monitor), c.want_screen) << c.what;
    EXPECT_EQ(store.load(Kind::Window), c.want_window) << c.what;
    // Whatever happened to the tokens, neither may remain in the settings.
    EXPECT_FALSE(s.portal_token_screen || s.portal_token_window) << c.what;
  }
}

TEST(PortalChoice, ScreensAndWindowsComeFromTheDialogTheTestPatternDoesNot) {
  using SC = settings::SourceChoice;
  EXPECT_TRUE(picked_by_desktop(SC{SC::PrimaryScreen{}}));
  EXPECT_TRUE(picked_by_desktop(SC{SC::Window{"a", "b"}}));
  EXPECT_FALSE(picked_by_desktop(SC{SC::TestPattern{}}));
  EXPECT_EQ(kind_of(SC{SC::Screen{"DP-1"}}), Kind::Monitor);
  EXPECT_EQ(kind_of(SC{SC::Window{}}), Kind::Window);
  // The window id is written in lowercase hex without a 0x prefix; id 0 stands for no window and
  // gives an empty string, not "x11:0".
  EXPECT_EQ(parent_of(0x3a00004), "x11:3a00004");
  EXPECT_EQ(parent_of(0), "");
}

}  // namespace
}  // namespace qor::ui::portal_source
