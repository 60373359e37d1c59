#pragma once
// Canvases waiting for an encoder that does not take input now. The wait is bounded: an encoder that
// falls behind costs frames, counted, never memory without limit.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace qor::encode::input_queue {

// The most canvases a hardware encoder keeps waiting (at 60 fps, 133 ms of pictures).
inline constexpr std::size_t kMaxWaiting = 8;

// `Frame` has a `bool keyframe`.
template <class Frame>
class InputQueue {
 public:
  explicit InputQueue(std::size_t limit = kMaxWaiting) : limit_(limit < 1 ? 1 : limit) {}

  // Appends `frame`; when the queue is full the oldest waiting frame is dropped first, and a keyframe
  // it was to be goes to the frame after it. True when a frame was dropped.
  bool push(Frame frame) {
    bool dropped = false;
    if (frames_.size() >= limit_) {
      const bool keyframe = frames_.front().keyframe;
      frames_.pop_front();
      ++dropped_;
      dropped = true;
      if (keyframe) (frames_.empty() ? frame : frames_.front()).keyframe = true;
    }
    frames_.push_back(std::move(frame));
    return dropped;
  }

  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }
  const Frame& front() const { return frames_.front(); }
  void pop_front() { frames_.pop_front(); }
  // Frames dropped since the queue was made.
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::deque<Frame> frames_;
  std::size_t limit_;
  std::uint64_t dropped_ = 0;
};

}  // namespace qor::encode::input_queue
