#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "qor-capture/shm.hpp"
#include "qor-capture/x11_capture.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"

// Brings Xlib: last, its macros clash with other headers.
#include "qor-capture/x11_capturer.hpp"

namespace qor::capture::x11_capture {
namespace {

constexpr const char* kUnsupported = "本機不支援螢幕擷取，需要 X11 顯示伺服器（DISPLAY）";

std::int64_t monotonic_ns() { return core::clock::counter_now(); }

// Milliseconds for poll(), rounded up so a wait never ends before its deadline.
int wait_ms(std::int64_t ns) {
  if (ns <= 0) return 0;
  const std::int64_t ms = (ns + 999'999) / 1'000'000;
  return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

// Images of a pixmap carry no colour masks: those come from the window's visual.
bool is_bgrx(const XImage* image, const Visual* visual) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && visual && visual->red_mask == 0xFF0000 &&
         visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
}

// An image description of w × h pixels at `data` in the segment; no pixels of its own.
XImage* describe(Display* d, Visual* visual, int depth, XShmSegmentInfo* info, std::uint8_t* data, std::uint32_t w,
                 std::uint32_t h) {
  return XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, reinterpret_cast<char*>(data), info, w, h);
}

void forget(XImage* image) {
  image->data = nullptr;  // the segment's, not the image's
  XDestroyImage(image);
}

// Copies w × h pixels of the image into the texture at (x, y).
void copy_image(const XImage* image, surface::BgraTexture& texture, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                std::uint32_t h) {
  w = std::min({w, static_cast<std::uint32_t>(image->width), texture.width > x ? texture.width - x : 0});
  h = std::min({h, static_cast<std::uint32_t>(image->height), texture.height > y ? texture.height - y : 0});
  for (std::uint32_t row = 0; row < h; ++row) {
    std::memcpy(texture.row(y + row) + std::size_t{x} * 4, image->data + std::size_t{row} * image->bytes_per_line,
                std::size_t{w} * 4);
  }
}

// Draws the premultiplied ARGB cursor with its top-left at (x, y) of the content.
void draw_cursor(const XFixesCursorImage& cursor, std::int64_t x, std::int64_t y, surface::BgraTexture& texture,
                 std::uint32_t content_w, std::uint32_t content_h) {
  const std::int64_t limit_w = std::min(content_w, texture.width);
  const std::int64_t limit_h = std::min(content_h, texture.height);
  for (std::int64_t cy = 0; cy < cursor.height; ++cy) {
    const std::int64_t ty = y + cy;
    if (ty < 0 || ty >= limit_h) continue;
    auto* row = texture.row(static_cast<std::uint32_t>(ty));
    for (std::int64_t cx = 0; cx < cursor.width; ++cx) {
      const std::int64_t tx = x + cx;
      if (tx < 0 || tx >= limit_w) continue;
      // Xlib hands the 32-bit pixels out as unsigned long.
      const auto p = static_cast<std::uint32_t>(cursor.pixels[cy * cursor.width + cx] & 0xFFFFFFFFu);
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* d = row + tx * 4;
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t s = (p >> (8 * c)) & 0xFF;
        d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s + (d[c] * (255 - a) + 127) / 255));
      }
      d[3] = 255;
    }
  }
}

// The bounding box of both; an empty rectangle counts as nothing.
core::Rect unite(const core::Rect& a, const core::Rect& b) {
  if (a.width == 0 || a.height == 0) return b;
  if (b.width == 0 || b.height == 0) return a;
  const std::int64_t left = std::min(a.x, b.x);
  const std::int64_t top = std::min(a.y, b.y);
  const std::int64_t right = std::max(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::max(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  return core::Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

}  // namespace

// The server's attachment of one shared-memory segment; it lets go when dropped.
class ShmAttachment {
 public:
  static core::Result<std::unique_ptr<ShmAttachment>> attach(const x11::Connection& c, shm::Segment& segment) {
    auto a = std::unique_ptr<ShmAttachment>(new ShmAttachment(c));
    a->info_.shmid = segment.id();
    a->info_.shmaddr = reinterpret_cast<char*>(segment.data());
    a->info_.readOnly = False;
    x11::ErrorTrap trap(c);
    const bool attached = XShmAttach(c.get(), &a->info_) && trap.sync() == 0;
    // Both sides have it now (or never will): the segment goes once both let go.
    segment.remove_name();
    if (!attached) return core::fail(trap.to_error("XShmAttach"));
    a->attached_ = true;
    return a;
  }

  ~ShmAttachment() {
    if (!attached_ || connection_.lost()) return;
    x11::ErrorTrap trap(connection_);
    XShmDetach(connection_.get(), &info_);
    trap.sync();
  }

  XShmSegmentInfo* info() { return &info_; }

 private:
  explicit ShmAttachment(const x11::Connection& c) : connection_(c) {}
  const x11::Connection& connection_;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

core::Result<x11::Connection> open_connection() {
  auto connection = x11::Connection::open();
  if (!connection) return core::fail(core::EngineError::other(kUnsupported));
  return connection;
}

core::Rect intersect(const core::Rect& a, const core::Rect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return {};
  return core::Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

Capturer::Buffer::Buffer() = default;
Capturer::Buffer::Buffer(Buffer&&) noexcept = default;
Capturer::Buffer& Capturer::Buffer::operator=(Buffer&&) noexcept = default;
Capturer::Buffer::~Buffer() = default;

Capturer::Capturer(x11::Connection connection, std::string label, core::Luid adapter_luid, surface::DevicePtr device)
    : connection_(std::move(connection)),
      label_(std::move(label)),
      adapter_luid_(adapter_luid),
      device_(std::move(device)) {
  root_ = DefaultRootWindow(display());
}

Capturer::~Capturer() = default;

// The part of the drawable that the shared image covers.
core::Rect Capturer::grab_rect() const {
  return visible_part(core::Rect{area_.x, area_.y, pool_size_.width, pool_size_.height});
}

void Capturer::release() {
  pool_.clear();
  if (connection_.lost()) return;
  x11::ErrorTrap trap(connection_);
  if (damage_) XDamageDestroy(display(), damage_);
  if (damage_region_) XFixesDestroyRegion(display(), damage_region_);
  release_own();
  damage_ = 0;
  damage_region_ = 0;
  trap.sync();
}

void Capturer::mark_all_stale() {
  for (auto& b : pool_) b.stale = core::Rect{0, 0, pool_size_.width, pool_size_.height};
}

// Buffers get their memory when first written: a recording's first frame waits for one, not all.
core::Status Capturer::build_pool(core::Size size) {
  pool_size_ = {std::max(size.width, 1u), std::max(size.height, 1u)};
  pool_.clear();
  pool_.resize(static_cast<std::size_t>(buffers_));
  mark_all_stale();
  if (shm_available_) {
    XShmSegmentInfo none{};
    XImage* probe = describe(display(), visual_, depth_, &none, nullptr, pool_size_.width, pool_size_.height);
    const bool bgrx = probe && is_bgrx(probe, visual_);
    if (probe) forget(probe);
    if (!bgrx) return core::fail(unsupported_format());
  }
  return {};
}

core::EngineError Capturer::unsupported_format() const {
  return core::EngineError::platform(0, fmt::format("unsupported X pixel format (depth {})", depth_));
}

// Shared with the server when it can be; plain memory (read over the connection) otherwise.
void Capturer::ensure_memory(Buffer& b) {
  if (b.texture.bytes) return;
  if (shm_available_) {
    const auto pitch = static_cast<std::size_t>(pool_size_.width) * 4;
    auto segment = shm::Segment::create(pitch * pool_size_.height);
    auto attachment = segment ? ShmAttachment::attach(connection_, **segment)
                              : core::Result<std::unique_ptr<ShmAttachment>>(core::fail(segment.error()));
    if (attachment) {
      std::shared_ptr<shm::Segment> owner = std::move(*segment);
      b.attachment = std::move(*attachment);
      b.texture = surface::BgraTexture{pool_size_.width, pool_size_.height, pitch,
                                       std::make_shared<surface::AlignedBytes>(owner->data(), owner->size(), owner)};
      return;
    }
    // A remote server, or no segments left: every later grab goes over the connection.
    shm_available_ = false;
    log::debug(kLog, "無法使用共用記憶體，改經由連線讀取畫面", {log::field("error", attachment.error().to_string())});
  }
  b.texture = surface::allocate_bgra(pool_size_.width, pool_size_.height);
}

void Capturer::handle(XEvent& event) {
  const int type = event.type;
  if (type == damage_event_ + XDamageNotify) {
    frame_ready_ = true;
  } else if (type == xfixes_event_ + XFixesCursorNotify) {
    if (include_cursor_) frame_ready_ = true;
  } else if (type == GenericEvent && event.xcookie.extension == xi_opcode_) {
    if (include_cursor_) frame_ready_ = true;
  } else {
    handle_own_event(event);
  }
}

void Capturer::drain_events() {
  if (connection_.lost()) return;
  x11::ErrorTrap trap(connection_);
  while (!connection_.lost() && XPending(display()) > 0) {
    XEvent event;
    XNextEvent(display(), &event);
    handle(event);
  }
}

// The bounding box of what changed since the previous frame, in content coordinates; re-arms the
// damage report. Every buffer but the one about to be written keeps it as stale.
core::Rect Capturer::take_damage() {
  XDamageSubtract(display(), damage_, None, damage_region_);
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(display(), damage_region_, &count);
  // Without the region nothing is known: everything counts as changed.
  if (!rects) return core::Rect{0, 0, pool_size_.width, pool_size_.height};
  std::vector<core::Rect> inside;
  const core::Rect bounds = area_;
  for (int i = 0; i < count; ++i) {
    const core::Rect r = intersect(core::Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height}, bounds);
    if (r.width > 0 && r.height > 0) inside.push_back({r.x - bounds.x, r.y - bounds.y, r.width, r.height});
  }
  XFree(rects);
  const core::Rect changed = dirty_bounds(inside);
  for (auto& b : pool_) b.stale = unite(b.stale, changed);
  return changed;
}

// Reads the current picture's top-left `size` part into the texture (one round trip, no shared memory).
core::Status Capturer::grab_plain(surface::BgraTexture& texture, core::Size size) {
  const core::Rect source_rect = visible_part(area_);
  const std::uint32_t w = std::min(size.width, source_rect.width);
  const std::uint32_t h = std::min(size.height, source_rect.height);
  if (w == 0 || h == 0) return {};
  x11::ErrorTrap trap(connection_);
  XImage* image = XGetImage(display(), drawable(), source_rect.x, source_rect.y, w, h, AllPlanes, ZPixmap);
  if (!image) return core::fail(trap.to_error("XGetImage"));
  if (!is_bgrx(image, visual_)) {
    XDestroyImage(image);
    return core::fail(core::EngineError::platform(0, fmt::format("unsupported X pixel format (depth {})", depth_)));
  }
  copy_image(image, texture, static_cast<std::uint32_t>(source_rect.x - area_.x),
             static_cast<std::uint32_t>(source_rect.y - area_.y), w, h);
  XDestroyImage(image);
  return {};
}

// Brings the buffer up to date: only its stale rows are read from the server.
core::Status Capturer::grab(Buffer& b) {
  // The server writes whole rows of the buffer: shared memory serves a picture that lies whole on its drawable.
  if (!b.attachment || grab_rect() != core::Rect{area_.x, area_.y, pool_size_.width, pool_size_.height}) {
    b.stale = {};
    return grab_plain(b.texture, pool_size_);
  }
  const core::Rect part = b.stale.clamp_to(pool_size_.width, pool_size_.height);
  b.stale = {};
  if (part.width == 0 || part.height == 0) return {};
  x11::ErrorTrap trap(connection_);
  XImage* rows = describe(display(), visual_, depth_, b.attachment->info(), b.texture.row(part.y), pool_size_.width,
                          part.height);
  const bool grabbed = rows && XShmGetImage(display(), drawable(), rows, area_.x, area_.y + part.y, AllPlanes);
  if (rows) forget(rows);
  if (!grabbed) {
    b.stale = core::Rect{0, 0, pool_size_.width, pool_size_.height};
    return core::fail(trap.to_error("XShmGetImage"));
  }
  return {};
}

// Draws the cursor; the part it covers is returned (it no longer shows the screen).
core::Rect Capturer::overlay_cursor(surface::BgraTexture& texture, core::Size content) {
  x11::ErrorTrap trap(connection_);
  XFixesCursorImage* cursor = XFixesGetCursorImage(display());
  if (!cursor) return {};
  const auto [origin_x, origin_y] = content_on_root();
  const std::int64_t x = std::int64_t{cursor->x} - cursor->xhot - origin_x;
  const std::int64_t y = std::int64_t{cursor->y} - cursor->yhot - origin_y;
  draw_cursor(*cursor, x, y, texture, content.width, content.height);
  const core::Rect covered =
      core::Rect{static_cast<std::int32_t>(std::clamp<std::int64_t>(x, INT32_MIN / 2, INT32_MAX / 2)),
                 static_cast<std::int32_t>(std::clamp<std::int64_t>(y, INT32_MIN / 2, INT32_MAX / 2)),
                 cursor->width, cursor->height}
          .clamp_to(texture.width, texture.height);
  XFree(cursor);
  return covered;
}

// One attempt: a frame when one is due and a buffer is free, else nothing.
core::Result<std::optional<source::CapturedFrame>> Capturer::try_frame() {
  if (!frame_ready_) return std::nullopt;
  const std::int64_t now = monotonic_ns();
  if (last_frame_ns_ && now - *last_frame_ns_ < interval_ns_) return std::nullopt;
  // A buffer the consumer still holds is never written; with all of them held no frame is taken.
  const auto free_buffer = std::find_if(pool_.begin(), pool_.end(), [](const Buffer& b) {
    return !b.texture.bytes || b.texture.bytes.use_count() == 1;
  });
  if (free_buffer == pool_.end()) return std::nullopt;
  Buffer& buffer = *free_buffer;
  ensure_memory(buffer);
  frame_ready_ = false;
  look_again_now_and_then();
  if (closed_) return core::fail(core::EngineError::closed());

  source::CapturedFrame frame;
  const core::Rect changed = take_damage();
  if (report_dirty_ && changed.width != 0 && changed.height != 0) frame.dirty = std::vector{changed};
  else if (report_dirty_) frame.dirty = std::vector<core::Rect>{};
  core::Size content = content_size();
  if (!has_picture()) {
    content = {};
  } else if (content != pool_size_) {
    // The picture changed size: this frame carries what fits of it; the next call rebuilds the pool.
    resize_pending_ = true;
    pending_size_ = content;
    if (auto s = grab_plain(buffer.texture, content); !s) return check_gone(s.error());
  } else if (auto s = grab(buffer); !s) {
    return check_gone(s.error());
  }
  if (include_cursor_ && content.width > 0 && content.height > 0) {
    buffer.stale = unite(buffer.stale, overlay_cursor(buffer.texture, content));
  }
  if (connection_.lost()) return core::fail(core::EngineError::closed());
  last_frame_ns_ = now;
  frame.texture = buffer.texture;
  frame.width = content.width;
  frame.height = content.height;
  // The instant the frame was taken, the one the minimum interval is kept from, not the end of the grab
  // (which a busy machine may stretch).
  frame.time = now / 100;
  return frame;
}

// A failed grab of a window that has just gone (or been unmapped) is not an error of ours.
core::Result<std::optional<source::CapturedFrame>> Capturer::check_gone(core::EngineError error) {
  if (connection_.lost()) return core::fail(core::EngineError::closed());
  drain_events();
  if (closed_) return core::fail(core::EngineError::closed());
  switch (recheck_after_failed_grab()) {
    case Recheck::Gone:
      closed_ = true;
      return core::fail(core::EngineError::closed());
    case Recheck::Hidden:
      frame_ready_ = true;
      return std::nullopt;
    case Recheck::Present: break;
  }
  return core::fail(std::move(error));
}

void Capturer::rebuild_if_pending() {
  if (!resize_pending_) return;
  resize_pending_ = false;
  const core::Size from = pool_size_;
  if (auto s = build_pool(pending_size_); !s) {
    log::warn(kLog, "重建 frame pool 失敗", {log::field("error", s.error().to_string())});
  }
  log::debug(kLog, "來源尺寸變化，重建 frame pool", {log::field("from", from), log::field("to", pool_size_)});
  // The picture at its new size has not been delivered yet.
  frame_ready_ = true;
  last_frame_ns_.reset();
}

// The cursor's changes of shape and, through XInput 2, the pointer's motion anywhere on the screen.
void Capturer::select_cursor_input() {
  Display* d = display();
  XFixesSelectCursorInput(d, root_, XFixesDisplayCursorNotifyMask);
  int event = 0;
  int error = 0;
  int xi_major = 2;
  int xi_minor = 0;
  if (XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error) &&
      XIQueryVersion(d, &xi_major, &xi_minor) == Success) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, root_, &mask, 1);
  } else {
    xi_opcode_ = -1;
    log::debug(kLog, "設定游標擷取失敗", {log::field("error", "no XInput 2: pointer motion is not followed")});
  }
}

core::Status Capturer::start(const source::CaptureOptions& options) {
  Display* d = display();
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XDamageQueryExtension(d, &damage_event_, &error_base)) {
    return core::fail(core::EngineError::platform(0, "X server lacks the DAMAGE extension"));
  }
  if (!XFixesQueryExtension(d, &xfixes_event_, &error_base) || !XFixesQueryVersion(d, &major, &minor) || major < 2) {
    return core::fail(core::EngineError::platform(0, "X server lacks XFIXES 2"));
  }
  shm_available_ = XShmQueryExtension(d);
  buffers_ = options.clamped_buffers();
  {
    XWindowAttributes root_attributes{};
    XGetWindowAttributes(d, root_, &root_attributes);
    note_root(root_attributes);
  }
  if (auto built = build_pool(content_size()); !built) return core::fail(built.error());

  x11::ErrorTrap trap(connection_);
  damage_ = XDamageCreate(d, watched(), XDamageReportNonEmpty);
  damage_region_ = XFixesCreateRegion(d, nullptr, 0);
  if (trap.sync() != 0) return core::fail(trap.to_error("XDamageCreate"));

  // Options, each on its own; one that cannot be set is logged and skipped.
  include_cursor_ = options.include_cursor;
  if (options.include_cursor) select_cursor_input();
  // The capture border does not exist on X11: hiding it needs nothing.
  if (options.min_update_interval) interval_ns_ = interval_100ns(*options.min_update_interval) * 100;
  note_options(options);
  report_dirty_ = options.dirty_regions;
  if (trap.sync() != 0 || connection_.lost()) return core::fail(trap.to_error("start capture"));

  running_ = true;
  log::info(kLog, "X11 擷取已啟動",
            {log::field("source", label_), log::field("size", pool_size_), log::field("buffers", buffers_),
             log::field("adapter", device_->adapter_name)});
  return {};
}

core::Result<std::optional<source::CapturedFrame>> Capturer::next_frame(std::chrono::nanoseconds timeout) {
  if (!running_ || closed_ || connection_.lost()) return core::fail(core::EngineError::closed());
  look_again_now_and_then();
  rebuild_if_pending();
  const std::int64_t deadline = monotonic_ns() + std::max<std::int64_t>(timeout.count(), 0);
  for (;;) {
    drain_events();
    if (closed_ || connection_.lost()) {
      closed_ = true;
      return core::fail(core::EngineError::closed());
    }
    auto frame = try_frame();
    if (!frame) {
      if (frame.error().kind() == core::ErrorKind::Closed) closed_ = true;
      return frame;
    }
    if (*frame) return frame;
    const std::int64_t now = monotonic_ns();
    if (now >= deadline) return std::nullopt;
    std::int64_t wake = deadline;
    // A frame held back by the minimum interval is due when the interval ends; one held back by a
    // full pool waits for the deadline (the consumer frees buffers only between calls).
    if (frame_ready_ && last_frame_ns_ && *last_frame_ns_ + interval_ns_ > now) {
      wake = std::min(wake, *last_frame_ns_ + interval_ns_);
    }
    pollfd p{ConnectionNumber(display()), POLLIN, 0};
    poll(&p, 1, wait_ms(wake - now));
  }
}

void Capturer::stop() {
  if (!running_) return;
  running_ = false;
  release();
  log::info(kLog, "X11 擷取已停止", {log::field("source", label_)});
}

}  // namespace qor::capture::x11_capture
