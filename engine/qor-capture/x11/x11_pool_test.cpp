/*
 * Checks when a slot becomes free again and what a rebuild does to frames still held. The tests
 * fill the slots with plain memory and watch the wake descriptor, so they need no X server.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <optional>
#include <thread>

// Brings Xlib: last, its macros clash with other headers.
#include "qor-capture/x11/x11_pool.hpp"

namespace qor::capture::x11_pool {
namespace {

// A timeout of 0 only asks whether a wake is pending.
bool woken(const BufferPool& pool, int timeout_ms) {
  pollfd p{pool.wake_fd(), POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}


TEST(BufferPool, ASlotComesBackWhenItsLastHolderLetsGoOnAnyThread) {
  BufferPool pool;
  pool.rebuild(2, {64, 32});
  for (std::size_t i = 0; i < 2; ++i) pool[i].memory.texture = surface::allocate_bgra(64, 32);
  EXPECT_EQ(pool.free_slot(std::nullopt), 0u);
  EXPECT_EQ(pool.free_slot(0), 1u) << "the last frame's slot is taken only when no other is free";

  auto a = pool.hand_out(0);
  auto copy = a;
  auto b = pool.hand_out(1);
  EXPECT_EQ(pool.free_slot(std::nullopt), std::nullopt);
  a = {};
  EXPECT_EQ(pool.free_slot(std::nullopt), std::nullopt) << "a copy still holds the slot";
  EXPECT_FALSE(woken(pool, 0));

  // Dropped on another thread, as a frame's consumer may do; the join makes the release complete
  // before the checks.
  std::thread consumer([&] { copy = {}; });
  consumer.join();
  EXPECT_TRUE(woken(pool, 10'000)) << "the release did not wake the waiting grab";
  pool.clear_wake();
  EXPECT_FALSE(woken(pool, 0));
  // Slot 1 is still held by `b`, so the free slot must be 0.
  EXPECT_EQ(pool.free_slot(1), 0u);
}

TEST(BufferPool, AFrameOfAnOldPoolKeepsItsPixelsAndFreesNothingNew) {
  BufferPool pool;
  pool.rebuild(2, {64, 32});
  pool[0].memory.texture = surface::allocate_bgra(64, 32);
  pool[0].memory.texture.row(5)[7] = 42;
  auto old = pool.hand_out(0);
  pool.rebuild(2, {128, 64});
  pool[0].memory.texture = surface::allocate_bgra(128, 64);
  auto fresh = pool.hand_out(0);
  EXPECT_EQ(old.row(5)[7], 42);
  old = {};
  EXPECT_EQ(pool.free_slot(0), 1u);
  // `fresh` holds slot 0, so slot 1 comes back although it is the last one; had the old frame
  // freed slot 0, the answer would be 0.
  EXPECT_EQ(pool.free_slot(1), 1u) << "an old frame freed a slot of the new pool";
}

}  // namespace
}  // namespace qor::capture::x11_pool
