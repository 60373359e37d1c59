#include "qor-encode/input_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qor::encode::input_queue {
namespace {

struct Frame {
  int n = 0;
  bool keyframe = false;
};

std::vector<Frame> contents(InputQueue<Frame> q) {
  std::vector<Frame> out;
  for (; !q.empty(); q.pop_front()) out.push_back(q.front());
  return out;
}

// An encoder that takes nothing: the queue stays at its bound, keeps the newest frames, and counts
// every frame it let go.
TEST(InputQueue, AStalledEncoderCostsTheOldestFramesNeverMemory) {
  InputQueue<Frame> q;
  int dropped = 0;
  for (int n = 0; n < 1000; ++n) {
    dropped += q.push({n, false});
    ASSERT_LE(q.size(), kMaxWaiting);
  }
  EXPECT_EQ(dropped, 1000 - static_cast<int>(kMaxWaiting));
  EXPECT_EQ(q.dropped(), 1000u - kMaxWaiting);
  const auto left = contents(q);
  ASSERT_EQ(left.size(), kMaxWaiting);
  for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i].n, static_cast<int>(1000 - kMaxWaiting + i));
}

TEST(InputQueue, AKeyframeIsNeverDroppedWithItsFrame) {
  const struct {
    std::size_t limit;
    std::vector<int> keyframes;  // frame numbers pushed as keyframes
    std::vector<int> expect;     // keyframes in the queue after frames 0..5, by frame number
  } cases[] = {
      {3, {0}, {3}},        // dropped at once: the next waiting frame takes it
      {3, {0, 1}, {3}},     // two dropped in a row: one keyframe is enough
      {3, {4}, {4}},        // still waiting: untouched
      {1, {4}, {5}},        // the only waiting frame: the new one takes it
      {8, {0, 2}, {0, 2}},  // nothing dropped
  };
  for (const auto& c : cases) {
    InputQueue<Frame> q(c.limit);
    for (int n = 0; n < 6; ++n) {
      bool key = false;
      for (int k : c.keyframes) key = key || k == n;
      q.push({n, key});
    }
    std::vector<int> keys;
    for (const auto& f : contents(q)) {
      if (f.keyframe) keys.push_back(f.n);
    }
    EXPECT_EQ(keys, c.expect) << "limit " << c.limit;
  }
}

}  // namespace
}  // namespace qor::encode::input_queue
