#pragma once
// The pictures and the cursor a PipeWire stream delivers, from the stream's real-time cycle to the
// frames its owner takes. The cycle takes every buffer that is waiting, copies only the newest picture
// out and gives every buffer back before it returns; a thread of our own converts the copy into a
// texture. The cycle never takes a lock that another thread holds while it logs, allocates or waits:
// the one it shares with the stream's format is held by the others only for swaps, and the owner's
// lock (`mu`) is never its. The room it copies into is made when the format and buffers are set.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "qor-capture/wayland/pipewire_frames.hpp"
#include "qor-capture/wayland/pipewire_handoff.hpp"
#include "qor-capture/wayland/pipewire_intake.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"
#include "qor-core/thread.hpp"

struct pw_buffer;

namespace qor::capture::pipewire_receive {

// The stream's queue of buffers, as the cycle sees it.
class BufferQueue {
 public:
  virtual ~BufferQueue() = default;
  // The next buffer waiting; null when none is.
  virtual pw_buffer* dequeue() = 0;
  // Gives a buffer back to the compositor.
  virtual void queue(pw_buffer* buffer) = 0;
};

class Receiver {
 public:
  // `cursor_meta`: the cursor comes as metadata; `region`: only that part of the stream is recorded;
  // `textures`: pictures held at once by frames and the store before a picture is lost.
  Receiver(bool cursor_meta, std::optional<core::Rect> region, std::size_t textures, bool report_dirty);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Starts the converting thread; `label` names the source in the log.
  core::Result<void> start(std::string label);
  // Nothing more is converted once the picture under way is; waits for the converting thread.
  void close();

  // On the stream's loop thread. The format the stream agreed (nothing for one we do not take), with
  // room for its pictures.
  void set_format(std::optional<pipewire_frames::PixelFormat> format, core::Size size);
  // A buffer PipeWire made for the stream: room for what it can hold, and its memory counts as readable.
  void add_buffer(pw_buffer& buffer);
  core::Size size();

  // On the stream's data thread, in the graph's cycle.
  void process(BufferQueue& buffers);

  // Pictures the compositor sent (also those a newer one replaced before it was copied), and those that
  // could not be read whole.
  std::uint64_t pictures() const { return pictures_.load(); }
  std::uint64_t unreadable() const { return unreadable_.load(); }

  // The owner's side: frames are taken from `store` under `mu`, and `cv` tells when one came.
  std::mutex mu;
  std::condition_variable cv;
  pipewire_frames::FrameStore store;
  // Pictures lost for want of a texture, under `mu`.
  std::uint64_t lost = 0;

 private:
  bool hand_over(pw_buffer& buffer, bool cursor_moved);
  void convert();
  // Makes room of `bytes` for each picture slot (`cursor` false) or cursor slot when they have less.
  void give_room(bool cursor, std::size_t bytes);

  bool cursor_meta_;
  std::string label_;

  // What the buffers carry: the format is set on the loop's thread, the buffers are read on the
  // stream's data thread, which holds this through its cycle.
  std::mutex intake_mu_;
  pipewire_intake::Intake intake_;
  pipewire_handoff::Handoff handoff_;
  pipewire_handoff::CursorHandoff cursor_;
  // Room given so far, on the loop's thread.
  std::size_t picture_room_ = 0;
  std::size_t cursor_room_ = 0;
  std::atomic<std::uint64_t> pictures_{0};
  std::atomic<std::uint64_t> unreadable_{0};

  // On the converting thread: the cursor as the stream last described it, so that a picture converted
  // after the cursor moved on shows it where it is now.
  pipewire_frames::CursorCache cursor_cache_;
  bool dropped_logged_ = false;
  core::NamedThread converter_;
};

}  // namespace qor::capture::pipewire_receive
