#include "qor-capture/wayland/pipewire_handoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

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
    const auto got = handoff.take();
    ASSERT_TRUE(got) << c.what;
    const RawPicture* taken = got->picture;
    ASSERT_NE(taken, nullptr) << c.what;
    EXPECT_EQ(taken->area, c.second_area) << c.what;
    EXPECT_TRUE(taken->cursor_moved) << c.what << ": the first picture's cursor move";
    ASSERT_EQ(taken->damage_known, c.taken.has_value()) << c.what;
    if (c.taken) {
      EXPECT_EQ(sorted(taken->damage.rects()), c.taken) << c.what;
    }

    // A picture published after the last was taken stands alone.
    publish(handoff, area, core::Rect{1, 1, 1, 1});
    const auto got_next = handoff.take();
    ASSERT_TRUE(got_next) << c.what;
    const RawPicture* next = got_next->picture;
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
  EXPECT_FALSE(handoff.take());
}

// Cursor metadata as the compositor sends it: the position, and a w × w bitmap when `w` is not 0.
std::vector<std::uint8_t> cursor_meta(std::int32_t x, std::int32_t y, std::uint32_t w = 0, std::int32_t hot = 0) {
  std::vector<std::uint8_t> bytes(sizeof(spa_meta_cursor) + (w ? sizeof(spa_meta_bitmap) + std::size_t{w} * w * 4 : 0));
  spa_meta_cursor c{};
  c.id = 1;
  c.position = {x, y};
  if (w) {
    c.hotspot = {hot, hot};
    c.bitmap_offset = sizeof c;
    spa_meta_bitmap b{};
    b.format = SPA_VIDEO_FORMAT_BGRA;
    b.size = {w, w};
    b.stride = static_cast<std::int32_t>(w * 4);
    b.offset = sizeof b;
    std::memcpy(bytes.data() + sizeof c, &b, sizeof b);
    std::memset(bytes.data() + sizeof c + sizeof b, 0x40, std::size_t{w} * w * 4);
  }
  std::memcpy(bytes.data(), &c, sizeof c);
  return bytes;
}

// The converting side may come late, after several updates: it must find the newest position with
// the newest shape, though a position-only update came after that shape, and keep the last shape it
// had when a new one did not fit the room.
TEST(PipeWireHandoff, TheCursorTakenLateIsTheNewestPositionWithTheNewestShape) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> puts;
    std::int32_t x;
    std::uint32_t width;  // 0: no shape known
  };
  const Case cases[] = {
      {"a shape, then a bare move", {cursor_meta(10, 10, 8, 2), cursor_meta(40, 30)}, 40 - 2, 8},
      {"two shapes, then a bare move", {cursor_meta(10, 10, 8, 2), cursor_meta(12, 10, 6, 1), cursor_meta(50, 30)}, 50 - 1, 6},
      {"a bare move only", {cursor_meta(70, 30)}, 70, 0},
      {"a shape too big for the room", {cursor_meta(10, 10, 8, 2), cursor_meta(20, 30, 64, 5)}, 20 - 2, 8},
  };
  const std::size_t room = cursor_meta(0, 0, 16).size();
  for (const auto& c : cases) {
    CursorHandoff handoff;
    auto rooms = make_rooms(room);
    ASSERT_TRUE(rooms);
    handoff.give_rooms(*rooms, room);
    pipewire_frames::CursorCache cache;
    // The first shape is taken before the rest come.
    ASSERT_TRUE(handoff.put(c.puts[0].data(), c.puts[0].size())) << c.what;
    handoff.apply_to(cache);
    for (std::size_t i = 1; i < c.puts.size(); ++i) ASSERT_TRUE(handoff.put(c.puts[i].data(), c.puts[i].size())) << c.what;
    handoff.apply_to(cache);
    const auto state = cache.state({0, 0, 100, 100});
    EXPECT_EQ(state.x, c.x) << c.what;
    EXPECT_EQ(state.y, 30 - state.hot_y) << c.what;
    ASSERT_EQ(state.image != nullptr, c.width != 0) << c.what;
    if (state.image) {
      EXPECT_EQ(state.image->width, c.width) << c.what;
    }
  }
}

TEST(PipeWireHandoff, ACursorMoveAloneWakesTheConvertingSideWithItsFirstTime) {
  Handoff handoff;
  handoff.cursor_moved(100);
  handoff.cursor_moved(200);
  const auto got = handoff.take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->picture, nullptr);
  EXPECT_EQ(got->cursor_moved_ns, 100);
}

}  // namespace
}  // namespace qor::capture::pipewire_handoff
