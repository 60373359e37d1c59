#include "qor-capture/wayland/pipewire_frames.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

namespace qor::capture::pipewire_frames {
namespace {

constexpr std::uint32_t kRowsPerRect = 16;

std::uint32_t load(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

void store(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// A pixel of `F`, read as a little-endian word, as a BGRA word; the x layouts get an opaque alpha,
// since their fourth byte is undefined. Whole words, which the compiler turns into vector code.
template <PixelFormat F>
std::uint32_t to_bgra(std::uint32_t p) {
  if constexpr (F == PixelFormat::Bgra) return p;
  if constexpr (F == PixelFormat::Bgrx) return p | 0xFF000000u;
  const std::uint32_t swapped = (p & 0xFF00FF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16;
  if constexpr (F == PixelFormat::Rgbx) return swapped | 0xFF000000u;
  return swapped;
}

// Calls `body` with the format as a compile-time constant.
template <class Body>
void with_format(PixelFormat format, Body body) {
  switch (format) {
    case PixelFormat::Bgrx: return body(std::integral_constant<PixelFormat, PixelFormat::Bgrx>{});
    case PixelFormat::Bgra: return body(std::integral_constant<PixelFormat, PixelFormat::Bgra>{});
    case PixelFormat::Rgbx: return body(std::integral_constant<PixelFormat, PixelFormat::Rgbx>{});
    case PixelFormat::Rgba: return body(std::integral_constant<PixelFormat, PixelFormat::Rgba>{});
  }
}

// Converts a row into `dst` and tells whether it differs from `before`, in one pass over the memory.
bool convert_row_differs(const std::uint8_t* src, PixelFormat format, std::uint32_t pixels, std::uint8_t* dst,
                         const std::uint8_t* before) {
  std::uint32_t differ = 0;
  with_format(format, [&](auto f) {
    for (std::uint32_t i = 0; i < pixels; ++i) {
      const std::uint32_t p = to_bgra<f>(load(src + std::size_t{i} * 4));
      differ |= p ^ load(before + std::size_t{i} * 4);
      store(dst + std::size_t{i} * 4, p);
    }
  });
  return differ != 0;
}

// The columns [first, last] where n pixels of a and b differ; nothing when they are the same.
std::optional<std::pair<std::uint32_t, std::uint32_t>> differing(const std::uint8_t* a, const std::uint8_t* b,
                                                                  std::uint32_t n) {
  if (n == 0 || std::memcmp(a, b, std::size_t{n} * 4) == 0) return std::nullopt;
  std::uint32_t first = 0;
  while (load(a + std::size_t{first} * 4) == load(b + std::size_t{first} * 4)) ++first;
  std::uint32_t last = n - 1;
  while (load(a + std::size_t{last} * 4) == load(b + std::size_t{last} * 4)) --last;
  return std::pair{first, last};
}

core::Rect intersect(const core::Rect& a, const core::Rect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::min(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return {};
  return core::Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

core::Rect rect_of(const spa_region& r) {
  return core::Rect{r.position.x, r.position.y, r.size.width, r.size.height};
}

// A cursor bitmap in straight BGRA, or nothing for a layout we do not know or one that overruns its metadata.
// `bitmap` is our own copy of the header at `at`, `room` bytes before the metadata ends: the compositor
// can still write its memory, so what was checked is never read from there again.
std::shared_ptr<const core::Image> cursor_image(const spa_meta_bitmap& bitmap, const std::uint8_t* at, std::size_t room) {
  // Byte positions of B, G, R and A in a pixel of the bitmap's layout.
  int order[4];
  switch (bitmap.format) {
    case SPA_VIDEO_FORMAT_BGRA: order[0] = 0, order[1] = 1, order[2] = 2, order[3] = 3; break;
    case SPA_VIDEO_FORMAT_RGBA: order[0] = 2, order[1] = 1, order[2] = 0, order[3] = 3; break;
    case SPA_VIDEO_FORMAT_ARGB: order[0] = 3, order[1] = 2, order[2] = 1, order[3] = 0; break;
    case SPA_VIDEO_FORMAT_ABGR: order[0] = 1, order[1] = 2, order[2] = 3, order[3] = 0; break;
    default: return nullptr;
  }
  const std::uint32_t w = bitmap.size.width;
  const std::uint32_t h = bitmap.size.height;
  if (w > CursorCache::kMaxSide || h > CursorCache::kMaxSide || bitmap.stride < 0 ||
      static_cast<std::uint64_t>(bitmap.stride) < std::uint64_t{w} * 4) {
    return nullptr;
  }
  if (h > 0 && std::uint64_t{bitmap.offset} + std::uint64_t(h - 1) * static_cast<std::uint64_t>(bitmap.stride) +
                       std::uint64_t{w} * 4 > room) {
    return nullptr;
  }
  auto image = std::make_shared<core::Image>();
  image->width = w;
  image->height = h;
  image->pixels.resize(std::size_t{w} * h * 4);
  const std::uint8_t* base = at + bitmap.offset;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* s = base + std::size_t{y} * static_cast<std::size_t>(bitmap.stride);
    std::uint8_t* d = image->pixels.data() + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, s += 4, d += 4) {
      for (int c = 0; c < 4; ++c) d[c] = s[order[c]];
    }
  }
  return image;
}

}  // namespace

std::optional<PixelFormat> pixel_format(std::uint32_t spa_video_format) {
  switch (spa_video_format) {
    case SPA_VIDEO_FORMAT_BGRx: return PixelFormat::Bgrx;
    case SPA_VIDEO_FORMAT_BGRA: return PixelFormat::Bgra;
    case SPA_VIDEO_FORMAT_RGBx: return PixelFormat::Rgbx;
    case SPA_VIDEO_FORMAT_RGBA: return PixelFormat::Rgba;
    default: return std::nullopt;
  }
}

void convert_row(const std::uint8_t* src, PixelFormat format, std::uint32_t pixels, std::uint8_t* dst) {
  if (format == PixelFormat::Bgra) {
    std::memcpy(dst, src, std::size_t{pixels} * 4);
    return;
  }
  with_format(format, [&](auto f) {
    for (std::uint32_t i = 0; i < pixels; ++i) store(dst + std::size_t{i} * 4, to_bgra<f>(load(src + std::size_t{i} * 4)));
  });
}

core::Rect content_area(core::Size buffer, std::optional<core::Rect> crop, std::optional<core::Rect> region) {
  core::Rect area{0, 0, buffer.width, buffer.height};
  if (crop) area = intersect(area, *crop);
  if (region) area = intersect(area, *region);
  return area;
}

// Metadata lies in memory the compositor can still write: each record is copied before it is checked,
// so that what was checked is what is used.
std::optional<core::Rect> crop_of(const spa_meta_region& meta) {
  spa_meta_region crop;
  std::memcpy(&crop, &meta, sizeof crop);
  if (!spa_meta_region_is_valid(&crop)) return std::nullopt;
  return rect_of(crop.region);
}

bool damage_of(const spa_meta& meta, const core::Rect& area, changed_area::ChangedArea& into) {
  into.reset(core::Size{area.width, area.height});
  const auto* regions = static_cast<const spa_meta_region*>(meta.data);
  const std::size_t slots = regions ? meta.size / sizeof(spa_meta_region) : 0;
  std::size_t used = 0;
  for (; used < slots; ++used) {
    spa_meta_region entry;
    std::memcpy(&entry, regions + used, sizeof entry);
    if (!spa_meta_region_is_valid(&entry)) break;
    const core::Rect r = intersect(rect_of(entry.region), area);
    if (r.width > 0) into.mark(core::Rect{r.x - area.x, r.y - area.y, r.width, r.height});
  }
  if (used == slots && used > 0) into.mark_all();
  return used > 0;
}

bool fits(const core::Rect& area, std::size_t stride, std::size_t size) {
  if (area.width == 0 || area.height == 0) return true;
  if (area.x < 0 || area.y < 0) return false;
  const std::uint64_t row_end = (std::uint64_t(area.x) + area.width) * 4;
  if (row_end > stride) return false;
  if (row_end > size) return false;
  // Divided, not multiplied: a stride and a row count from outside may overflow a product.
  const std::uint64_t last_row = std::uint64_t(area.y) + area.height - 1;
  return last_row <= (size - row_end) / stride;
}

void copy_picture(const Picture& src, const core::Rect& area, const surface::BgraTexture* before,
                  surface::BgraTexture& dst, changed_area::ChangedArea* changes) {
  const std::uint32_t width = std::min(area.width, dst.width);
  const std::uint32_t height = std::min(area.height, dst.height);
  const bool compare = before && changes && before->bytes && before->width >= width && before->height >= height;
  const bool in_place = compare && before->bytes == dst.bytes;
  std::vector<std::uint8_t> row(in_place ? std::size_t{width} * 4 : 0);
  for (std::uint32_t chunk = 0; chunk < height; chunk += kRowsPerRect) {
    const std::uint32_t chunk_end = std::min(chunk + kRowsPerRect, height);
    std::uint32_t lo = width;
    std::uint32_t hi = 0;
    for (std::uint32_t y = chunk; y < chunk_end; ++y) {
      const std::uint8_t* s = src.data + (std::size_t(area.y) + y) * src.stride + std::size_t(area.x) * 4;
      if (!compare) {
        convert_row(s, src.format, width, dst.row(y));
        continue;
      }
      // In place the row is converted aside first, and written only where it changed.
      std::uint8_t* fresh = in_place ? row.data() : dst.row(y);
      if (!convert_row_differs(s, src.format, width, fresh, before->row(y))) continue;
      if (const auto d = differing(fresh, before->row(y), width)) {
        lo = std::min(lo, d->first);
        hi = std::max(hi, d->second + 1);
      }
      if (in_place) std::memcpy(dst.row(y), fresh, row.size());
    }
    if (compare && hi > lo) changes->mark(core::Rect{static_cast<std::int32_t>(lo), static_cast<std::int32_t>(chunk), hi - lo, chunk_end - chunk});
  }
}

bool CursorCache::apply(const void* data, std::size_t size) {
  if (!data || size < sizeof(spa_meta_cursor)) return false;
  // Copied before anything is checked: the compositor shares this memory and may change it meanwhile.
  spa_meta_cursor cursor;
  std::memcpy(&cursor, data, sizeof cursor);
  if (!spa_meta_cursor_is_valid(&cursor)) return false;
  known_ = true;
  x_ = cursor.position.x;
  y_ = cursor.position.y;
  const std::uint32_t at = cursor.bitmap_offset;
  if (at < sizeof(spa_meta_cursor) || std::size_t{at} + sizeof(spa_meta_bitmap) > size) return true;
  const std::uint8_t* where = static_cast<const std::uint8_t*>(data) + at;
  spa_meta_bitmap bitmap;
  std::memcpy(&bitmap, where, sizeof bitmap);
  // Format 0 carries no new shape; an offset of 0 means the cursor is not shown.
  if (!spa_meta_bitmap_is_valid(&bitmap)) return true;
  hot_x_ = cursor.hotspot.x;
  hot_y_ = cursor.hotspot.y;
  if (bitmap.offset < sizeof(spa_meta_bitmap) || bitmap.size.width == 0 || bitmap.size.height == 0) {
    image_ = nullptr;
    return true;
  }
  image_ = cursor_image(bitmap, where, size - at);
  return true;
}

source::CursorState CursorCache::state(const core::Rect& area) const {
  source::CursorState s;
  if (!known_) return s;
  const auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN / 2, INT32_MAX / 2));
  };
  s.x = clamp(std::int64_t{x_} - hot_x_ - area.x);
  s.y = clamp(std::int64_t{y_} - hot_y_ - area.y);
  s.hot_x = hot_x_;
  s.hot_y = hot_y_;
  s.image = image_;
  s.visible = image_ != nullptr;
  return s;
}

std::int32_t cursor_meta_size(std::uint32_t side) {
  return static_cast<std::int32_t>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t{side} * side * 4);
}

struct TexturePool::Holds {
  std::mutex mu;
  std::vector<std::uint32_t> count;
};

TexturePool::TexturePool(std::size_t limit) : limit_(limit), holds_(std::make_shared<Holds>()) {}

bool TexturePool::held(std::size_t i) const {
  std::lock_guard lock(holds_->mu);
  return holds_->count[i] > 0;
}

std::optional<std::size_t> TexturePool::acquire(core::Size size, std::optional<std::size_t> first) {
  std::optional<std::size_t> found;
  {
    std::lock_guard lock(holds_->mu);
    if (first && *first < slots_.size() && holds_->count[*first] == 0 && slots_[*first].width == size.width &&
        slots_[*first].height == size.height) {
      return first;
    }
    for (std::size_t i = 0; i < slots_.size() && !found; ++i) {
      if (holds_->count[i] == 0 && i != first) found = i;
    }
    if (!found && slots_.size() < limit_) {
      found = slots_.size();
      slots_.emplace_back();
      holds_->count.push_back(0);
    }
  }
  if (!found) return std::nullopt;
  auto& t = slots_[*found];
  if (!t.bytes || t.width != size.width || t.height != size.height) t = surface::allocate_bgra(size.width, size.height);
  return found;
}

surface::BgraTexture TexturePool::hand_out(std::size_t i) {
  {
    std::lock_guard lock(holds_->mu);
    ++holds_->count[i];
  }
  surface::BgraTexture t = slots_[i];
  // The holders share the slot's bytes (which outlive a reallocation of the slot) and give the slot back
  // when the last of them goes.
  std::shared_ptr<surface::AlignedBytes> storage = std::move(t.bytes);
  surface::AlignedBytes* bytes = storage.get();
  t.bytes = std::shared_ptr<surface::AlignedBytes>(bytes, [storage = std::move(storage), holds = holds_, i](surface::AlignedBytes*) mutable {
    storage.reset();
    std::lock_guard lock(holds->mu);
    --holds->count[i];
  });
  return t;
}

FrameStore::FrameStore(std::size_t textures, bool report_dirty, bool report_cursor)
    : pool_(textures), report_dirty_(report_dirty), report_cursor_(report_cursor) {}

bool FrameStore::put_picture(const Picture& picture, const core::Rect& area,
                             const std::optional<changed_area::ChangedArea>& damage, const source::CursorState& cursor,
                             std::int64_t now_ns) {
  auto write = begin_picture(area, damage);
  if (!write) return false;
  write_picture(*write, picture, area);
  end_picture(std::move(*write), cursor, now_ns);
  return true;
}

std::optional<FrameStore::Write> FrameStore::begin_picture(const core::Rect& area,
                                                           const std::optional<changed_area::ChangedArea>& damage) {
  const core::Size content{area.width, area.height};
  const bool same_place = latest_ && area_ == area;
  if (changes_.size() != content) changes_ = changed_area::ChangedArea(content);
  if (!same_place || !report_dirty_) changes_.mark_all();
  // The newest picture's own texture when no frame holds it (it is then rewritten row by row), else another.
  const auto slot = pool_.acquire(content, same_place ? latest_ : std::nullopt);
  if (!slot) {
    changes_.mark_all();
    return std::nullopt;
  }
  Write w;
  w.slot = *slot;
  w.area = area;
  w.target = pool_.texture(*slot);
  if (changes_.all()) {
    w.whole = true;
  } else if (damage && damage->size() == content) {
    w.damage = damage;
  } else {
    w.before = pool_.texture(*latest_);
    w.found = changed_area::ChangedArea(content);
  }
  // Rewritten in place: no frame may be taken from it until it holds the whole new picture.
  if (latest_ == slot) waiting_ = false;
  return w;
}

void FrameStore::write_picture(Write& w, const Picture& picture, const core::Rect& from) {
  if (w.before.bytes) {
    copy_picture(picture, from, &w.before, w.target, &w.found);
  } else {
    copy_picture(picture, from, nullptr, w.target, nullptr);
  }
}

void FrameStore::end_picture(Write w, const source::CursorState& cursor, std::int64_t now_ns) {
  const core::Size content{w.area.width, w.area.height};
  // A frame taken meanwhile cleared the changes: what is marked now is relative to it.
  if (changes_.size() != content) changes_ = changed_area::ChangedArea(content);
  if (w.whole) {
    changes_.mark_all();
  } else if (w.damage) {
    changes_.mark(*w.damage);
  } else {
    changes_.mark(w.found);
  }
  latest_ = w.slot;
  area_ = w.area;
  waiting_ = true;
  waiting_ns_ = now_ns;
  cursor_ = cursor;
}

void FrameStore::put_cursor(const source::CursorState& cursor, std::int64_t now_ns) {
  if (!latest_) return;
  if (!waiting_) waiting_ns_ = now_ns;
  waiting_ = true;
  cursor_ = cursor;
}

source::CapturedFrame FrameStore::take() {
  source::CapturedFrame frame;
  frame.texture = pool_.hand_out(*latest_);
  frame.width = area_.width;
  frame.height = area_.height;
  frame.time = waiting_ns_ / 100;
  if (report_dirty_) frame.dirty = changes_.rects();
  if (report_cursor_) frame.cursor = cursor_;
  waiting_ = false;
  changes_.clear();
  return frame;
}

}  // namespace qor::capture::pipewire_frames
