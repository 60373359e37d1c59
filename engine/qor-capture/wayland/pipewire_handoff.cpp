#include "qor-capture/wayland/pipewire_handoff.hpp"

#include <utility>

namespace qor::capture::pipewire_handoff {

void Handoff::publish() {
  {
    std::lock_guard lock(mu_);
    pipewire_intake::RawPicture& now = *filling_;
    if (fresh_) {
      const pipewire_intake::RawPicture& replaced = *waiting_;
      now.cursor_moved |= replaced.cursor_moved;
      // The damage of another place of the stream cannot join this one's.
      if (!replaced.damage_known || replaced.area != now.area) {
        now.damage_known = false;
      } else if (now.damage_known) {
        now.damage.mark(replaced.damage);
      }
    }
    std::swap(filling_, waiting_);
    fresh_ = true;
  }
  cv_.notify_one();
}

pipewire_intake::RawPicture* Handoff::take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fresh_ || closed_; });
  if (closed_) return nullptr;
  std::swap(converting_, waiting_);
  fresh_ = false;
  return converting_;
}

void Handoff::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace qor::capture::pipewire_handoff
