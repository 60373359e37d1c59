/*
 * Checks the portal rules that need no bus by calling them directly with fixed inputs. The tables
 * pair what a portal offers, or what it answers, with the choice or failure kind expected from it.
 * Failure kinds are also sent on a round trip, from `error_for` through `Session::failure_of`,
 * because callers tell failures apart by that code and not by the text.
 */
#include "qor-capture/wayland/portal_protocol.hpp"

#include <gtest/gtest.h>

namespace qor::capture::portal_protocol {
namespace {

using portal_screencast::Failure;
using portal_screencast::Session;
using portal_screencast::SourceType;

// The sender loses its leading colon and every dot becomes an underscore, so ":1.1000.2" gives
// "1_1000_2". `PortalSession::ask` subscribes to this path before it calls.
TEST(PortalProtocol, ObjectPathsUseTheMungedSenderAndTheToken) {
  EXPECT_EQ(object_path("request", ":1.42", "quorin_request_7_1"),
            "/org/freedesktop/portal/desktop/request/1_42/quorin_request_7_1");
  EXPECT_EQ(object_path("session", ":1.1000.2", "t"), "/org/freedesktop/portal/desktop/session/1_1000_2/t");
}

TEST(PortalProtocol, CursorModeFollowsWhatIsOfferedAndWanted) {
  struct Case {
    bool include;
    std::uint32_t available;
    std::optional<std::uint32_t> want;
  };
  // A wanted cursor never falls back to hidden, and an unwanted one never to embedded: both give
  // nothing. An offer of 0 is also what the client passes for a portal older than version 2.
  const Case cases[] = {
      {true, kCursorHidden | kCursorEmbedded | kCursorMetadata, kCursorMetadata},
      {true, kCursorHidden | kCursorEmbedded, kCursorEmbedded},
      {true, kCursorHidden, std::nullopt},
      {false, kCursorHidden | kCursorEmbedded | kCursorMetadata, kCursorHidden},
      {false, kCursorEmbedded, std::nullopt},
      {true, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cursor_mode(c.include, c.available), c.want) << c.include << " " << c.available;
}

TEST(PortalProtocol, SourceTypesAreMaskedWithWhatIsOffered) {
  EXPECT_EQ(source_types(SourceType::Monitor, 1 | 2 | 4), 1u);
  EXPECT_EQ(source_types(SourceType::Window, 1 | 2), 2u);
  // The offer is 1 | 4 = 5, and 5 & 2 is 0: a window request is not turned into a monitor request.
  EXPECT_EQ(source_types(SourceType::Window, 1 | 4), 0u);
}

TEST(PortalProtocol, EveryFailureIsRecognisedFromItsError) {
  EXPECT_EQ(failure_of_response(0), Failure::None);
  EXPECT_EQ(failure_of_response(1), Failure::Cancelled);
  EXPECT_EQ(failure_of_response(2), Failure::Refused);
  // 3 stands for any code beyond the known ones.
  EXPECT_EQ(failure_of_response(3), Failure::Other);
  for (const auto f : {Failure::Cancelled, Failure::Refused, Failure::NoPortal, Failure::NoPipeWire, Failure::Other}) {
    EXPECT_EQ(Session::failure_of(error_for(f)), f);
    const auto with_detail = error_for(f, "org.freedesktop.DBus.Error.ServiceUnknown: nobody");
    EXPECT_EQ(Session::failure_of(with_detail), f);
    EXPECT_NE(with_detail.to_string().find("nobody"), std::string::npos);
  }
  EXPECT_NE(error_for(Failure::NoPortal).to_string().find("xdg-desktop-portal-gnome"), std::string::npos);
  EXPECT_EQ(Session::failure_of(core::EngineError::closed()), Failure::None);
  EXPECT_EQ(Session::failure_of(core::EngineError::other("cannot open X display")), Failure::None);
  EXPECT_EQ(Session::failure_of(core::EngineError::platform(1, "螢幕分享對話框已取消")), Failure::None);
  // The kind is in the code: a text that merely reads like a failed start is some other error.
  EXPECT_EQ(Session::failure_of(core::EngineError::other("螢幕分享對話框已取消")), Failure::None);
  EXPECT_EQ(Session::failure_of(core::EngineError::other("桌面拒絕了螢幕分享：x")), Failure::None);
  EXPECT_EQ(Session::failure_of(core::EngineError::other("", static_cast<std::int32_t>(kFailureCodeBase))), Failure::None);
  // The kinds run from 1 (`Cancelled`) to 5 (`Other`), so base + 0 and base + 6 lie just outside
  // the range on either side.
  EXPECT_EQ(Session::failure_of(core::EngineError::other("", static_cast<std::int32_t>(kFailureCodeBase + 6))), Failure::None);
  // The number alone is not enough: the same code in a `platform` error belongs to somebody else.
  EXPECT_EQ(Session::failure_of(core::EngineError::platform(static_cast<std::int32_t>(kFailureCodeBase + 1), "")),
            Failure::None);
}

TEST(PortalProtocol, ErrorsThatMeanNobodyAnswers) {
  for (const char* name : {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
                           "org.freedesktop.DBus.Error.UnknownInterface", "org.freedesktop.DBus.Error.UnknownMethod",
                           "org.freedesktop.DBus.Error.Spawn.ChildExited"}) {
    EXPECT_TRUE(means_no_portal(name)) << name;
  }
  // These errors, and an empty name, do not show that the portal is absent, so they must not tell
  // the user to install one.
  for (const char* name : {"org.freedesktop.DBus.Error.AccessDenied", "org.freedesktop.portal.Error.Failed",
                           "org.freedesktop.DBus.Error.NoReply", ""}) {
    EXPECT_FALSE(means_no_portal(name)) << name;
  }
}

}  // namespace
}  // namespace qor::capture::portal_protocol
