#pragma once
// Pictures pass from the stream's real-time thread to the thread that converts them. The stream must
// give every buffer back in the cycle that brought it, and a whole picture's conversion can outlast a
// cycle: so the stream's thread only copies the picture's raw bytes into a slot of its own, and the
// converting thread takes the newest when it is free. Three slots: one being filled, one waiting, one
// being converted. Handing over holds the lock only to swap two slots, and allocates nothing.

#include <array>
#include <condition_variable>
#include <mutex>

#include "qor-capture/wayland/pipewire_intake.hpp"

namespace qor::capture::pipewire_handoff {

class Handoff {
 public:
  // The stream's side: the slot to fill, then `publish`. A picture published before the converting side
  // took the last one replaces it, and what that one changed or moved counts for this one.
  pipewire_intake::RawPicture& slot() { return *filling_; }
  void publish();

  // The converting side: the newest picture published, once there is one; null once closed. The
  // picture is the caller's until its next call.
  pipewire_intake::RawPicture* take();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<pipewire_intake::RawPicture, 3> slots_;
  pipewire_intake::RawPicture* filling_ = &slots_[0];
  pipewire_intake::RawPicture* waiting_ = &slots_[1];
  pipewire_intake::RawPicture* converting_ = &slots_[2];
  bool fresh_ = false;
  bool closed_ = false;
};

}  // namespace qor::capture::pipewire_handoff
