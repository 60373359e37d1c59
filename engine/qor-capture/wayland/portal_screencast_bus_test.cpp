// The screen-cast client against a portal of the test's own: answers of the wrong shape, signals another
// client forges on the portal's paths, and a dialog left open when the caller goes.
#include <future>
#include <stop_token>

#include <gtest/gtest.h>

#include "qor-capture/wayland/portal_fake_bus_test.hpp"
#include "qor-capture/wayland/portal_screencast.hpp"

namespace qor::capture::portal_screencast {
namespace {

using test_support::Body;
using test_support::Call;
using test_support::FakePortal;
using namespace std::chrono_literals;

// Gives each test a private bus with a fake portal on it, so nothing reaches the desktop's real
// one. Tests that loop over cases replace the portal for each case, which drops the handlers of
// the case before.
class ScreenCastBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ready()) << "dbus-daemon did not start";
    portal_.emplace();
    ASSERT_TRUE(portal_->ok());
  }
  void TearDown() override { portal_.reset(); }

  FakePortal& portal() { return *portal_; }

  // Waits until the portal has seen a call of `method`.
  bool wait_for_call(const std::string& method) {
    // At most 200 × 10 ms, about 2 s. Only the latest call is looked at, so this suits a method at
    // which the client stops and waits.
    for (int i = 0; i < 200; ++i) {
      if (auto c = portal_->last_call(); c && c->method == method) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool closed_path(const std::string& path) const {
    const auto closed = portal_->closed();
    return std::find(closed.begin(), closed.end(), path) != closed.end();
  }

  // Declared before the portal and so destroyed after it: the portal must not outlive its bus.
  test_support::PrivateBus bus_;
  std::optional<FakePortal> portal_;
};

// A Response whose body `body` writes as it likes, not as the protocol says.
void answer_with(FakePortal& p, const std::string& method, Body body) {
  // The handle goes out before the `Response`, so the client's call succeeds and the odd body is
  // what it has to cope with.
  p.on(method, [body](FakePortal& f, const Call& c) {
    f.reply_handle(c);
    f.emit(false, c.request_path, "org.freedesktop.portal.Request", "Response", body);
  });
}

// Builds the entry container by container, key first and then the variant, so that `value_sig` and
// the value can be of any type, including wrong ones.
int stream_entry(sd_bus_message* m, const char* value_sig, const Body& value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "streams");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', value_sig);
  if (r >= 0) r = value(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// A dictionary with the given entries after the code 0.
Body results(Body entries) {
  return [entries](sd_bus_message* m) {
    // The code has to say success: any other would end the step before the client looked at the
    // entries.
    int r = sd_bus_message_append(m, "u", 0u);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = entries(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  };
}

TEST_F(ScreenCastBus, MalformedAnswersFailClearly) {
  struct Case {
    const char* what;
    const char* method;
    Body body;
  };
  // Each body breaks one step. A handle of the wrong type leaves the client without a session
  // path, a missing or non-numeric code counts as a refusal, and a `streams` entry that is empty
  // or of another type leaves it without a stream.
  const Case cases[] = {
      {"session_handle is a number", "CreateSession",
       results([](sd_bus_message* m) { return sd_bus_message_append(m, "{sv}", "session_handle", "u", 7u); })},
      {"CreateSession's Response has no results", "CreateSession",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 0u); }},
      {"a Response with no body at all", "SelectSources", [](sd_bus_message*) { return 0; }},
      {"the code is a string", "SelectSources", [](sd_bus_message* m) { return sd_bus_message_append(m, "sa{sv}", "0", 0); }},
      {"streams is a string", "Start",
       results([](sd_bus_message* m) { return sd_bus_message_append(m, "{sv}", "streams", "s", "42"); })},
      {"streams is a list of numbers", "Start", results([](sd_bus_message* m) {
         // The 2 is the array's length; 42 and 43 are its elements.
         return stream_entry(m, "au", [](sd_bus_message* v) { return sd_bus_message_append(v, "au", 2, 42u, 43u); });
       })},
      {"streams is empty", "Start", results([](sd_bus_message* m) {
         return stream_entry(m, "a(ua{sv})", [](sd_bus_message* v) { return sd_bus_message_append(v, "a(ua{sv})", 0); });
       })},
      {"Start's Response has no results", "Start", [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 0u); }},
  };
  for (const auto& c : cases) {
    portal_.reset();
    portal_.emplace();
    ASSERT_TRUE(portal().ok());
    answer_with(portal(), c.method, c.body);
    auto session = Session::start({});
    ASSERT_FALSE(session) << c.what;
    // `None` would mean an error without a failure code, and `Cancelled` would blame the user for
    // what the portal answered. Any other kind will do.
    EXPECT_NE(Session::failure_of(session.error()), Failure::None) << c.what;
    EXPECT_NE(Session::failure_of(session.error()), Failure::Cancelled) << c.what;
    EXPECT_FALSE(session.error().to_string().empty()) << c.what;
  }
}

TEST_F(ScreenCastBus, SizeOfTheWrongTypeLeavesTheSizeUnknown) {
  answer_with(portal(), "Start", results([](sd_bus_message* m) {
                return stream_entry(m, "a(ua{sv})", [](sd_bus_message* v) {
                  // One stream, node 42, with two properties of the wrong type. The client skips
                  // both but still has its node, so the start succeeds. The rectangle is missing
                  // because it needs both size and position.
                  return sd_bus_message_append(v, "a(ua{sv})", 1, 42u, 2, "size", "s", "640x480", "position", "u", 3u);
                });
              }));
  auto session = Session::start({});
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ((*session)->node_id(), 42u);
  EXPECT_EQ((*session)->size(), std::nullopt);
  EXPECT_EQ((*session)->monitor_rect(), std::nullopt);
}

// Another client on the bus knows the request's path (it is made of our name and a counter) and answers
// first: only the portal's own answer counts.
TEST_F(ScreenCastBus, ResponsesForgedByAnotherClientAreIgnored) {
  struct Case {
    const char* what;
    std::uint32_t code;
  };
  // Code 0 tries to slip in another stream; 1 and 2 try to make the start fail.
  for (const Case c : {Case{"grants another node", 0}, Case{"cancels", 1}, Case{"refuses", 2}}) {
    portal_.reset();
    portal_.emplace();
    ASSERT_TRUE(portal().ok());
    portal().on("Start", [code = c.code](FakePortal& f, const Call& call) {
      f.reply_handle(call);
      // The forged answer (the last argument is true) goes out before the real one, so a client
      // that took the first `Response` would end up with node 666 or an error.
      f.respond(call.request_path, code, [](sd_bus_message* m) { return FakePortal::one_stream(m, 666); }, true);
      f.respond(call.request_path, 0, [](sd_bus_message* m) { return FakePortal::one_stream(m, 42); });
    });
    auto session = Session::start({});
    ASSERT_TRUE(session) << c.what << ": " << session.error().to_string();
    EXPECT_EQ((*session)->node_id(), 42u) << c.what;
  }
}

TEST_F(ScreenCastBus, ClosedForgedByAnotherClientLeavesTheSessionOpen) {
  auto session = Session::start({});
  ASSERT_TRUE(session) << session.error().to_string();
  const auto path = portal().session_path();
  ASSERT_FALSE(path.empty());
  // A promise can be set only once, so this also relies on the callback not running twice.
  std::promise<void> ended;
  (*session)->on_closed([&] { ended.set_value(); });
  auto ended_future = ended.get_future();
  portal().emit_later(true, path, "org.freedesktop.portal.Session", "Closed", nullptr);
  // The timeout is the expected result here, so the test always spends these 500 ms.
  EXPECT_EQ(ended_future.wait_for(500ms), std::future_status::timeout);
  EXPECT_FALSE((*session)->closed());
  // The portal's own signal still ends it: the test would see it.
  portal().emit_later(false, path, "org.freedesktop.portal.Session", "Closed", nullptr);
  EXPECT_EQ(ended_future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE((*session)->closed());
}

// The caller goes while the portal has not answered: the request is closed at the portal, so the
// desktop takes its dialog down itself rather than finding its client gone.
TEST_F(ScreenCastBus, CancelClosesTheOpenRequest) {
  struct Case {
    const char* what;
    const char* method;
    bool replies;  // whether the portal answers the call itself (the dialog is up) or not even that
  };
  // The two cases cancel at different points. With the handle returned, the client is waiting for
  // the `Response`; without it, it still waits for the call's own reply and knows the request only
  // by the path it worked out itself.
  for (const Case c : {Case{"the dialog is open", "Start", true}, Case{"the call hangs", "SelectSources", false}}) {
    portal_.reset();
    portal_.emplace();
    ASSERT_TRUE(portal().ok());
    portal().on(c.method, [replies = c.replies](FakePortal& f, const Call& call) {
      if (replies) f.reply_handle(call);
    });
    std::stop_source stop;
    // `start` blocks until it is answered or cancelled, so it runs on another thread while this
    // one requests the stop.
    auto started = std::async(std::launch::async, [&] { return Session::start({}, stop.get_token()); });
    ASSERT_TRUE(wait_for_call(c.method)) << c.what;
    const auto request = portal().last_call()->request_path;
    // Leaves the client time to take the reply and settle into its wait before the cancel comes.
    std::this_thread::sleep_for(50ms);
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready) << c.what;
    // The stop has to wake the wait: a client that noticed it only when some longer timeout ran
    // out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << c.what;
    auto session = started.get();
    ASSERT_FALSE(session) << c.what;
    EXPECT_EQ(Session::failure_of(session.error()), Failure::Cancelled) << c.what;
    EXPECT_TRUE(closed_path(request)) << c.what << ": " << request;
  }
}

TEST_F(ScreenCastBus, AnUnansweredDialogEndsAfterItsBound) {
  // The call is accepted but no `Response` ever follows, like a dialog nobody touches.
  portal().on("Start", [](FakePortal& f, const Call& call) { f.reply_handle(call); });
  Request request;
  request.answer_within = 300ms;
  const auto asked = std::chrono::steady_clock::now();
  auto session = Session::start(request);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(session);
  EXPECT_EQ(Session::failure_of(session.error()), Failure::Other);
  EXPECT_NE(session.error().to_string().find("nobody answered"), std::string::npos) << session.error().to_string();
  // The limit is counted from the accepted call, which comes after `asked`, so the whole start
  // cannot take less than 300 ms.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // Giving up also closes the request, so the dialog does not stay on the screen.
  EXPECT_TRUE(closed_path(portal().last_call()->request_path));
}

}  // namespace
}  // namespace qor::capture::portal_screencast
