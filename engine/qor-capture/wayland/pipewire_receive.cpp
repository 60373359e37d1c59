#include "qor-capture/wayland/pipewire_receive.hpp"

#include <utility>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/stream.h>
#include <spa/buffer/buffer.h>
#pragma GCC diagnostic pop

#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"

namespace qor::capture::pipewire_receive {
namespace {

constexpr std::string_view kLog = "qor_capture::pipewire_capture";

// Marks a buffer whose mapping reads zeros where its file once shrank under a copy: PipeWire keeps the
// mapping until it removes the buffer, so every later picture in it would pass as black.
char cut_mark;

}  // namespace

Receiver::Receiver(bool cursor_meta, std::optional<core::Rect> region, std::size_t textures, bool report_dirty)
    : store(textures, report_dirty, cursor_meta), cursor_meta_(cursor_meta), intake_(region) {}

Receiver::~Receiver() { close(); }

core::Result<void> Receiver::start(std::string label) {
  label_ = std::move(label);
  auto thread = core::NamedThread::spawn("qor-pw-convert", [this] { convert(); });
  if (!thread) return core::fail(thread.error());
  converter_ = std::move(*thread);
  return {};
}

void Receiver::close() {
  handoff_.close();
  if (converter_.joinable()) converter_.join();
}

void Receiver::set_format(std::optional<pipewire_frames::PixelFormat> format, core::Size size) {
  {
    std::lock_guard lock(intake_mu_);
    intake_.set_format(format, size);
  }
  // Rows as wide as the picture; a buffer with longer rows gets more when it is added.
  if (format) give_room(false, std::size_t{size.width} * 4 * size.height);
}

void Receiver::add_buffer(pw_buffer& buffer) {
  buffer.user_data = nullptr;
  const spa_buffer* b = buffer.buffer;
  if (!b || b->n_datas == 0) return;
  // A copy never runs past the buffer's memory.
  give_room(false, b->datas[0].maxsize);
  if (cursor_meta_) {
    if (const spa_meta* m = spa_buffer_find_meta(const_cast<spa_buffer*>(b), SPA_META_Cursor)) give_room(true, m->size);
  }
}

void Receiver::give_room(bool cursor, std::size_t bytes) {
  std::size_t& given = cursor ? cursor_room_ : picture_room_;
  if (bytes <= given) return;
  // Without it the pictures (or shapes) that need it are lost, as pictures that cannot be read.
  auto rooms = pipewire_handoff::make_rooms(bytes);
  if (!rooms) return;
  {
    std::lock_guard lock(intake_mu_);
    if (cursor) {
      cursor_.give_rooms(*rooms, bytes);
    } else {
      handoff_.give_rooms(*rooms, bytes);
    }
  }
  given = bytes;
  // The rooms replaced are freed here, once the stream's thread may run again.
}

core::Size Receiver::size() {
  std::lock_guard lock(intake_mu_);
  return intake_.size();
}

// Only the newest picture is copied out (what the others changed is found in it: their damage joined,
// or the comparison with the last picture), and every buffer is given back before this returns. It runs
// in the cycle that brought the buffer: a stream hands one buffer back to the compositor per cycle, and
// the compositor starts a cycle only with a buffer to send. Buffers given back after their own cycle pile
// up on our side whenever this falls behind, until the compositor has none left; the stream then stops
// for good. So this only copies the picture's bytes, and `convert` does the rest.
void Receiver::process(BufferQueue& buffers) {
  std::lock_guard intake_lock(intake_mu_);
  pw_buffer* newest = nullptr;
  bool cursor_moved = false;
  while (pw_buffer* b = buffers.dequeue()) {
    if (cursor_meta_) {
      if (const spa_meta* m = pipewire_intake::cursor_meta(*b->buffer)) cursor_moved |= cursor_.put(m->data, m->size);
    }
    if (!intake_.arrive(*b->buffer, b->user_data != &cut_mark)) {
      buffers.queue(b);
      continue;
    }
    if (newest) buffers.queue(newest);
    newest = b;
    ++pictures_;
  }
  bool handed = false;
  if (newest) {
    handed = hand_over(*newest, cursor_moved);
    buffers.queue(newest);
  }
  // A picture that could not be kept still brings where the cursor went: the compositor may send
  // nothing more until the next change.
  if (!handed && cursor_moved) handoff_.cursor_moved(core::clock::counter_now());
}

bool Receiver::hand_over(pw_buffer& buffer, bool cursor_moved) {
  const std::int64_t now = core::clock::counter_now();
  const spa_buffer& b = *buffer.buffer;
  if (b.n_datas == 0) return false;
  const pipewire_intake::BufferMemory memory(b.datas[0]);
  pipewire_intake::RawPicture& slot = handoff_.slot();
  if (!intake_.copy_out(b, memory, slot)) {
    ++unreadable_;
    if (memory.cut()) buffer.user_data = &cut_mark;
    return false;
  }
  slot.cursor_moved = cursor_moved;
  slot.time_ns = now;
  intake_.stored();
  handoff_.publish();
  return true;
}

// The picture is converted outside `mu`, so that the owner taking a frame never waits for a whole copy;
// and nothing is logged under it.
void Receiver::convert() {
  while (const auto got = handoff_.take()) {
    cursor_.apply_to(cursor_cache_);
    pipewire_intake::RawPicture* raw = got->picture;
    if (!raw) {
      std::lock_guard lock(mu);
      store.put_cursor(cursor_cache_.state(store.area()), *got->cursor_moved_ns);
      cv.notify_all();
      continue;
    }
    std::unique_lock lock(mu);
    auto write = store.begin_picture(raw->area, raw->damage_known ? std::optional(raw->damage) : std::nullopt);
    if (!write) {
      ++lost;
      // Every texture is held by frames not yet dropped: this picture is lost, the next one counts whole.
      if (raw->cursor_moved || got->cursor_moved_ns) store.put_cursor(cursor_cache_.state(store.area()), raw->time_ns);
      cv.notify_all();
      lock.unlock();
      if (!std::exchange(dropped_logged_, true)) log::warn(kLog, "所有畫格緩衝都在使用中，略過一格", {log::field("source", label_)});
      continue;
    }
    lock.unlock();
    pipewire_frames::FrameStore::write_picture(*write, raw->picture, raw->within);
    lock.lock();
    store.end_picture(std::move(*write), cursor_cache_.state(raw->area), raw->time_ns);
    cv.notify_all();
  }
}

}  // namespace qor::capture::pipewire_receive
