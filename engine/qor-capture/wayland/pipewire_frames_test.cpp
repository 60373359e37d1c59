#include "qor-capture/wayland/pipewire_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

namespace qor::capture::pipewire_frames {
namespace {

TEST(PipeWireFrames, FormatsConvertToOpaqueOrStraightBgra) {
  struct Case {
    std::uint32_t spa;
    PixelFormat format;
    std::uint8_t out[4];  // what the pixel bytes 10, 20, 30, 40 become
  };
  const Case cases[] = {
      {SPA_VIDEO_FORMAT_BGRx, PixelFormat::Bgrx, {10, 20, 30, 255}},
      {SPA_VIDEO_FORMAT_BGRA, PixelFormat::Bgra, {10, 20, 30, 40}},
      {SPA_VIDEO_FORMAT_RGBx, PixelFormat::Rgbx, {30, 20, 10, 255}},
      {SPA_VIDEO_FORMAT_RGBA, PixelFormat::Rgba, {30, 20, 10, 40}},
  };
  // Enough pixels for the vector loops and their tails; each pixel its own bytes.
  constexpr std::uint32_t n = 37;
  for (const auto& c : cases) {
    ASSERT_EQ(pixel_format(c.spa), c.format);
    std::vector<std::uint8_t> src(n * 4);
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint32_t b = 0; b < 4; ++b) src[i * 4 + b] = static_cast<std::uint8_t>(10 * (b + 1) + i);
    }
    std::vector<std::uint8_t> dst(n * 4, 0xEE);
    convert_row(src.data(), c.format, n, dst.data());
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint32_t b = 0; b < 4; ++b) {
        const std::uint8_t want = c.out[b] == 255 ? 255 : static_cast<std::uint8_t>(c.out[b] + i);
        ASSERT_EQ(dst[i * 4 + b], want) << "format " << c.spa << " pixel " << i << " byte " << b;
      }
    }
  }
  EXPECT_FALSE(pixel_format(SPA_VIDEO_FORMAT_xRGB));
  EXPECT_FALSE(pixel_format(SPA_VIDEO_FORMAT_NV12));
}

TEST(PipeWireFrames, ContentAreaIsTheCropWithinTheBufferThenTheRegion) {
  struct Case {
    const char* what;
    std::optional<core::Rect> crop;
    std::optional<core::Rect> region;
    core::Rect want;
  };
  const core::Size buffer{1920, 1080};
  const Case cases[] = {
      {"whole buffer", std::nullopt, std::nullopt, {0, 0, 1920, 1080}},
      {"window in a monitor-sized buffer", core::Rect{0, 0, 640, 480}, std::nullopt, {0, 0, 640, 480}},
      {"window and a region", core::Rect{100, 50, 640, 480}, core::Rect{0, 0, 300, 200}, {100, 50, 200, 150}},
      {"region of a monitor", std::nullopt, core::Rect{1800, 1000, 400, 400}, {1800, 1000, 120, 80}},
      {"crop past the buffer", core::Rect{-20, 1000, 4000, 4000}, std::nullopt, {0, 1000, 1920, 80}},
      {"region outside", std::nullopt, core::Rect{2000, 0, 10, 10}, {0, 0, 0, 0}},
      {"huge crop", core::Rect{INT32_MAX - 5, 0, UINT32_MAX, 10}, std::nullopt, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(content_area(buffer, c.crop, c.region), c.want) << c.what;
  EXPECT_FALSE(crop_of(spa_meta_region{SPA_REGION(5, 5, 0, 10)}));
  EXPECT_EQ(crop_of(spa_meta_region{SPA_REGION(5, 6, 7, 8)}), (core::Rect{5, 6, 7, 8}));
}

std::optional<std::vector<core::Rect>> damage(std::vector<spa_meta_region> slots, const core::Rect& area) {
  spa_meta meta{SPA_META_VideoDamage, static_cast<std::uint32_t>(slots.size() * sizeof(spa_meta_region)), slots.data()};
  changed_area::ChangedArea changes;
  if (!damage_of(meta, area, changes)) return std::nullopt;
  if (changes.all()) return std::vector<core::Rect>{{-1, -1, 0, 0}};  // "all", told apart from a list
  return changes.rects();
}

TEST(PipeWireFrames, DamageIsInContentCoordinatesAndAFullListMeansEverything) {
  const core::Rect area{100, 100, 800, 600};
  const spa_meta_region none{SPA_REGION(0, 0, 0, 0)};
  // Two changes in four slots, one partly outside the content: moved to the content's origin and clipped.
  EXPECT_EQ(damage({{SPA_REGION(110, 120, 10, 10)}, {SPA_REGION(850, 650, 100, 100)}, none, none}, area),
            (std::vector<core::Rect>{{10, 20, 10, 10}, {750, 550, 50, 50}}));
  // Reading stops at the first entry that is not valid.
  EXPECT_EQ(damage({{SPA_REGION(110, 120, 10, 10)}, none, {SPA_REGION(500, 500, 10, 10)}}, area),
            (std::vector<core::Rect>{{10, 20, 10, 10}}));
  // Every slot used: the compositor had more to say than fits.
  EXPECT_EQ(damage({{SPA_REGION(110, 120, 1, 1)}, {SPA_REGION(200, 200, 1, 1)}}, area),
            (std::vector<core::Rect>{{-1, -1, 0, 0}}));
  // Nothing valid says nothing: the caller compares pictures instead.
  EXPECT_EQ(damage({none, none}, area), std::nullopt);
  EXPECT_EQ(damage({}, area), std::nullopt);
  // Damage outside the content changes nothing in it.
  EXPECT_EQ(damage({{SPA_REGION(0, 0, 50, 50)}, none}, area), (std::vector<core::Rect>{}));
}

// The compositor writes its damage in memory it shares with us, and may rewrite it while we read: an
// entry checked once and read again could be a change when checked and the list's end when used, which
// says "nothing changed" where the compositor said either "this changed" or nothing usable.
TEST(PipeWireFrames, DamageRewrittenWhileItIsReadIsWhatTheCompositorWroteBeforeOrAfter) {
  const core::Rect area{100, 100, 800, 600};
  std::array<spa_meta_region, 4> slots{};
  slots[0].region = SPA_REGION(110, 120, 10, 10);
  const spa_meta meta{SPA_META_VideoDamage, sizeof slots, slots.data()};
  std::atomic<bool> done{false};
  std::jthread compositor([&] {
    std::atomic_ref<std::uint32_t> width(slots[0].region.size.width);
    for (std::uint32_t i = 0; !done.load(std::memory_order_relaxed); ++i) width.store(i % 2 ? 10 : 0, std::memory_order_relaxed);
  });
  changed_area::ChangedArea changes;
  int seen[2] = {0, 0};
  // Until both of the compositor's lists were read often, so that the reads met its writes.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 200000 || std::min(seen[0], seen[1]) < 1000; ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "read " << seen[0] << " and " << seen[1] << " times";
    if (!damage_of(meta, area, changes)) {
      ++seen[0];
      continue;
    }
    ++seen[1];
    ASSERT_EQ(changes.rects(), (std::vector<core::Rect>{{10, 20, 10, 10}})) << "read " << i;
  }
  done = true;
}

TEST(PipeWireFrames, AreaFitsOnlyWhenEveryRowLiesInTheBuffer) {
  struct Case {
    core::Rect area;
    std::size_t stride;
    std::size_t size;
    bool fits;
  };
  const Case cases[] = {
      {{0, 0, 100, 10}, 400, 4000, true},
      {{0, 0, 100, 10}, 400, 3999, false},
      {{0, 0, 100, 10}, 512, 9 * 512 + 400, true},  // the last row needs no padding after it
      {{1, 0, 100, 10}, 400, 4000, false},          // a row wider than the stride
      {{10, 5, 10, 5}, 400, 9 * 400 + 80, true},
      {{0, 0, UINT32_MAX, UINT32_MAX}, SIZE_MAX / 2, SIZE_MAX, false},
      {{-1, 0, 10, 10}, 400, 4000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fits(c.area, c.stride, c.size), c.fits) << core::debug_string(c.area) << " stride " << c.stride;
  }
}

// A BGRx source of 64 × 40 pixels with rows 300 bytes apart, each pixel from its position.
struct Source {
  static constexpr std::uint32_t kWidth = 64;
  static constexpr std::uint32_t kHeight = 40;
  static constexpr std::size_t kStride = 300;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kStride * kHeight, 0);
  Source() {
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) set(x, y, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y));
    }
  }
  void set(std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g) {
    std::uint8_t* p = bytes.data() + y * kStride + x * 4;
    p[0] = b, p[1] = g, p[2] = 7, p[3] = 0;
  }
  Picture picture() const { return {bytes.data(), kStride, PixelFormat::Bgrx}; }
};

bool covers(const std::vector<core::Rect>& rects, std::int32_t x, std::int32_t y) {
  return std::any_of(rects.begin(), rects.end(), [&](const core::Rect& r) {
    return x >= r.x && x < r.x + static_cast<std::int32_t>(r.width) && y >= r.y && y < r.y + static_cast<std::int32_t>(r.height);
  });
}

TEST(PipeWireFrames, CopyTakesTheAreaAndFindsWhatChanged) {
  Source src;
  const core::Rect area{8, 4, 48, 34};
  auto first = surface::allocate_bgra(area.width, area.height);
  copy_picture(src.picture(), area, nullptr, first, nullptr);
  for (std::uint32_t y = 0; y < area.height; y += 11) {
    const std::uint8_t* p = first.row(y) + 5 * 4;
    EXPECT_EQ(p[0], 8 + 5);
    EXPECT_EQ(p[1], 4 + y);
    EXPECT_EQ(p[2], 7);
    EXPECT_EQ(p[3], 255);
  }

  // The same picture again: nothing changed, into a second texture or in place.
  auto second = surface::allocate_bgra(area.width, area.height);
  changed_area::ChangedArea changes({area.width, area.height});
  copy_picture(src.picture(), area, &first, second, &changes);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(std::memcmp(first.bytes->data(), second.bytes->data(), first.pitch * first.height), 0);

  // Two changed pixels: one in rows 16..31 of the content, one in rows 32..33; outside the area, none.
  src.set(8 + 20, 4 + 18, 200, 0);
  src.set(8 + 3, 4 + 33, 201, 0);
  src.set(2, 2, 202, 0);
  for (const bool in_place : {false, true}) {
    changed_area::ChangedArea found({area.width, area.height});
    auto target = in_place ? first : surface::allocate_bgra(area.width, area.height);
    copy_picture(src.picture(), area, &first, target, &found);
    const auto rects = found.rects();
    ASSERT_TRUE(rects) << "in place " << in_place;
    EXPECT_TRUE(covers(*rects, 20, 18) && covers(*rects, 3, 33)) << "in place " << in_place;
    // Rows 0..15 did not change, and neither did the columns right of the change.
    for (const auto& r : *rects) EXPECT_TRUE(r.y >= 16 && r.x + r.width <= 21) << core::debug_string(r);
    EXPECT_EQ(target.row(18)[20 * 4], 200);
    EXPECT_EQ(target.row(33)[3 * 4], 201);
    EXPECT_EQ(target.row(0)[0], 8) << "unchanged rows are copied too";
  }
}

// Cursor metadata as a compositor lays it out: the cursor, then (optionally) a bitmap with its pixels.
struct CursorMeta {
  std::vector<std::uint8_t> bytes;
  explicit CursorMeta(std::int32_t x, std::int32_t y, std::uint32_t id = 1) : bytes(sizeof(spa_meta_cursor), 0) {
    cursor().id = id;
    cursor().position = {x, y};
  }
  spa_meta_cursor& cursor() { return *reinterpret_cast<spa_meta_cursor*>(bytes.data()); }
  // A w × h bitmap in RGBA whose pixels are (r, g, b, a) = (x, y, 9, 128).
  CursorMeta& with_bitmap(std::int32_t hot_x, std::int32_t hot_y, std::uint32_t w, std::uint32_t h, bool shown = true) {
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof(spa_meta_bitmap) + std::size_t{w} * h * 4);
    cursor().hotspot = {hot_x, hot_y};
    cursor().bitmap_offset = static_cast<std::uint32_t>(at);
    auto& b = *reinterpret_cast<spa_meta_bitmap*>(bytes.data() + at);
    b.format = SPA_VIDEO_FORMAT_RGBA;
    b.size = {w, h};
    b.stride = static_cast<std::int32_t>(w * 4);
    b.offset = shown ? sizeof(spa_meta_bitmap) : 0;
    std::uint8_t* p = bytes.data() + at + sizeof(spa_meta_bitmap);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x, p += 4) p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 9, p[3] = 128;
    }
    return *this;
  }
};

TEST(PipeWireFrames, CursorKeepsItsShapeAndHotspotThroughPositionOnlyUpdates) {
  CursorCache cache;
  const core::Rect area{100, 50, 800, 600};
  EXPECT_FALSE(cache.state(area).visible) << "nothing known yet";

  auto shaped = CursorMeta(400, 300).with_bitmap(4, 6, 24, 24);
  ASSERT_TRUE(cache.apply(shaped.bytes.data(), shaped.bytes.size()));
  auto s = cache.state(area);
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.x, 400 - 4 - 100);
  EXPECT_EQ(s.y, 300 - 6 - 50);
  ASSERT_TRUE(s.image);
  ASSERT_EQ(s.image->width, 24u);
  const std::uint8_t* px = s.image->pixels.data() + (2 * 24 + 5) * 4;  // x 5, y 2, now in BGRA
  EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[3]}), (std::vector<int>{9, 2, 5, 128}));
  const auto image = s.image;

  // Position only: hotspot 0 and no bitmap in the metadata, the shape and hotspot stay.
  CursorMeta moved(500, 310);
  ASSERT_TRUE(cache.apply(moved.bytes.data(), moved.bytes.size()));
  s = cache.state(area);
  EXPECT_EQ(s.x, 500 - 4 - 100);
  EXPECT_EQ(s.y, 310 - 6 - 50);
  EXPECT_EQ(s.image, image);
  EXPECT_TRUE(s.visible);

  // An invalid id says nothing new.
  CursorMeta nothing(0, 0, 0);
  EXPECT_FALSE(cache.apply(nothing.bytes.data(), nothing.bytes.size()));
  EXPECT_EQ(cache.state(area).x, 500 - 4 - 100);

  // A bitmap without pixels hides the cursor; the next shape shows it again.
  auto hidden = CursorMeta(10, 10).with_bitmap(0, 0, 24, 24, false);
  ASSERT_TRUE(cache.apply(hidden.bytes.data(), hidden.bytes.size()));
  EXPECT_FALSE(cache.state(area).visible);
  auto again = CursorMeta(120, 60).with_bitmap(1, 1, 8, 8);
  ASSERT_TRUE(cache.apply(again.bytes.data(), again.bytes.size()));
  EXPECT_TRUE(cache.state(area).visible);
  EXPECT_EQ(cache.state(area).x, 19);

  // A bitmap that claims more pixels than its metadata holds is never read.
  auto lying = CursorMeta(10, 10).with_bitmap(0, 0, 8, 8);
  reinterpret_cast<spa_meta_bitmap*>(lying.bytes.data() + sizeof(spa_meta_cursor))->size = {64, 64};
  ASSERT_TRUE(cache.apply(lying.bytes.data(), lying.bytes.size()));
  EXPECT_FALSE(cache.state(area).visible);
  EXPECT_FALSE(cache.apply(lying.bytes.data(), sizeof(spa_meta_cursor) - 1)) << "truncated metadata";
}

TEST(PipeWireFrames, HostileCursorBitmapsAreRefusedWithoutAReadOutside) {
  const auto bitmap_of = [](CursorMeta& m) -> spa_meta_bitmap& {
    return *reinterpret_cast<spa_meta_bitmap*>(m.bytes.data() + sizeof(spa_meta_cursor));
  };
  struct Case {
    const char* what;
    void (*spoil)(CursorMeta&, spa_meta_bitmap&);
  };
  const Case cases[] = {
      {"pixels past the metadata", [](CursorMeta&, spa_meta_bitmap& b) { b.offset += 4; }},
      {"pixels far past the metadata", [](CursorMeta&, spa_meta_bitmap& b) { b.offset = UINT32_MAX - 8; }},
      {"negative stride", [](CursorMeta&, spa_meta_bitmap& b) { b.stride = -32; }},
      {"huge stride", [](CursorMeta&, spa_meta_bitmap& b) { b.stride = INT32_MAX; }},
      {"stride shorter than a row", [](CursorMeta&, spa_meta_bitmap& b) { b.stride = 28; }},
      {"taller than its pixels", [](CursorMeta&, spa_meta_bitmap& b) { b.size.height = 9; }},
      {"wider than the largest cursor", [](CursorMeta&, spa_meta_bitmap& b) { b.size.width = CursorCache::kMaxSide + 1; }},
      {"header past the metadata", [](CursorMeta& m, spa_meta_bitmap&) { m.cursor().bitmap_offset = static_cast<std::uint32_t>(m.bytes.size()); }},
  };
  const core::Rect area{0, 0, 800, 600};
  for (const auto& c : cases) {
    CursorCache cache;
    auto meta = CursorMeta(10, 10).with_bitmap(0, 0, 8, 8);
    c.spoil(meta, bitmap_of(meta));
    // Exactly the metadata's bytes, so that a read past them is seen by the sanitizers.
    const std::vector<std::uint8_t> exact(meta.bytes);
    cache.apply(exact.data(), exact.size());
    EXPECT_FALSE(cache.state(area).visible) << c.what;
  }
}

TEST(PipeWireFrames, PoolNeverRewritesATextureAFrameHolds) {
  TexturePool pool(2);
  const core::Size size{16, 8};
  const auto a = pool.acquire(size, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(pool.acquire(size, a), a) << "a free slot asked for first is given";
  auto frame = pool.hand_out(*a);
  EXPECT_TRUE(pool.held(*a));
  const auto b = pool.acquire(size, a);
  ASSERT_TRUE(b);
  EXPECT_NE(*b, *a);
  auto other = pool.hand_out(*b);
  EXPECT_FALSE(pool.acquire(size, std::nullopt)) << "both held, the pool is at its limit";
  auto copy = frame;
  frame = {};
  EXPECT_TRUE(pool.held(*a)) << "a copy still holds it";
  copy = {};
  EXPECT_EQ(pool.acquire(size, std::nullopt), a);
  // A frame held past its pool keeps its memory.
  surface::BgraTexture kept;
  {
    TexturePool gone(1);
    kept = gone.hand_out(*gone.acquire(size, std::nullopt));
  }
  kept.row(7)[63] = 1;
  // A free slot of another size gets memory of the new size.
  other = {};
  const auto c = pool.acquire({32, 8}, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(pool.texture(*c).width, 32u);
}

source::CursorState cursor_at(std::int32_t x) {
  source::CursorState c;
  c.x = x;
  return c;
}

bool same_pixels(const surface::BgraTexture& a, const surface::BgraTexture& b) {
  for (std::uint32_t y = 0; y < a.height; ++y) {
    if (std::memcmp(a.row(y), b.row(y), std::size_t{a.width} * 4) != 0) return false;
  }
  return true;
}

TEST(PipeWireFrames, StoreReportsWhatChangedSinceTheLastFrameTaken) {
  Source src;
  const core::Rect area{0, 0, Source::kWidth, Source::kHeight};
  FrameStore store(4, true, true);
  store.put_cursor(cursor_at(1), 5);
  EXPECT_FALSE(store.waiting()) << "no cursor without a picture";

  ASSERT_TRUE(store.put_picture(src.picture(), area, std::nullopt, cursor_at(2), 1000));
  auto first = store.take();
  EXPECT_FALSE(first.dirty) << "the first picture is wholly new";
  EXPECT_EQ(first.time, 10);
  EXPECT_EQ(first.cursor->x, 2);
  EXPECT_FALSE(store.waiting());

  // Two pictures before the next take: what either changed is reported, found by comparison.
  src.set(5, 2, 99, 99);
  ASSERT_TRUE(store.put_picture(src.picture(), area, std::nullopt, cursor_at(3), 2000));
  src.set(60, 38, 98, 98);
  ASSERT_TRUE(store.put_picture(src.picture(), area, std::nullopt, cursor_at(4), 3000));
  auto second = store.take();
  ASSERT_TRUE(second.dirty);
  EXPECT_TRUE(covers(*second.dirty, 5, 2) && covers(*second.dirty, 60, 38));
  EXPECT_EQ(second.cursor->x, 4);
  EXPECT_EQ(second.time, 30);
  // The frame taken first still shows its own picture: a held texture is never written.
  EXPECT_EQ(first.texture.row(2)[5 * 4], 5);
  EXPECT_NE(first.texture.bytes->data(), second.texture.bytes->data());

  // The same picture again, once no frame holds the newest: rewritten in place, nothing changed.
  const auto* newest = second.texture.bytes->data();
  first = {};
  second = {};
  ASSERT_TRUE(store.put_picture(src.picture(), area, std::nullopt, cursor_at(4), 4000));
  auto third = store.take();
  EXPECT_EQ(third.dirty, std::vector<core::Rect>{});
  EXPECT_EQ(third.texture.bytes->data(), newest);

  // The cursor alone: the same picture, nothing of it changed, the cursor where it is now.
  store.put_cursor(cursor_at(9), 5000);
  auto fourth = store.take();
  EXPECT_EQ(fourth.texture.bytes->data(), newest);
  EXPECT_EQ(fourth.dirty, std::vector<core::Rect>{});
  EXPECT_EQ(fourth.cursor->x, 9);
  EXPECT_EQ(fourth.time, 50);

  // Damage from the compositor is taken as it stands, without comparing.
  changed_area::ChangedArea damage({Source::kWidth, Source::kHeight});
  damage.mark({1, 1, 2, 2});
  ASSERT_TRUE(store.put_picture(src.picture(), area, damage, cursor_at(9), 6000));
  EXPECT_EQ(store.take().dirty, (std::vector<core::Rect>{{1, 1, 2, 2}}));

  // A new size is wholly new, and so is the same size at another place of the stream.
  ASSERT_TRUE(store.put_picture(src.picture(), {0, 0, 32, 20}, std::nullopt, cursor_at(9), 7000));
  auto smaller = store.take();
  EXPECT_FALSE(smaller.dirty);
  EXPECT_EQ(smaller.width, 32u);
  ASSERT_TRUE(store.put_picture(src.picture(), {8, 0, 32, 20}, std::nullopt, cursor_at(9), 8000));
  auto moved = store.take();
  EXPECT_FALSE(moved.dirty);
  EXPECT_EQ(moved.texture.row(0)[0], 8);
}

TEST(PipeWireFrames, StoreLosesAPictureOnlyWhenEveryTextureIsHeldAndThenReportsAll) {
  Source src;
  const core::Rect area{0, 0, Source::kWidth, Source::kHeight};
  FrameStore store(2, true, false);
  ASSERT_TRUE(store.put_picture(src.picture(), area, std::nullopt, {}, 1));
  auto a = store.take();
  EXPECT_FALSE(a.cursor) << "a cursor only where the source reports it";
  src.set(1, 1, 50, 50);
  ASSERT_TRUE(store.put_picture(src.picture(), area, std::nullopt, {}, 2));
  auto b = store.take();
  src.set(2, 2, 51, 51);
  EXPECT_FALSE(store.put_picture(src.picture(), area, std::nullopt, {}, 3)) << "both textures held";
  EXPECT_FALSE(store.waiting());
  EXPECT_TRUE(same_pixels(a.texture, a.texture));
  a = {};
  ASSERT_TRUE(store.put_picture(src.picture(), area, std::nullopt, {}, 4));
  auto c = store.take();
  EXPECT_FALSE(c.dirty) << "after a lost picture nothing is known of what changed";
  EXPECT_EQ(c.texture.row(2)[2 * 4], 51);
  EXPECT_EQ(b.texture.row(2)[2 * 4], 2) << "the held frame kept its picture";

  FrameStore quiet(2, false, false);
  ASSERT_TRUE(quiet.put_picture(src.picture(), area, std::nullopt, {}, 1));
  quiet.take();
  ASSERT_TRUE(quiet.put_picture(src.picture(), area, std::nullopt, {}, 2));
  EXPECT_FALSE(quiet.take().dirty) << "changes are reported only when asked for";
}

}  // namespace
}  // namespace qor::capture::pipewire_frames
