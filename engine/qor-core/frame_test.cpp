/*
 * Checks the small value types and helpers the engine shares: clipping a rectangle to a surface,
 * marking changed blocks of a picture, debug text, anchor rows and columns, clock scaling and
 * error messages. The rectangle and block tests run tables of input and expected result, and name
 * the failing row through its debug text. The rest compare single calls with fixed values, so a
 * changed output format or enum number shows up here.
 */
#include "qor-core/frame.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "qor-core/clock.hpp"
#include "qor-core/errors.hpp"

namespace qor::core {
namespace {

TEST(RectClampTo, Cases) {
  struct Case {
    Rect in;
    std::uint32_t w, h;
    Rect out;
  };
  // In the first row x runs from -10 to 90 and is cut to 0..60, and y from 5 to 55 is cut to
  // 5..40, which leaves 60 by 35. A rectangle wholly off the surface collapses onto its edge with
  // a zero side.
  const Case cases[] = {
      {{-10, 5, 100, 50}, 60, 40, {0, 5, 60, 35}},
      {{100, 0, 10, 10}, 60, 40, {60, 0, 0, 10}},
      {{10, 10, 20, 20}, 60, 40, {10, 10, 20, 20}},
      {{-50, -50, 10, 10}, 60, 40, {0, 0, 0, 0}},
      // x + width passes 2^31: the 64-bit sum keeps the right edge on the surface.
      {{std::numeric_limits<std::int32_t>::max() - 5, 0, 100, 10}, 60, 40, {60, 0, 0, 10}},
      {{10, 0, std::numeric_limits<std::uint32_t>::max(), 10}, 60, 40, {10, 0, 50, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(c.in));
    EXPECT_EQ(c.in.clamp_to(c.w, c.h), c.out) << debug_string(c.in.clamp_to(c.w, c.h));
  }
}

TEST(BlockChanges, MarksEveryBlockARectangleTouchesAndNothingElse) {
  // 40×20 picture: 3 columns (the last one partial) × 2 rows.
  struct Case {
    Rect rect;
    // One flag per block, row by row, with 16-pixel blocks: the 2 by 2 rectangle at 15,15 covers
    // pixels 15 and 16 both ways, so it touches four blocks.
    std::vector<std::uint8_t> flags;
  } cases[] = {
      {{0, 0, 1, 1}, {1, 0, 0, 0, 0, 0}},
      {{15, 15, 2, 2}, {1, 1, 0, 1, 1, 0}},
      {{33, 17, 100, 100}, {0, 0, 0, 0, 0, 1}},   // clamped to the picture
      {{-50, -50, 51, 51}, {1, 0, 0, 0, 0, 0}},   // reaches in from outside
      {{16, 0, 0, 20}, {0, 0, 0, 0, 0, 0}},       // empty
      {{40, 20, 5, 5}, {0, 0, 0, 0, 0, 0}},       // wholly outside
  };
  for (const auto& c : cases) {
    BlockChanges map(40, 20);
    map.mark(c.rect);
    EXPECT_EQ(map.flags(), c.flags) << debug_string(c.rect);
    EXPECT_EQ(map.any(), c.flags != std::vector<std::uint8_t>(6, 0));
  }
  BlockChanges map(40, 20);
  map.mark({20, 17, 1, 1});
  EXPECT_FALSE(map.row_changed(0));
  EXPECT_TRUE(map.row_changed(1));
  EXPECT_TRUE(map.changed(1, 1));
  map.mark_all();
  EXPECT_EQ(map.flags(), std::vector<std::uint8_t>(6, 1));
}

TEST(DebugForms, RectLuidSize) {
  EXPECT_EQ(debug_string(Rect{10, 20, 300, 200}), "Rect { x: 10, y: 20, width: 300, height: 200 }");
  EXPECT_EQ(debug_string(std::optional<Rect>{}), "None");
  EXPECT_EQ(debug_string(std::optional<Rect>{Rect{1, 2, 3, 4}}), "Some(Rect { x: 1, y: 2, width: 3, height: 4 })");
  EXPECT_EQ(debug_string(Luid{812, 0}), "Luid { low: 812, high: 0 }");
  EXPECT_EQ(fmt::format("{}", Size{1920, 1080}), "1920x1080");
}

TEST(Anchor, RowsAndColumnsFollowEngineOrder) {
  EXPECT_EQ(anchor_column(Anchor::BottomRight), AnchorColumn::Right);
  EXPECT_EQ(anchor_column(Anchor::BottomCenter), AnchorColumn::Center);
  EXPECT_EQ(anchor_row(Anchor::BottomCenter), AnchorRow::Bottom);
  EXPECT_EQ(anchor_row(Anchor::CenterRight), AnchorRow::Middle);
  EXPECT_EQ(static_cast<int>(Anchor::BottomRight), 7);
}

TEST(ClockMulDiv, ExactBeyond64Bits) {
  EXPECT_EQ(clock::mul_div(3, 10'000'000, 10'000'000), 3);
  // The product below needs 86 bits, so a 64-bit intermediate would overflow.
  const std::int64_t big = std::int64_t{1} << 62;
  // (2^62 × 10^7) / 10^9 = 2^62 / 100, truncated.
  EXPECT_EQ(clock::mul_div(big, 10'000'000, 1'000'000'000), big / 100);
  EXPECT_EQ(clock::mul_div(-7, 1, 2), -3);  // toward zero
  EXPECT_EQ(*clock::counter_frequency(), 1'000'000'000);
  // Two readings may fall in the same 100 ns tick, so equal values pass; only a step back fails.
  const auto a = clock::now_100ns();
  EXPECT_GE(clock::now_100ns(), a);
}

TEST(EngineErrorDisplay, Texts) {
  EXPECT_EQ(EngineError::closed().to_string(), "擷取來源已關閉");
  EXPECT_EQ(EngineError::no_hardware_encoder("HEVC").to_string(), "本機找不到可用的硬體編碼器: HEVC");
  EXPECT_EQ(EngineError::other("abc").to_string(), "abc");
  EXPECT_EQ(EngineError::source_not_found("x").to_string(), "找不到擷取來源: x");
  // The signed code is printed as its 32-bit pattern: 4294967296 - 2147467259 = 2147500037, which
  // is 0x80004005.
  EXPECT_EQ(EngineError::platform(-2147467259, "Unspecified error").to_string(),
            "系統 API 失敗: Unspecified error (0x80004005)");
  EXPECT_EQ(EngineError::platform(5, "").to_string(), "系統 API 失敗: 0x00000005");
  EXPECT_EQ(EngineError::io_errno(2).to_string(), "I/O 失敗: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qor::core
