/*
 * Tests the drawn pixels against fixed values, and the pacing against a clock that moves only when
 * a test sets it or the pattern sleeps on it. Drawing takes no time on that clock, so frame times
 * and wake instants can be compared exactly. Each clock is declared before the patterns using it,
 * because a pattern keeps only a pointer to its clock.
 */
#include "qor-capture/testpattern.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "qor-capture/enumerate.hpp"

namespace qor::capture::testpattern {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMs = 10'000;  // 100-ns units per millisecond

class FakeClock final : public core::clock::Clock {
 public:
  std::int64_t now = 0;
  // Holds each instant asked for, in order, so a test can tell a wait from an immediate return.
  std::vector<std::int64_t> sleeps;
  std::int64_t now_100ns() override { return now; }
  void sleep_until_100ns(std::int64_t instant) override {
    sleeps.push_back(instant);
    // An instant already past must not turn the time back.
    now = std::max(now, instant);
  }
};

surface::DevicePtr device() { return *surface::create_device(enumerate::kSoftwareLuid); }

// Channels come back in memory order: B, G, R, A.
std::array<int, 4> pixel(const surface::BgraTexture& t, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = t.row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(TestPatternPicture, PixelTable) {
  auto t = surface::allocate_bgra(1280, 720);
  struct Case {
    std::uint64_t n;
    std::uint32_t x, y;
    std::array<int, 4> bgra;
  };
  // At (640, 100) in frame 0, blue is 255 × 640 / 1280 = 127, green is 255 × 100 / 720 = 35 and
  // red is 0. In frame 200 the bar starts at 1600 mod 1280 = 320 and is 1280 / 20 = 64 wide, so it
  // covers 320 to 383. In frame 159 red is 477, which wraps to 221.
  const Case cases[] = {
      {0, 640, 100, {127, 35, 0, 255}},
      {0, 960, 719, {191, 254, 0, 255}},  // x = 960 is not inside the corner block
      {0, 961, 540, {191, 191, 0, 255}},  // nor is y = 540
      {0, 961, 541, {62, 54, 159, 255}},
      {0, 1000, 600, {32, 160, 129, 255}},
      {0, 0, 0, {255, 255, 255, 255}},  // the bar covers x 0..63
      {0, 63, 300, {255, 255, 255, 255}},
      {0, 64, 0, {12, 0, 0, 255}},
      {1, 1000, 600, {33, 165, 130, 255}},
      {86, 640, 100, {127, 35, 2, 255}},  // red 258 wraps to 2
      {159, 1272, 10, {255, 255, 255, 255}},  // bar cut at the right edge, no wrap to the left
      {159, 1279, 10, {255, 255, 255, 255}},
      {159, 1271, 10, {253, 3, 221, 255}},
      {159, 0, 10, {0, 3, 221, 255}},
      {200, 320, 0, {255, 255, 255, 255}},
      {200, 383, 0, {255, 255, 255, 255}},
      {200, 319, 0, {63, 0, 88, 255}},
      {200, 384, 0, {76, 0, 88, 255}},
      {200, 1279, 719, {((7 * 1279) ^ (13 * 719) ^ 200) & 0xFF, (5 * (((7 * 1279) ^ (13 * 719) ^ 200) & 0xFF)) & 0xFF,
                        ((((7 * 1279) ^ (13 * 719) ^ 200) & 0xFF) + 97) & 0xFF, 255}},
  };
  // No case has this frame number, so the first one draws. Neighbouring cases with the same n then
  // share one picture, and each new draw overwrites every pixel of the last.
  std::uint64_t drawn = ~0ull;
  for (const auto& c : cases) {
    if (c.n != drawn) draw(t, drawn = c.n);
    SCOPED_TRACE(testing::Message() << "frame " << c.n << " at " << c.x << "," << c.y);
    EXPECT_EQ(pixel(t, c.x, c.y), c.bgra);
  }
}

TEST(TestPatternCreate, SizesAndLabel) {
  FakeClock clock;
  // The limit applies before rounding: a width of 1 is refused, not rounded down to 0.
  for (auto [w, h] : {std::pair{1u, 720u}, {720u, 0u}}) {
    auto p = TestPattern::create(device(), w, h, 60, clock);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), core::ErrorKind::BadConfig);
    EXPECT_EQ(p.error().detail(), "測試圖樣尺寸不能為零");
  }
  auto odd = TestPattern::create(device(), 1281, 721, 60, clock);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->name(), "測試圖樣 (1280x720)");
  EXPECT_EQ(odd->adapter_luid(), enumerate::kSoftwareLuid);

  // A 2×2 pattern is all bar: white everywhere, no corner block.
  auto tiny = TestPattern::create(device(), 3, 3, 60, clock);
  ASSERT_TRUE(tiny.has_value());
  auto frame = tiny->next_frame(0ms);
  // The outer value means no error occurred, the inner one that a frame was due.
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  const auto& f = **frame;
  EXPECT_EQ(f.width, 2u);
  EXPECT_EQ(f.texture_height(), 2u);
  // The bar is at least 4 pixels wide, which is more than the picture. The corner block needs y
  // above 3 × 2 / 4 = 1, and the last row is 1.
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x) EXPECT_EQ(pixel(f.texture, x, y), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST(TestPatternCreate, IntervalRounding) {
  FakeClock clock;
  // 0.5, 0 and NaN all count as one frame a second, and 1000 is limited to 480. 1e9 / 60 rounds
  // up, while 1e9 / 480 = 2,083,333.3 rounds down.
  const std::pair<double, std::int64_t> cases[] = {
      {60, 16'666'667}, {30, 33'333'333}, {0.5, 1'000'000'000}, {0, 1'000'000'000},
      {1000, 2'083'333}, {std::numeric_limits<double>::quiet_NaN(), 1'000'000'000},
  };
  for (auto [fps, ns] : cases) {
    auto p = TestPattern::create(device(), 4, 4, fps, clock);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->interval().count(), ns) << fps;
  }
}

TEST(TestPatternPacing, WaitsOnlyUntilDueOrTheLimit) {
  FakeClock clock;
  auto p = TestPattern::create(device(), 64, 32, 60, clock);
  ASSERT_TRUE(p.has_value());
  auto first = p->next_frame(0ms);  // due at creation
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE(clock.sleeps.empty());

  // The second frame is due at about 16.67 ms. From 10 ms, a 4 ms limit ends at 14 ms, so the call
  // sleeps until then and returns no frame.
  clock.now = 10 * kMs;
  auto early = p->next_frame(4ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  EXPECT_EQ(clock.sleeps, (std::vector<std::int64_t>{14 * kMs}));

  // Set back from 14 ms, so that an 8 ms limit reaches 18 ms, past the due time. The empty call
  // before left that due time as it was.
  clock.now = 10 * kMs;
  auto due = p->next_frame(8ms);
  ASSERT_TRUE(due.has_value() && due->has_value());
  EXPECT_EQ(clock.sleeps.back(), 166'667);  // 16,666,667 ns rounded up: never before the due time
  EXPECT_EQ((*due)->time, 166'667);
}

TEST(TestPatternPacing, StallRestartsTheStepsWithoutBurst) {
  FakeClock clock;
  auto p = TestPattern::create(device(), 64, 32, 100, clock);  // 10 ms
  ASSERT_TRUE(p.has_value());
  std::vector<std::int64_t> times;
  // A failed ASSERT leaves only the lambda; the missing entry then makes the comparison of `times`
  // fail too.
  auto take = [&] {
    auto f = p->next_frame(1s);
    ASSERT_TRUE(f.has_value() && f->has_value());
    times.push_back((*f)->time);
  };
  take();
  // The second frame was due at 10 ms. Without the restart, the steps at 20, 30 and 40 ms would
  // all be late as well, and the last three times would each be 55 ms.
  clock.now = 55 * kMs;
  take();
  const auto sleeps_before = clock.sleeps.size();
  take();  // due at once: the late frame's finish time
  EXPECT_EQ(clock.sleeps.size(), sleeps_before);
  take();
  take();
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 55 * kMs, 55 * kMs, 65 * kMs, 75 * kMs}));
}

TEST(TestPatternFrames, RingOfThreeAndClosedAfterStop) {
  FakeClock clock;
  auto p = TestPattern::create(device(), 64, 32, 480, clock);
  ASSERT_TRUE(p.has_value());
  std::vector<const std::uint8_t*> buffers;
  // Four frames are one more than the ring holds, so the last must reuse the first buffer. Pixel
  // 60 of row 0 shows plain gradient in all of them: the bar ends at x = 27 by frame 3, and the
  // corner block starts below row 24.
  for (int i = 0; i < 4; ++i) {
    auto f = p->next_frame(1s);
    ASSERT_TRUE(f.has_value() && f->has_value());
    EXPECT_FALSE((*f)->dirty.has_value());
    EXPECT_EQ((*f)->width, 64u);
    EXPECT_EQ((*f)->height, 32u);
    buffers.push_back((*f)->texture.row(0));
    // Frame n's red channel is 3n.
    EXPECT_EQ((*f)->texture.row(0)[60 * 4 + 2], 3 * i);
  }
  EXPECT_NE(buffers[0], buffers[1]);
  EXPECT_NE(buffers[1], buffers[2]);
  EXPECT_NE(buffers[0], buffers[2]);
  EXPECT_EQ(buffers[3], buffers[0]);

  p->stop();
  // A second stop must change nothing.
  p->stop();
  clock.sleeps.clear();
  // Far past the due time, so only the stop can hold a frame back.
  clock.now += 1000 * kMs;
  for (int i = 0; i < 2; ++i) {
    auto f = p->next_frame(1s);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), core::ErrorKind::Closed);
  }
  // The stop is tested before any waiting, so even a one-second timeout returns at once.
  EXPECT_TRUE(clock.sleeps.empty());
}

}  // namespace
}  // namespace qor::capture::testpattern
