/*
 * Checks the sprites, the layer geometry and the press tracking against numbers worked out by
 * hand. Times are passed in as plain values, so expiry is tested without sleeping. The first
 * EffectsState test also reads the log captured in memory, to count the state changes that update
 * reports.
 */
#include "qor-record/effects.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "qor-core/log.hpp"

namespace qor::record::effects {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMs = 10'000;  // 100-ns units

// Bytes come back in the sprite's blue, green, red, alpha order, so expected colours read reversed
// against the configured RGB.
std::array<int, 4> pixel(const std::vector<std::uint8_t>& sprite, std::uint32_t c, std::uint32_t r) {
  const std::size_t i = (std::size_t{r} * kSpriteSide + c) * 4;
  return {sprite[i], sprite[i + 1], sprite[i + 2], sprite[i + 3]};
}

TEST(Sprites, RingHalfWidthKeepsTheProportion) {
  struct Case {
    std::uint32_t size, thickness;
    float w;
  };
  // 6/120 is 0.05, times 128 gives 6.4. Thickness 0 is raised to 0.02 and 100/120 cut to 0.45;
  // size 0 divides by 1, so 4 is cut to 0.45 as well.
  const Case cases[] = {{120, 6, 6.4f}, {120, 0, 2.56f}, {120, 100, 57.6f}, {0, 4, 57.6f}, {48, 4, 10.666667f}};
  for (const auto& c : cases)
    EXPECT_NEAR(ring_half_width(c.size, c.thickness), c.w, 1e-4) << c.size << "/" << c.thickness;
}

TEST(Sprites, RingAndHighlightPixels) {
  core::ClickConfig ring;
  ring.size = 120;
  ring.thickness = 6;
  ring.color = {10, 20, 30};
  const auto r = draw_ring(ring);
  ASSERT_EQ(r.size(), 256u * 256u * 4u);
  struct Case {
    std::uint32_t c, row;
    int alpha;
  };
  // w 6.4, centre radius 120.6: solid on the line, clear in the middle and beyond the edge.
  const Case ring_cases[] = {{248, 128, 255}, {128, 248, 255}, {128, 128, 0},
                             {255, 128, 0},   {0, 0, 0},       {254, 128, 255}};
  // Column 254 has d ≈ 126.501, so 6.4 − 5.901 + 0.5 ≈ 0.999 rounds to 255; column 255 lies one
  // pixel further out and falls just below 0.
  for (const auto& c : ring_cases) {
    EXPECT_EQ(pixel(r, c.c, c.row), (std::array<int, 4>{30, 20, 10, c.alpha})) << c.c << "," << c.row;
  }

  core::HighlightConfig hl;
  hl.color = {255, 220, 0};
  const auto h = draw_highlight(hl);
  // Solid inside 60 % of the radius, smooth to nothing at the edge (d 101.5 gives a ≈ 0.503).
  const Case hl_cases[] = {{128, 128, 255}, {128 + 70, 128, 255}, {229, 128, 128}, {255, 128, 0}, {0, 0, 0}};
  for (const auto& c : hl_cases) {
    EXPECT_EQ(pixel(h, c.c, c.row), (std::array<int, 4>{0, 220, 255, c.alpha})) << c.c << "," << c.row;
  }
}

TEST(SpriteLayers, HighlightAndRippleGeometry) {
  core::HighlightConfig hl;
  hl.size = 90;
  hl.opacity = 1.7f;
  const auto h = highlight_layer(hl, {100, 100});
  EXPECT_EQ(h.rect, (core::Rect{55, 55, 90, 90}));
  EXPECT_EQ(h.alpha, 1.0f);
  // Half the side is 2,000,000,000, which would take x far below INT32_MIN; the 64-bit subtraction
  // saturates there instead of wrapping.
  EXPECT_EQ(centred_square({INT32_MIN, INT32_MAX}, 4'000'000'000u).x, INT32_MIN);

  core::ClickConfig style;
  style.size = 120;
  style.duration = 500ms;
  const Ripple ripple{10, 20, 0, style, 1'000 * kMs};
  struct Case {
    std::int64_t at;
    std::uint32_t side;
    float alpha;
  };
  const Case cases[] = {
      {1'000 * kMs, 42, 1.0f},   // starts at 35 %
      {900 * kMs, 42, 1.0f},     // a clock that went backwards counts as age 0
      {1'250 * kMs, 81, 0.25f},  // halfway
      {1'500 * kMs, 120, 0.0f}, {9'000 * kMs, 120, 0.0f},
  };
  for (const auto& c : cases) {
    const auto l = ripple_layer(ripple, c.at);
    // Side 81 halves to 40, giving x −30 and y −20. The cast to signed comes before the
    // subtraction, which would otherwise wrap in unsigned.
    EXPECT_EQ(l.rect, (core::Rect{10 - std::int32_t(c.side / 2), 20 - std::int32_t(c.side / 2), c.side, c.side}))
        << c.at;
    EXPECT_NEAR(l.alpha, c.alpha, 1e-6) << c.at;
  }
  style.size = 1;
  EXPECT_EQ(ripple_layer({0, 0, 1, style, 0}, 0).rect.width, 2u);  // never below 2
}

TEST(EffectsState, PressesMakeOneRippleEachAndRipplesExpire) {
  log::install_memory(*log::Filter::parse("debug"));
  core::ClickConfig left;
  left.duration = 500ms;
  core::ClickConfig right;
  right.duration = 200ms;
  EffectsState s(left, right, std::nullopt);
  const std::optional<Point> in = Point{5, 6};

  s.update(in, true, false, 0);          // press: one ring
  s.update(in, true, false, 100 * kMs);  // held: no more
  EXPECT_EQ(s.ripples().size(), 1u);
  s.update(std::nullopt, false, false, 110 * kMs);  // release outside
  s.update(std::nullopt, true, false, 120 * kMs);   // press outside the captured area: none
  EXPECT_EQ(s.ripples().size(), 1u);
  // The release makes the next left press a new edge; without it, only the right button would
  // start a ring.
  s.update(in, false, false, 130 * kMs);
  s.update(in, true, true, 140 * kMs);  // both buttons at once: left then right
  ASSERT_EQ(s.ripples().size(), 3u);
  EXPECT_EQ(s.ripples()[1].button, 0u);
  EXPECT_EQ(s.ripples()[2].button, 1u);
  EXPECT_EQ(s.ripples()[2].started, 140 * kMs);

  // Expiry includes the exact moment: 340 − 140 is 200 ms, and an age equal to the duration is
  // removed.
  s.update(in, true, true, 340 * kMs);  // the right ring's 200 ms have passed
  EXPECT_EQ(s.ripples().size(), 2u);
  s.update(in, true, true, 500 * kMs);  // the first ring reached its 500 ms
  ASSERT_EQ(s.ripples().size(), 1u);
  EXPECT_EQ(s.ripples()[0].started, 140 * kMs);

  const auto lines = log::take_memory_lines();
  std::size_t changes = 0;
  for (const auto& l : lines) changes += l.find("滑鼠狀態改變") != std::string::npos;
  // The updates at 0, 110, 120, 130 and 140 ms change a button; those at 100, 340 and 500 ms don't
  // and log nothing.
  EXPECT_EQ(changes, 5u);
  bool found = false;
  for (const auto& l : lines)
    found |= l.find("滑鼠狀態改變 left=true right=false cursor=Some((5, 6)) ripples=1") != std::string::npos;
  EXPECT_TRUE(found);
  log::install_memory(*log::Filter::parse("warn"));
}

TEST(EffectsState, UnconfiguredButtonDrawsNothing) {
  EffectsState s(std::nullopt, core::ClickConfig{}, std::nullopt);
  s.update(Point{1, 1}, true, false, 0);
  EXPECT_TRUE(s.ripples().empty());
  // Left is merely held and has no style; right goes down now, so the single ring is button 1.
  s.update(Point{1, 1}, true, true, 1);
  ASSERT_EQ(s.ripples().size(), 1u);
  EXPECT_EQ(s.ripples()[0].button, 1u);
}

}  // namespace
}  // namespace qor::record::effects
