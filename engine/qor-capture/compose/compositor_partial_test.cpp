// Drawing only what changed: a canvas drawn from the previous one plus the changed area must equal the
// canvas drawn whole, the reported changes must cover every block that differs, and a canvas someone
// still holds is never written.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "qor-capture/compose/compositor.hpp"
#include "qor-capture/compose/compositor_test_support.hpp"
#include "qor-capture/enumerate.hpp"

namespace qor::capture::compositor {
namespace {

using core::Rect;
using namespace test_support;

surface::DevicePtr device() { return *surface::create_device(enumerate::kSoftwareLuid); }

// EXPECT_TRUE evaluates the streamed error only on failure, so reading c.error() here is fine when
// creation succeeded. ASSERT_TRUE could not be used, because it returns void from a function that
// has a result.
Compositor make(const CompositorParams& p) {
  auto c = Compositor::create(device(), p);
  EXPECT_TRUE(c.has_value()) << c.error().to_string();
  return std::move(*c);
}

// A layer texture of translucent noise: its own alpha matters to the blend.
surface::BgraTexture translucent(std::uint32_t w, std::uint32_t h, unsigned seed) {
  auto t = noise(w, h, seed);
  // The alpha runs steeply and wraps at 256: x = 6 in row 0 gives 222 and x = 7 gives 259 & 0xFF =
  // 3. Neighbouring pixels therefore blend very differently, and a layer drawn one pixel off shows
  // in the comparison.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) t.row(y)[x * 4 + 3] = static_cast<std::uint8_t>((x * 37 + y * 11) & 0xFF);
  return t;
}

// An absent `dirty` and an empty one mean opposite things: nullopt is a source that cannot say
// what changed, so everything counts as changed, while an empty list says the picture is the same
// as before.
source::CapturedFrame frame_of(const surface::BgraTexture& t, std::optional<std::vector<Rect>> dirty = std::nullopt) {
  source::CapturedFrame f;
  f.texture = t;
  f.width = t.width;
  f.height = t.height;
  f.dirty = std::move(dirty);
  return f;
}

// The picture drawn whole by a compositor that has seen nothing before.
Planes whole(const CompositorParams& p, const surface::BgraTexture& picture, const std::vector<OverlayLayer>& layers) {
  // A fresh compositor has no earlier canvas to build on and the frame carries no `dirty`, so
  // nothing from a partial drawing can leak into the reference.
  auto c = make(p);
  auto canvas = c.compose(frame_of(picture), layers);
  EXPECT_TRUE(canvas.has_value());
  return planes(*canvas);
}

// One step: the next picture and layers, composed after `before`, checked against a whole drawing and
// against the blocks that really differ. With `hold`, the previous canvas is still held by its user.
void check_step(Compositor& c, const CompositorParams& p, const surface::BgraTexture& before_pic,
                const std::vector<OverlayLayer>& before_layers, const surface::BgraTexture& after_pic,
                const std::vector<Rect>& dirty, const std::vector<OverlayLayer>& after_layers, bool hold) {
  std::optional<surface::Nv12Texture> held;
  Planes held_planes;
  {
    // `first` lives in an inner scope so that its handle is gone before the next compose. Without
    // `hold` the user then keeps nothing and the canvas may be drawn over in place; with `hold`
    // the copy in `held` keeps it in use, and its pixels are recorded for comparison.
    auto first = c.compose(frame_of(before_pic), before_layers);
    ASSERT_TRUE(first.has_value());
    if (hold) {
      held = *first;
      held_planes = planes(*held);
    }
  }

  auto next = c.compose(frame_of(after_pic, dirty), after_layers);
  ASSERT_TRUE(next.has_value());
  const Planes want = whole(p, after_pic, after_layers);
  EXPECT_TRUE(planes(*next) == want) << "the canvas drawn in part differs from the one drawn whole";
  // The real differences come from two whole drawings, not from the canvases of `c`, so a mistake
  // in the partial drawing cannot hide a block that should have been reported.
  const auto differ = differing_blocks(whole(p, before_pic, before_layers), want, p.width, p.height);
  // The check runs one way: a changed block that is not flagged fails, while a flagged block that
  // did not change passes. Reporting too much is allowed, reporting too little is not.
  EXPECT_EQ(unflagged(c.changes(), differ), "") << "blocks that changed but are not reported";
  if (hold) {
    EXPECT_NE(held->y_plane(), next->y_plane());
    EXPECT_TRUE(planes(*held) == held_planes) << "a held canvas was written";
  }
}

struct Case {
  std::string name;
  CompositorParams params;
  std::uint32_t sw, sh;
  std::vector<Rect> dirty;  // also where the picture is scribbled over
};

TEST(CompositorPartial, SourceChangesMatchAWholeDrawing) {
  const CompositorParams same{.width = 64, .height = 48, .range = ColorRange::Limited};
  // Positions are chosen around the 16-pixel blocks. At 4:1 up, source pixel (4, 4) begins at
  // canvas (16, 16), the start of a block, and (3, 7) ends at (15, 31), the end of one. In the
  // centred case the picture is shifted by (-16, -14), so the area at (30, 20) lands on columns
  // 14..16 across a block edge, and the one at (0, 0) falls off the canvas.
  const Case cases[] = {
      {"inside one band", same, 64, 48, {{5, 20, 6, 4}}},
      {"one pixel on an odd row", same, 64, 48, {{33, 17, 1, 1}}},
      {"across bands", same, 64, 48, {{10, 12, 30, 30}}},
      {"two areas", same, 64, 48, {{0, 0, 3, 3}, {50, 40, 14, 8}}},
      {"at the edges", same, 64, 48, {{0, 0, 64, 1}, {63, 0, 1, 48}, {0, 47, 64, 1}}},
      {"reaching outside the content", same, 64, 48, {{-5, 40, 100, 100}}},
      {"canvas not a multiple of 16", {.width = 70, .height = 50}, 70, 50, {{66, 46, 4, 4}, {20, 31, 2, 2}}},
      {"crop", {.width = 48, .height = 36, .crop = Rect{8, 6, 48, 36}}, 72, 56, {{4, 4, 10, 10}, {50, 38, 20, 10}}},
      {"crop, outside it only", {.width = 48, .height = 36, .crop = Rect{8, 6, 48, 36}}, 72, 56, {{60, 0, 12, 56}}},
      {"scaled down with bars", {.width = 64, .height = 48, .policy = ScalePolicy::Fit}, 100, 60, {{40, 20, 3, 3}}},
      {"scaled down 2:1", {.width = 64, .height = 48}, 128, 96, {{63, 47, 1, 1}, {0, 90, 4, 6}}},
      {"scaled down 4:1", {.width = 32, .height = 32}, 128, 128, {{61, 61, 1, 1}}},
      // The filter spreads a source pixel over about 8 canvas pixels, across the edge of its block.
      {"scaled up 4:1, change at a block's start", {.width = 64, .height = 48}, 16, 12, {{4, 4, 1, 1}}},
      {"scaled up 4:1, change at a block's end", {.width = 64, .height = 48}, 16, 12, {{3, 7, 1, 1}}},
      {"scaled down 2.5:1", {.width = 64, .height = 48}, 160, 120, {{39, 39, 2, 2}, {80, 40, 1, 1}}},
      {"scaled up, cut off", {.width = 64, .height = 48, .policy = ScalePolicy::Fill}, 40, 20, {{19, 9, 2, 2}}},
      {"crop and scale", {.width = 64, .height = 48, .crop = Rect{10, 10, 90, 50}}, 120, 80, {{30, 30, 5, 1}}},
      {"centred, larger than the canvas", {.width = 48, .height = 32, .policy = ScalePolicy::Center}, 80, 60,
       {{30, 20, 3, 3}, {0, 0, 10, 10}}},
  };
  for (const Case& k : cases) {
    // Both ways of starting the second canvas are covered: over the previous one when it is free,
    // and in other memory when it is held.
    for (bool hold : {false, true}) {
      SCOPED_TRACE(k.name + (hold ? ", previous canvas held" : ""));
      const auto before = noise(k.sw, k.sh, 1);
      auto after = copy(before);
      // Exactly the areas named in `dirty` are rewritten, so the report given to the compositor is
      // true. Rewriting more than is reported would make the comparison with a whole drawing fail.
      for (std::size_t i = 0; i < k.dirty.size(); ++i) scribble(after, k.dirty[i], 100 + unsigned(i));
      auto c = make(k.params);
      check_step(c, k.params, before, {}, after, k.dirty, {}, hold);
    }
  }
}

TEST(CompositorPartial, LayerChangesMatchAWholeDrawing) {
  const CompositorParams p{.width = 96, .height = 64, .range = ColorRange::Full};
  const auto picture = noise(96, 64, 3);
  const auto halo = translucent(32, 32, 4);
  const auto ring = translucent(32, 32, 5);
  const auto mark = translucent(20, 10, 6);
  auto camera = noise(16, 12, 7);
  const OverlayLayer cam{{60, 40, 32, 24}, camera, 1.0f};
  const OverlayLayer wm{{4, 50, 20, 10}, mark, 0.6f};
  // With `redraw_camera` the camera has to be the first layer of `after`, because the test marks
  // after[0].
  struct LayerCase {
    std::string name;
    std::vector<OverlayLayer> before, after;
    bool redraw_camera = false;
  };
  // When a layer moves, shrinks or ends, its old area must be drawn again as well as its new one.
  // Where the camera appears, it goes in at index 0 and pushes the unchanged halo to index 1; the
  // two overlap on columns 60..73 and rows 40..53, so their order matters. In the last case
  // nothing but the source rect differs.
  const LayerCase cases[] = {
      {"cursor halo moves", {{{10, 10, 24, 24}, halo, 0.5f}}, {{{40, 20, 24, 24}, halo, 0.5f}}},
      {"click ring grows and fades", {{{30, 5, 12, 12}, ring, 1.0f}}, {{{26, 1, 20, 20}, ring, 0.4f}}},
      {"click ring ends", {wm, {{30, 5, 12, 12}, ring, 1.0f}}, {wm}},
      {"watermark drawn first", {}, {wm}},
      {"camera picture rewritten", {cam, wm}, {cam, wm}, true},
      {"camera appears under a halo", {{{50, 30, 24, 24}, halo, 0.8f}}, {cam, {{50, 30, 24, 24}, halo, 0.8f}}},
      {"part of a texture", {{{8, 8, 16, 16}, ring, 1.0f, Rect{0, 0, 16, 16}}},
       {{{8, 8, 16, 16}, ring, 1.0f, Rect{16, 16, 16, 16}}}},
  };
  for (const LayerCase& k : cases) {
    for (bool hold : {false, true}) {
      SCOPED_TRACE(k.name + (hold ? ", previous canvas held" : ""));
      // An earlier run may have left the rewritten camera picture behind, so it is put back before
      // the first canvas and the reference are drawn.
      scribble(camera, {0, 0, 16, 12}, 7);
      auto c = make(p);
      // Drawn before the camera is rewritten below; afterwards the starting state could no longer
      // be reproduced.
      const Planes first_planes = whole(p, picture, k.before);
      std::optional<surface::Nv12Texture> held;
      {
        auto first = c.compose(frame_of(picture), k.before);
        ASSERT_TRUE(first.has_value());
        if (hold) held = *first;
      }
      std::vector<OverlayLayer> after = k.after;
      if (k.redraw_camera) {
        scribble(camera, {0, 0, 16, 12}, 8);
        // Both lists hold the camera with the same rectangle, texture and alpha, so this flag is
        // the only thing that tells them apart.
        after[0].redrawn = true;
      }
      // The empty list says the picture is unchanged, so whatever differs must be found from the
      // layers alone.
      auto next = c.compose(frame_of(picture, std::vector<Rect>{}), after);
      ASSERT_TRUE(next.has_value());
      const Planes want = whole(p, picture, after);
      EXPECT_TRUE(planes(*next) == want);
      EXPECT_EQ(unflagged(c.changes(), differing_blocks(first_planes, want, p.width, p.height)), "");
      if (held) {
        EXPECT_TRUE(planes(*held) == first_planes) << "a held canvas was written";
      }
    }
  }
}

// A long run of random changes of the picture and of a moving cursor halo, through a scaled placement:
// every canvas equals the whole drawing of its picture and the changes cover what differs.
TEST(CompositorPartial, RandomSequenceStaysExact) {
  // The crop and the canvas are both 5:3, so the picture fills the canvas without bars at a scale
  // of 8/15. Most changed areas then begin and end between canvas pixels, which tests the rounding
  // of the area to redraw.
  const CompositorParams p{.width = 80, .height = 48, .crop = Rect{4, 2, 150, 90}, .policy = ScalePolicy::Fit};
  auto c = make(p);
  // The fixed seed makes a failing step repeatable. Values are reduced with % instead of a
  // standard distribution, whose results may differ between libraries.
  std::mt19937 rng(11);
  auto picture = noise(160, 100, 12);
  const auto halo = translucent(16, 16, 13);
  std::vector<OverlayLayer> layers;
  Planes previous;
  std::vector<surface::Nv12Texture> held;
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    std::vector<Rect> dirty;
    for (unsigned n = rng() % 3; n > 0; --n) {
      // x runs from -5 to 164 and y from -5 to 104 on a 160×100 picture, so areas may hang over an
      // edge or miss the picture altogether.
      const Rect r{int(rng() % 170) - 5, int(rng() % 110) - 5, std::uint32_t(1 + rng() % 30),
                   std::uint32_t(1 + rng() % 20)};
      scribble(picture, r, rng());
      dirty.push_back(r);
    }
    layers.clear();
    // About two steps in three have a halo, so it also appears and disappears between steps, and
    // it may lie partly or wholly off the canvas.
    if (rng() % 3 != 0) layers.push_back({{int(rng() % 90) - 10, int(rng() % 60) - 10, 20, 20}, halo, 0.7f});
    auto canvas = c.compose(frame_of(picture, step == 0 ? std::nullopt : std::optional(dirty)), layers);
    ASSERT_TRUE(canvas.has_value());
    const Planes want = whole(p, picture, layers);
    // Stops at the first mismatch, since later canvases are built on this one and would only
    // repeat the error.
    ASSERT_TRUE(planes(*canvas) == want);
    // Step 0 has no canvas before it to compare with.
    if (!previous.empty()) {
      EXPECT_EQ(unflagged(c.changes(), differing_blocks(previous, want, p.width, p.height)), "");
    }
    previous = want;
    // Now and then the user keeps a canvas a while, as an encoder with a queue does.
    if (rng() % 4 == 0) held.push_back(*canvas);
    if (held.size() > 3) held.erase(held.begin());
  }
}

TEST(CompositorPartial, WhatCountsAsAllOrNothingChanged) {
  const CompositorParams p{.width = 64, .height = 32};
  auto c = make(p);
  const auto picture = noise(64, 32, 1);
  const std::vector<OverlayLayer> layers{{{4, 4, 8, 8}, translucent(8, 8, 2), 0.5f}};
  auto all = [&] { return std::all_of(c.changes().flags().begin(), c.changes().flags().end(), [](auto f) { return f; }); };
  ASSERT_TRUE(c.compose(frame_of(picture, std::vector<Rect>{}), layers).has_value());
  EXPECT_TRUE(all()) << "the first canvas is new everywhere, whatever the source says";
  ASSERT_TRUE(c.compose(frame_of(picture, std::vector<Rect>{}), layers).has_value());
  EXPECT_FALSE(c.changes().any()) << "the same picture and layers again change nothing";
  ASSERT_TRUE(c.compose(frame_of(picture), layers).has_value());
  EXPECT_TRUE(all()) << "a source that cannot say what changed";
  // The empty list claims no change, but a 32×32 picture is placed with bars where the 64×32 one
  // filled the canvas, so the claim cannot be used.
  ASSERT_TRUE(c.compose(frame_of(noise(32, 32, 3), std::vector<Rect>{}), layers).has_value());
  EXPECT_TRUE(all()) << "a new source size places the picture anew";
}

TEST(CompositorPartial, HeldCanvasesAreNeverWrittenAndFreeOnesAreReused) {
  // Five canvases are held from a ring of two, so compose has to go on delivering when every
  // canvas of the ring is in use.
  const CompositorParams p{.width = 32, .height = 32, .ring = 2};
  auto c = make(p);
  auto picture = noise(32, 32, 1);
  std::vector<surface::Nv12Texture> held;
  std::vector<Planes> when_returned;
  for (unsigned i = 0; i < 5; ++i) {
    // The areas start at x = 0, 4, 8, 12 and 16 and overlap, so each canvas needs the pixels of
    // the one before it as well as its own change.
    const Rect changed{int(i) * 4, 0, 8, 8};
    scribble(picture, changed, i);
    auto canvas = c.compose(frame_of(picture, i == 0 ? std::nullopt : std::optional(std::vector{changed})), {});
    ASSERT_TRUE(canvas.has_value());
    held.push_back(*canvas);
    when_returned.push_back(planes(*canvas));
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(planes(held[i]) == when_returned[i]) << "canvas " << i << " was written while held";
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(held[i].y_plane(), held[j].y_plane());
  }
  held.clear();
  // Nobody holds the last canvas any more: the next ones are drawn into it in place.
  const std::uint8_t* first = nullptr;
  // `canvas` dies at the end of each pass, which frees it again for the next one.
  for (unsigned i = 0; i < 3; ++i) {
    scribble(picture, {0, 0, 32, 32}, 20 + i);
    auto canvas = c.compose(frame_of(picture, std::vector<Rect>{{0, 0, 32, 32}}), {});
    ASSERT_TRUE(canvas.has_value());
    if (!first) first = canvas->y_plane();
    EXPECT_EQ(canvas->y_plane(), first);
  }
  // Five held canvases and three reused ones: the count follows the frames composed, not the
  // memory used.
  EXPECT_EQ(c.frame_count(), 8u);
}

}  // namespace
}  // namespace qor::capture::compositor
