#include "qor-capture/wayland/pipewire_handoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace qor::capture::pipewire_handoff {
namespace {

using pipewire_intake::RawPicture;

// Fills the stream's slot with a picture of `area` whose damage is `changed` (not known when nothing).
void publish(Handoff& handoff, const core::Rect& area, std::optional<core::Rect> changed, bool cursor_moved = false) {
  RawPicture& slot = handoff.slot();
  slot.area = area;
  slot.damage_known = changed.has_value();
  slot.damage.reset({area.width, area.height});
  if (changed) slot.damage.mark(*changed);
  slot.cursor_moved = cursor_moved;
  handoff.publish();
}

std::optional<std::vector<core::Rect>> sorted(std::optional<std::vector<core::Rect>> rects) {
  if (rects) std::sort(rects->begin(), rects->end(), [](const core::Rect& a, const core::Rect& b) { return a.x < b.x; });
  return rects;
}

// A picture replaced before it was converted is never converted: what it changed must come with the
// one that replaced it, or the frames would say those parts stayed as they were.
TEST(PipeWireHandoff, APictureReplacedBeforeItWasTakenLeavesItsChangesToTheNext) {
  const core::Rect area{0, 0, 640, 480};
  struct Case {
    const char* what;
    core::Rect second_area;
    std::optional<core::Rect> first_changed;
    std::optional<std::vector<core::Rect>> taken;  // nothing: not known
  };
  const Case cases[] = {
      {"both known", area, core::Rect{10, 10, 4, 4}, std::vector<core::Rect>{{10, 10, 4, 4}, {500, 400, 4, 4}}},
      {"the first not known", area, std::nullopt, std::nullopt},
      {"another place of the stream", core::Rect{0, 0, 320, 240}, core::Rect{10, 10, 4, 4}, std::nullopt},
  };
  for (const auto& c : cases) {
    Handoff handoff;
    publish(handoff, area, c.first_changed, true);
    publish(handoff, c.second_area, core::Rect{500, 400, 4, 4});
    const RawPicture* taken = handoff.take();
    ASSERT_NE(taken, nullptr) << c.what;
    EXPECT_EQ(taken->area, c.second_area) << c.what;
    EXPECT_TRUE(taken->cursor_moved) << c.what << ": the first picture's cursor move";
    ASSERT_EQ(taken->damage_known, c.taken.has_value()) << c.what;
    if (c.taken) {
      EXPECT_EQ(sorted(taken->damage.rects()), c.taken) << c.what;
    }

    // A picture published after the last was taken stands alone.
    publish(handoff, area, core::Rect{1, 1, 1, 1});
    const RawPicture* next = handoff.take();
    ASSERT_NE(next, nullptr) << c.what;
    EXPECT_NE(next, taken) << c.what << ": the slot being converted is never written";
    EXPECT_EQ(next->damage.rects(), (std::vector<core::Rect>{{1, 1, 1, 1}})) << c.what;
    EXPECT_FALSE(next->cursor_moved) << c.what;
  }
}

TEST(PipeWireHandoff, ClosingEndsAWaitForAPicture) {
  Handoff handoff;
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    handoff.close();
  });
  EXPECT_EQ(handoff.take(), nullptr);
}

}  // namespace
}  // namespace qor::capture::pipewire_handoff
