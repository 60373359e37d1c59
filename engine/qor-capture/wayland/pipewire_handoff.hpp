#pragma once
// Pictures and the cursor pass from the stream's real-time thread to the thread that converts them. The
// stream must give every buffer back in the cycle that brought it, and a whole picture's conversion can
// outlast a cycle: so the stream's thread only copies the picture's raw bytes into a slot of its own, and
// the converting thread takes the newest when it is free. Three slots: one being filled, one waiting, one
// being converted. Handing over holds the lock only to swap two slots, and allocates nothing: the slots'
// room is given beforehand, while the stream's thread is kept out.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "qor-capture/wayland/pipewire_frames.hpp"
#include "qor-capture/wayland/pipewire_intake.hpp"

namespace qor::capture::pipewire_handoff {

// Room for three slots, made on a thread that may allocate; nothing when the memory cannot be had.
using Rooms = std::array<std::unique_ptr<std::uint8_t[]>, 3>;
std::optional<Rooms> make_rooms(std::size_t bytes);

class Handoff {
 public:
  // What the converting side has to do: the newest picture published, if one was, and otherwise the
  // time the cursor first moved over the picture it has, if it did.
  struct Delivery {
    pipewire_intake::RawPicture* picture = nullptr;
    std::optional<std::int64_t> cursor_moved_ns;
  };

  // The stream's side: the slot to fill, then `publish`. A picture published before the converting side
  // took the last one replaces it, and what that one changed or moved counts for this one.
  pipewire_intake::RawPicture& slot() { return *filling_; }
  void publish();
  // The stream's side: the cursor moved at `now_ns` and no picture came with it.
  void cursor_moved(std::int64_t now_ns);
  // Gives each slot `bytes` bytes of `rooms` as its spare, handing back in `rooms` what they replace.
  // Never while the stream's side is filling a slot.
  void give_rooms(Rooms& rooms, std::size_t bytes);

  // The converting side: what came since the last call, once something has; nothing once closed. The
  // picture is the caller's until its next call.
  std::optional<Delivery> take();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<pipewire_intake::RawPicture, 3> slots_;
  pipewire_intake::RawPicture* filling_ = &slots_[0];
  pipewire_intake::RawPicture* waiting_ = &slots_[1];
  pipewire_intake::RawPicture* converting_ = &slots_[2];
  bool fresh_ = false;
  std::optional<std::int64_t> cursor_moved_ns_;
  bool closed_ = false;
};

// The cursor from the stream's thread to the converting one, without a lock. The position, which most
// updates carry alone, goes into one word. A new shape (its hotspot and bitmap, or none shown) is copied
// whole; a shape not yet taken when a newer one comes is dropped, since each carries all of the shape.
class CursorHandoff {
 public:
  // The stream's side: a buffer's cursor metadata (`size` bytes at `data`, the compositor's memory);
  // whether it said anything. A shape larger than the room given is left out: the cursor keeps its last.
  bool put(const void* data, std::size_t size);
  // Gives each shape slot `bytes` bytes of `rooms` as its spare, handing back what they replace. Never
  // while `put` runs.
  void give_rooms(Rooms& rooms, std::size_t bytes);

  // The converting side: brings `cache` up to what was put.
  void apply_to(pipewire_frames::CursorCache& cache);

 private:
  struct Shape {
    pipewire_intake::Room room;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };
  static constexpr std::uint8_t kFresh = 4;

  std::array<Shape, 3> shapes_;
  // A triple buffer: the stream's side fills `back_`, the converting side reads `front_`, and the one
  // between them (with kFresh when it is newer than `front_`) changes hands by exchange.
  std::uint8_t back_ = 0;
  std::uint8_t front_ = 1;
  std::atomic<std::uint8_t> middle_{2};
  std::atomic<std::uint64_t> position_{0};
  std::atomic<bool> positioned_{false};
};

}  // namespace qor::capture::pipewire_handoff
