#include "qor-record/first_picture.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace qor::record::first_picture {
namespace {

using namespace std::chrono_literals;
using capture::source::CapturedFrame;

// A source that answers from a script: a frame of the given size, nothing, or the end; then nothing
// (waiting out each call's limit, as a real source does).
class ScriptedSource final : public capture::source::CaptureSource {
 public:
  enum class Step { Picture, Empty, Nothing, Gone };
  explicit ScriptedSource(std::deque<Step> steps) : steps_(std::move(steps)) {}
  const std::string& name() const override { return name_; }
  core::Luid adapter_luid() const override { return {}; }
  core::Result<std::optional<CapturedFrame>> next_frame(std::chrono::nanoseconds timeout) override {
    ++calls;
    const Step step = steps_.empty() ? Step::Nothing : steps_.front();
    if (!steps_.empty()) steps_.pop_front();
    CapturedFrame frame;
    switch (step) {
      case Step::Picture: frame.width = 64, frame.height = 32; return frame;
      case Step::Empty: return frame;  // a minimized window's frame: no content
      case Step::Gone: return core::fail(core::EngineError::closed());
      case Step::Nothing: break;
    }
    std::this_thread::sleep_for(timeout);
    return std::nullopt;
  }
  void stop() override {}
  int calls = 0;

 private:
  std::deque<Step> steps_;
  std::string name_ = "scripted";
};

using Step = ScriptedSource::Step;

// Only a frame with content starts a recording; a source that never shows one is refused with the
// reason a user can act on, once the limit has passed and not before; one that is gone says so.
TEST(FirstPicture, TakesTheFirstFrameWithContentWithinTheLimit) {
  enum class Outcome { Picture, NoPicture, Closed };
  struct Case {
    const char* name;
    std::deque<Step> steps;
    Outcome outcome;
  };
  const Case cases[] = {
      {"at once", {Step::Picture}, Outcome::Picture},
      {"after empty frames and silence", {Step::Empty, Step::Nothing, Step::Empty, Step::Picture}, Outcome::Picture},
      {"minimized throughout", std::deque<Step>(400, Step::Empty), Outcome::NoPicture},
      {"silent throughout", {}, Outcome::NoPicture},
      {"gone before a picture", {Step::Empty, Step::Gone}, Outcome::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source(c.steps);
    const std::atomic<bool> stop{false};
    const auto began = std::chrono::steady_clock::now();
    auto got = take(source, 300ms, stop);
    const auto took = std::chrono::steady_clock::now() - began;
    switch (c.outcome) {
      case Outcome::Picture:
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(got->width, 64u);
        EXPECT_LT(took, 300ms);
        break;
      case Outcome::NoPicture:
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(is_no_picture(got.error())) << got.error().to_string();
        EXPECT_NE(got.error().to_string().find("最小化"), std::string::npos);
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 2s);
        break;
      case Outcome::Closed:
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), core::ErrorKind::Closed);
        break;
    }
  }
}

// A stop during the wait ends it at the next look, not at the limit.
TEST(FirstPicture, StopEndsTheWait) {
  ScriptedSource source({});
  const std::atomic<bool> stop{true};
  const auto began = std::chrono::steady_clock::now();
  auto got = take(source, 10s, stop);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(is_no_picture(got.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(source.calls, 1);
}

// The start hears the first word only, whether it waits before or after the word was given, and a
// start that waits for nothing gets nothing.
TEST(FirstPicture, SignalKeepsTheFirstWord) {
  Signal quiet;
  EXPECT_FALSE(quiet.wait(20ms).has_value());

  Signal signal;
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    signal.report({});
    signal.report(core::fail(no_picture()));
  });
  const auto first = signal.wait(30s);
  later.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value());
  const auto again = signal.wait(0ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

TEST(FirstPicture, AScreenCastStreamIsGivenLongerThanALocalSource) {
  EXPECT_GE(wait_limit(core::CaptureTarget{core::PortalTarget{}}), 10s);
  EXPECT_EQ(wait_limit(core::CaptureTarget{core::TestPatternTarget{320, 240}}), 1s);
}

}  // namespace
}  // namespace qor::record::first_picture
