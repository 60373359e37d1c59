/*
 * Keeps track of which capture buffers are held by frames, and finds where a fresh read differs
 * from the picture in a buffer. Handing out a slot marks it held and wraps its memory in a pointer
 * whose deleter, on whichever thread drops the last copy, marks it free and signals an eventfd.
 * The held flags and the generation sit behind a mutex in a block shared with those deleters. The
 * slots themselves are used without the lock, so rebuilding, handing out and looking for a free
 * slot belong on one thread.
 */
#include "qor-capture/x11/x11_pool.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qor::capture::x11_pool {

// What the holders of frames share with the pool: it outlives the pool while frames are held.
struct BufferPool::Shared {
  Shared() : wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Shared() {
    if (wake >= 0) close(wake);
  }

  // A frame of an earlier generation (before a rebuild) frees nothing of today's pool.
  void release(std::uint64_t of_generation, std::size_t i) {
    {
      std::lock_guard lock(mu);
      // A frame of slot 0 handed out in generation 1 and dropped in generation 2 stops here;
      // without the test it would free slot 0 under a newer frame that holds it.
      if (of_generation != generation || i >= held.size()) return;
      held[i] = false;
    }
    // Signalled after the flag is cleared, so a woken waiter finds the slot free. A failed write
    // can be ignored: a counter too full to add to is readable already.
    if (wake >= 0) {
      const std::uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
    }
  }

  const int wake;
  mutable std::mutex mu;
  // Raised by each rebuild; a frame carries the value it was handed out under.
  std::uint64_t generation = 0;
  // One flag per slot, in the order of the pool's slots.
  std::vector<bool> held;
};

BufferPool::BufferPool() : shared_(std::make_shared<Shared>()) {}
BufferPool::~BufferPool() = default;

void BufferPool::rebuild(std::size_t count, core::Size size) {
  size_ = size;
  slots_.clear();
  slots_.resize(count);
  for (auto& s : slots_) {
    s.stale = changed_area::ChangedArea(size);
    s.stale.mark_all();
  }
  // The new generation and the cleared flags appear under one lock, so a release from another
  // thread sees both or neither.
  std::lock_guard lock(shared_->mu);
  ++shared_->generation;
  shared_->held.assign(count, false);
}

// With slots 0 and 1 free and `last` 0, slot 0 is only remembered and 1 is returned; with 1 held,
// the loop runs out and gives 0. No `last` means the first free slot.
std::optional<std::size_t> BufferPool::free_slot(std::optional<std::size_t> last) const {
  std::optional<std::size_t> found;
  std::lock_guard lock(shared_->mu);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (shared_->held[i]) continue;
    if (i != last) return i;
    found = i;
  }
  return found;
}

surface::BgraTexture BufferPool::hand_out(std::size_t i) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mu);
    shared_->held[i] = true;
    generation = shared_->generation;
  }
  // A copy of the texture, so the slot keeps its own reference to the pixels.
  surface::BgraTexture t = slots_[i].memory.texture;
  // The holders share the slot's memory (it outlives the pool) and give the slot back when the last goes.
  std::shared_ptr<surface::AlignedBytes> storage = std::move(t.bytes);
  surface::AlignedBytes* bytes = storage.get();
  // A second shared pointer to the same bytes with a count of its own: it reaches zero when the
  // frame's copies are gone, even though the slot still refers to the memory. The captured storage
  // keeps the pixels alive after a rebuild or the pool's end.
  t.bytes = std::shared_ptr<surface::AlignedBytes>(
      bytes, [storage = std::move(storage), shared = shared_, generation, i](surface::AlignedBytes*) mutable {
        shared->release(generation, i);
        storage.reset();
      });
  return t;
}

int BufferPool::wake_fd() const { return shared_->wake; }

void BufferPool::clear_wake() {
  std::uint64_t count = 0;
  // A read takes the whole eventfd count and resets it to zero; the next one fails at once because
  // the descriptor does not block, which ends the loop.
  while (shared_->wake >= 0 && read(shared_->wake, &count, sizeof count) > 0) {
  }
}

}  // namespace qor::capture::x11_pool

namespace qor::capture::x11_pool {
namespace {

constexpr std::uint32_t kRowsPerRect = 16;

// The columns [first, last] where n pixels of a and b differ; nothing when they are the same.
std::optional<std::pair<std::uint32_t, std::uint32_t>> differing(const std::uint8_t* a, const std::uint8_t* b,
                                                                  std::uint32_t n) {
  // Besides being the quick way out for equal rows, this guarantees a differing pixel, without
  // which the two scans below would run past the ends.
  if (n == 0 || std::memcmp(a, b, std::size_t{n} * 4) == 0) return std::nullopt;
  std::uint32_t first = 0;
  while (std::memcmp(a + std::size_t{first} * 4, b + std::size_t{first} * 4, 4) == 0) ++first;
  std::uint32_t last = n - 1;
  while (std::memcmp(a + std::size_t{last} * 4, b + std::size_t{last} * 4, 4) == 0) --last;
  return std::pair{first, last};
}

// The columns of `row` that no known change covers, as [begin, end) runs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> unknown_runs(const std::vector<core::Rect>& known,
                                                                  std::uint32_t row, std::uint32_t width) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> covered;
  for (const auto& r : known) {
    if (row >= static_cast<std::uint32_t>(r.y) && row < static_cast<std::uint32_t>(r.y) + r.height) {
      covered.emplace_back(static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.x) + r.width);
    }
  }
  // Sorted by start, so one pass finds the gaps. Known columns [10, 20) and [15, 30) in a width of
  // 40 leave [0, 10) and [30, 40).
  std::sort(covered.begin(), covered.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  std::uint32_t at = 0;
  for (const auto& [begin, end] : covered) {
    if (begin > at) runs.emplace_back(at, begin);
    // The maximum matters when one run lies inside another: after [0, 50), a run [10, 20) must not
    // move the position back.
    at = std::max(at, end);
  }
  if (at < width) runs.emplace_back(at, width);
  return runs;
}

}  // namespace

std::vector<core::Rect> differences(const Slot& shown, const surface::BgraTexture& fresh, std::uint32_t fresh_row,
                                    std::uint32_t first, std::uint32_t count, const changed_area::ChangedArea& known) {
  std::vector<core::Rect> found;
  const auto known_rects = known.rects();
  const auto& picture = shown.memory.texture;
  if (!known_rects || !picture.bytes || !fresh.bytes || picture.width != fresh.width) return found;
  const std::uint32_t width = fresh.width;
  // The last term is where the rows in `fresh` run out: 32 rows read from row 0 for content row
  // 100 end at 132. `fresh_row` must not exceed the height of `fresh`, as the subtraction is
  // unsigned.
  const std::uint32_t end = std::min({first + count, picture.height, fresh.height - fresh_row + first});
  const core::Rect& cursor = shown.cursor;
  for (std::uint32_t chunk = first; chunk < end; chunk += kRowsPerRect) {
    const std::uint32_t chunk_end = std::min(chunk + kRowsPerRect, end);
    // An empty span: `hi` exceeds `lo` only once a difference has been found.
    std::uint32_t lo = width;
    std::uint32_t hi = 0;
    auto compare = [&](const std::uint8_t* now, const std::uint8_t* before, std::uint32_t x, std::uint32_t n) {
      if (const auto d = differing(now, before, n)) {
        lo = std::min(lo, x + d->first);
        hi = std::max(hi, x + d->second + 1);
      }
    };
    for (std::uint32_t row = chunk; row < chunk_end; ++row) {
      const std::uint8_t* now = fresh.row(fresh_row + (row - first));
      const std::uint8_t* before = picture.row(row);
      const bool cursor_row = row >= static_cast<std::uint32_t>(cursor.y) &&
                              row < static_cast<std::uint32_t>(cursor.y) + cursor.height && cursor.width > 0;
      const auto cx = static_cast<std::uint32_t>(cursor.x);
      for (const auto& [begin, stop] : unknown_runs(*known_rects, row, width)) {
        if (!cursor_row || stop <= cx || begin >= cx + cursor.width) {
          compare(now + std::size_t{begin} * 4, before + std::size_t{begin} * 4, begin, stop - begin);
          continue;
        }
        // Under the cursor the picture holds the cursor: the screen's pixels there were kept aside.
        const std::uint32_t under_begin = std::max(begin, cx);
        const std::uint32_t under_end = std::min(stop, cx + cursor.width);
        const std::uint8_t* under = shown.under_cursor.data() +
                                    (std::size_t{row - static_cast<std::uint32_t>(cursor.y)} * cursor.width +
                                     (under_begin - cx)) * 4;
        // A run [0, 100) with a cursor over [40, 64) is compared as [0, 40), [40, 64) and [64,
        // 100), the middle against the pixels kept aside. A piece of no width counts as equal.
        compare(now + std::size_t{begin} * 4, before + std::size_t{begin} * 4, begin, under_begin - begin);
        compare(now + std::size_t{under_begin} * 4, under, under_begin, under_end - under_begin);
        compare(now + std::size_t{under_end} * 4, before + std::size_t{under_end} * 4, under_end, stop - under_end);
      }
    }
    if (hi > lo) found.push_back(core::Rect{static_cast<std::int32_t>(lo), static_cast<std::int32_t>(chunk), hi - lo,
                                            chunk_end - chunk});
  }
  return found;
}

}  // namespace qor::capture::x11_pool
