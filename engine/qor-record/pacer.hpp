#pragma once
// The video thread's frame clock: one encoder sample per frame slot on the recording clock, repeats for
// slots without a new canvas, a skip after a backlog of more than a second, and forced keyframes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "qor-core/clock.hpp"
#include "qor-core/errors.hpp"

namespace qor::record::pacer {

// Length of one frame slot in 100-ns units: fps_den × 10,000,000 ÷ max(fps_num, 1), truncated.
std::uint64_t slot_interval(std::uint32_t fps_num, std::uint32_t fps_den);

// Where the pictures of a recording that ends at recording time `end` stop: a slot belongs to it when it
// starts before this. The slot length is truncated to 100 ns, so the slot that would start exactly at
// the end starts up to one unit per slot early, and only this allowance keeps it out.
constexpr std::int64_t picture_end(std::int64_t end, std::uint64_t interval) {
  if (end <= 0) return end;
  return end - end / static_cast<std::int64_t>(std::max<std::uint64_t>(interval, 1));
}

// The least distance between forced keyframes (100-ns units). Keyframes open every fragment, and come
// at least as often as the keyframe interval asks; the pacer places them all, as the encoder counts
// frames and would put its own one slot off the fragment's start.
std::int64_t keyframe_spacing(std::uint32_t segment_millis, float keyframe_interval_s);

// A backlog longer than this (100-ns units) is skipped instead of filled, once the first picture is in.
inline constexpr std::int64_t kMaxBehind = 10'000'000;

struct Counters {
  std::uint64_t frames = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
};

class FramePacer {
 public:
  // `start_time` is the recording's start on `clock`; `keyframe_spacing` the least distance between
  // forced keyframes; all in 100-ns units.
  FramePacer(core::clock::Clock& clock, std::int64_t start_time, std::uint64_t interval, std::int64_t keyframe_spacing);

  // Time since the recording's start by the clock, 0 before it.
  std::int64_t recording_time() const;

  // One pass at recording time `t`: submits every slot up to `t` through `submit(time, keyframe)`
  // (a `core::Status`), the first with the fresh canvas and the rest as repeats, and clears `fresh`
  // once it submitted. Without a fresh canvas a slot is repeated only once it is half a period old.
  // The first failed submission ends the pass with its error.
  template <class Submit>
  core::Status pass(std::int64_t t, bool& fresh, Submit&& submit);

  // Before a picture grabbed at recording time `grabbed` replaces the current canvas: the slots that
  // ended before that instant get the current canvas (the first of them as its own submission when
  // `fresh`), so the new picture goes into the slot that holds its grab instant, never an earlier
  // one. The first picture of a recording fills the slots from the recording's start: there is no
  // earlier one, and a video that began only once its pipeline was open would leave the recording's
  // first moments (its sound's too) without a picture.
  template <class Submit>
  core::Status picture_grabbed(std::int64_t grabbed, bool& fresh, Submit&& submit);

  // The recording ends at recording time `end`: no slot from there on is ever submitted.
  void end_at(std::int64_t end) { end_ = picture_end(end, interval_); }

  // At the recording's stop, recording time `end`: every slot that began before it gets the current
  // canvas, so a thread that was late to see the stop still gives the recording its full length.
  template <class Submit>
  core::Status finish_at(std::int64_t end, bool& fresh, Submit&& submit) {
    end_at(end);
    if (counters_.frames == 0) return {};
    catch_up(*end_ - 1);
    return submit_until(*end_ - 1, fresh, submit);
  }

  // Makes the next submitted slot a keyframe and counts the spacing from it.
  void request_keyframe() { keyframe_requested_ = true; }

  const Counters& counters() const { return counters_; }
  std::int64_t next_slot() const { return slot_; }

 private:
  void catch_up(std::int64_t t);
  // Submits every slot up to `due`: the first with the canvas (when `fresh`), the rest as repeats.
  template <class Submit>
  core::Status submit_until(std::int64_t due, bool& fresh, Submit&& submit);

  core::clock::Clock* clock_;
  std::int64_t start_time_;
  std::uint64_t interval_;
  std::int64_t keyframe_spacing_;
  std::int64_t slot_ = 0;
  std::int64_t last_keyframe_ = 0;
  bool keyframe_requested_ = false;
  // Where the slots start, once the first picture's grab instant is known.
  std::optional<std::int64_t> origin_;
  // Slots from this time on are past the recording's end (absent while it runs).
  std::optional<std::int64_t> end_;
  Counters counters_;
};

template <class Submit>
core::Status FramePacer::pass(std::int64_t t, bool& fresh, Submit&& submit) {
  catch_up(t);
  // A capture that comes late within its period must not find its slot already taken by a repeat
  // (a steady source whose frames land just after the slots would alternate repeats and lost frames).
  const std::int64_t due = fresh ? t : t - static_cast<std::int64_t>(interval_ / 2);
  return submit_until(due, fresh, submit);
}

template <class Submit>
core::Status FramePacer::picture_grabbed(std::int64_t grabbed, bool& fresh, Submit&& submit) {
  if (counters_.frames == 0) {
    origin_ = 0;
    return {};
  }
  // A backlog past the skip is the next pass's to skip.
  if (grabbed - slot_ > kMaxBehind) return {};
  return submit_until(grabbed - static_cast<std::int64_t>(interval_), fresh, submit);
}

template <class Submit>
core::Status FramePacer::submit_until(std::int64_t due, bool& fresh, Submit&& submit) {
  if (end_) due = std::min(due, *end_ - 1);
  if (due < slot_) return {};
  bool first = true;
  while (slot_ <= due) {
    // The slot length is truncated to 100 ns, so n slots fall up to n units short of n periods: that
    // much slack puts the keyframe on the slot that starts the fragment, not on the one after it.
    const std::int64_t since = slot_ - last_keyframe_;
    const std::int64_t truncated = since / static_cast<std::int64_t>(std::max<std::uint64_t>(interval_, 1));
    bool keyframe = std::exchange(keyframe_requested_, false);
    if (keyframe || since + truncated >= keyframe_spacing_) {
      keyframe = true;
      last_keyframe_ = slot_;
    }
    if (core::Status s = submit(slot_, keyframe); !s) return s;
    if (!(first && fresh)) ++counters_.duplicated;
    first = false;
    ++counters_.frames;
    slot_ += static_cast<std::int64_t>(interval_);
  }
  fresh = false;
  return {};
}

}  // namespace qor::record::pacer
