/*
 * Checks that near changes are joined, that many are held to the limit, and that rows and the
 * everything flag come out right. Each test marks rectangles on a picture of fixed size and
 * compares what the area reports.
 */
#include "qor-capture/compose/changed_area.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qor::capture::changed_area {
namespace {

using Rects = std::vector<core::Rect>;

TEST(ChangedArea, KeepsChangesApartUnlessJoiningThemWastesLittle) {
  const struct {
    const char* what;
    Rects marked;
    Rects expected;
  } cases[] = {
      {"one change stays as it is", {{100, 50, 10, 20}}, {{100, 50, 10, 20}}},
      {"distant changes stay apart", {{0, 0, 10, 10}, {1000, 800, 10, 10}}, {{0, 0, 10, 10}, {1000, 800, 10, 10}}},
      {"neighbours become one", {{0, 0, 100, 10}, {0, 12, 100, 10}}, {{0, 0, 100, 22}}},
      {"overlapping changes become one", {{10, 10, 50, 50}, {40, 40, 50, 50}}, {{10, 10, 80, 80}}},
      {"a change inside another adds nothing", {{0, 0, 200, 200}, {50, 50, 5, 5}}, {{0, 0, 200, 200}}},
      {"clamped to the picture", {{-10, 1070, 30, 30}}, {{0, 1070, 20, 10}}},
      {"nothing outside the picture", {{2000, 0, 10, 10}}, {}},
  };
  for (const auto& c : cases) {
    ChangedArea area({1920, 1080});
    for (const auto& r : c.marked) area.mark(r);
    // The comparison includes the order of the rectangles, and an empty list is not the same as
    // nullopt.
    EXPECT_EQ(area.rects(), std::optional<Rects>(c.expected)) << c.what;
  }
}

TEST(ChangedArea, ManyScatteredChangesBecomeFewThatStillCoverThemAll) {
  ChangedArea area({1920, 1080});
  Rects marked;
  // Positions stay below 1900 and 1060, so each 8x8 square lies inside the picture and clamping
  // leaves it whole.
  for (int i = 0; i < 200; ++i) marked.push_back({(i * 397) % 1900, (i * 211) % 1060, 8, 8});
  for (const auto& r : marked) area.mark(r);
  const auto rects = area.rects();
  ASSERT_TRUE(rects.has_value());
  EXPECT_LE(rects->size(), ChangedArea::kMaxRects);
  for (const auto& m : marked) {
    bool covered = false;
    for (const auto& r : *rects) {
      // One rectangle must hold the whole square, which joining by bounding box guarantees.
      covered |= m.x >= r.x && m.y >= r.y && m.x + 8 <= r.x + static_cast<int>(r.width) &&
                 m.y + 8 <= r.y + static_cast<int>(r.height);
    }
    EXPECT_TRUE(covered) << m.x << "," << m.y;
  }
}

TEST(ChangedArea, WholePictureAndRows) {
  ChangedArea area({640, 480});
  area.mark({0, 10, 5, 10});
  // The box around the first two is 605x25 = 15125 pixels, of which they hold 150, so they stay
  // apart while their rows merge.
  area.mark({600, 15, 5, 20});
  area.mark({0, 100, 640, 20});
  EXPECT_EQ(area.rows(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{10, 35}, {100, 120}}));
  EXPECT_TRUE(area.covers_rows(100, 120));
  // These rows did change, but only in narrow strips.
  EXPECT_FALSE(area.covers_rows(10, 35));

  area.mark({0, 0, 640, 480});
  EXPECT_TRUE(area.all());
  EXPECT_EQ(area.rects(), std::nullopt);
  // Drops the flag, so rects gives an empty list again where it gave nullopt.
  area.clear();
  EXPECT_TRUE(area.empty());
  EXPECT_EQ(area.rects(), std::optional<Rects>(Rects{}));
}

}  // namespace
}  // namespace qor::capture::changed_area
