#include "qor-capture/x11_capture.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "qor-capture/shm.hpp"
#include "qor-capture/x11.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's, not ours

namespace qor::capture::x11_capture {
namespace {

constexpr std::string_view kLog = "qor_capture::x11_capture";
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

core::Rect intersect(const core::Rect& a, const core::Rect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return {};
  return core::Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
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

std::string monitor_label(const core::MonitorInfo& monitor) {
  return fmt::format("{}{} ({})", monitor.primary ? "主螢幕 " : "", monitor.device_name,
                     core::Size{monitor.rect.width, monitor.rect.height});
}

std::string window_label(const core::WindowInfo& window) {
  return fmt::format("{} \u2014 {}", window.title, window.process_name);
}

std::int64_t interval_100ns(std::chrono::nanoseconds interval) { return std::max<std::int64_t>(interval.count(), 0) / 100; }

core::Rect dirty_bounds(std::span<const core::Rect> rects) {
  if (rects.empty()) return {};
  std::int32_t left = std::numeric_limits<std::int32_t>::max();
  std::int32_t top = std::numeric_limits<std::int32_t>::max();
  std::int32_t right = std::numeric_limits<std::int32_t>::min();
  std::int32_t bottom = std::numeric_limits<std::int32_t>::min();
  for (const auto& r : rects) {
    left = std::min(left, r.x);
    top = std::min(top, r.y);
    right = std::max(right, static_cast<std::int32_t>(r.x + static_cast<std::int32_t>(r.width)));
    bottom = std::max(bottom, static_cast<std::int32_t>(r.y + static_cast<std::int32_t>(r.height)));
  }
  if (left >= right || top >= bottom) return {};
  return core::Rect{left, top, static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

struct X11CaptureSource::Impl {
  x11::Connection connection;
  std::string label;
  core::Luid adapter_luid;
  surface::DevicePtr device;
  bool window_source = false;

  Window root = 0;
  Window window = 0;       // window source
  Atom monitor = 0;        // monitor source: the RandR monitor's name atom
  std::string monitor_name;
  core::Rect area;         // monitor: its rectangle on the root window; window: 0, 0 and its size
  core::Size screen;       // the root window's size
  bool viewable = true;    // window source: mapped
  Pixmap pixmap = 0;       // window source: the window's composite pixmap
  Visual* visual = nullptr;
  int depth = 0;

  Damage damage = 0;
  XserverRegion damage_region = 0;
  int damage_event = 0;
  int xfixes_event = 0;
  int randr_event = -1;
  int xi_opcode = -1;
  bool shm_available = false;

  // A frame's pixels are its pool buffer's own: with shared memory the server grabs straight into the
  // buffer, and nothing is copied on our side.
  struct Buffer {
    surface::BgraTexture texture;                // made on first use
    std::unique_ptr<ShmAttachment> attachment;  // the server's way into the buffer, when it shares memory
    // The part (content coordinates) that changed on screen since the buffer was last written: only
    // that part is read again, so an idle desktop costs almost nothing per frame.
    core::Rect stale;
  };
  std::vector<Buffer> pool;
  int buffers = 2;
  core::Size pool_size;
  bool resize_pending = false;
  core::Size pending_size;

  bool include_cursor = false;
  bool report_dirty = false;
  std::int64_t interval_ns = 0;
  std::optional<std::int64_t> last_frame_ns;
  std::int64_t last_monitor_check_ns = 0;

  bool frame_ready = true;  // the first frame is due at once
  bool closed = false;
  bool running = false;

  explicit Impl(x11::Connection c) : connection(std::move(c)) {}
  ~Impl() { release(); }

  Display* display() const { return connection.get(); }
  core::Size content_size() const { return {area.width, area.height}; }

  // The part of the root window (monitor) or pixmap (window) that the shared image covers.
  core::Rect grab_rect() const {
    if (window_source) return core::Rect{0, 0, pool_size.width, pool_size.height};
    return intersect(core::Rect{area.x, area.y, pool_size.width, pool_size.height},
                     core::Rect{0, 0, screen.width, screen.height});
  }

  void release() {
    pool.clear();
    if (connection.lost()) return;
    x11::ErrorTrap trap(connection);
    if (damage) XDamageDestroy(display(), damage);
    if (damage_region) XFixesDestroyRegion(display(), damage_region);
    if (pixmap) XFreePixmap(display(), pixmap);
    if (window_source && window) XCompositeUnredirectWindow(display(), window, CompositeRedirectAutomatic);
    damage = 0;
    damage_region = 0;
    pixmap = 0;
    window = 0;
    trap.sync();
  }

  void mark_all_stale() {
    for (auto& b : pool) b.stale = core::Rect{0, 0, pool_size.width, pool_size.height};
  }

  // A fresh composite pixmap after the window was mapped or resized; none while it is unmapped.
  void rename_pixmap() {
    mark_all_stale();
    x11::ErrorTrap trap(connection);
    if (pixmap) XFreePixmap(display(), pixmap);
    pixmap = 0;
    if (!viewable) return;
    const Pixmap p = XCompositeNameWindowPixmap(display(), window);
    if (trap.sync() == 0) {
      pixmap = p;
    } else {
      viewable = false;
    }
  }

  // Buffers get their memory when first written: a recording's first frame waits for one, not all.
  core::Status build_pool(core::Size size) {
    pool_size = {std::max(size.width, 1u), std::max(size.height, 1u)};
    pool.clear();
    pool.resize(static_cast<std::size_t>(buffers));
    mark_all_stale();
    if (shm_available) {
      XShmSegmentInfo none{};
      XImage* probe = describe(display(), visual, depth, &none, nullptr, pool_size.width, pool_size.height);
      const bool bgrx = probe && is_bgrx(probe, visual);
      if (probe) forget(probe);
      if (!bgrx) return core::fail(unsupported_format());
    }
    return {};
  }

  core::EngineError unsupported_format() const {
    return core::EngineError::platform(0, fmt::format("unsupported X pixel format (depth {})", depth));
  }

  // Shared with the server when it can be; plain memory (read over the connection) otherwise.
  void ensure_memory(Buffer& b) {
    if (b.texture.bytes) return;
    if (shm_available) {
      const auto pitch = static_cast<std::size_t>(pool_size.width) * 4;
      auto segment = shm::Segment::create(pitch * pool_size.height);
      auto attachment = segment ? ShmAttachment::attach(connection, **segment)
                                : core::Result<std::unique_ptr<ShmAttachment>>(core::fail(segment.error()));
      if (attachment) {
        std::shared_ptr<shm::Segment> owner = std::move(*segment);
        b.attachment = std::move(*attachment);
        b.texture = surface::BgraTexture{pool_size.width, pool_size.height, pitch,
                                         std::make_shared<surface::AlignedBytes>(owner->data(), owner->size(), owner)};
        return;
      }
      // A remote server, or no segments left: every later grab goes over the connection.
      shm_available = false;
      log::debug(kLog, "無法使用共用記憶體，改經由連線讀取畫面", {log::field("error", attachment.error().to_string())});
    }
    b.texture = surface::allocate_bgra(pool_size.width, pool_size.height);
  }

  // Monitors can be added and removed without any event (RandR 1.5 monitors set by a client): they are
  // looked up again at most this often, and at once on a RandR screen change.
  static constexpr std::int64_t kMonitorCheckNs = 250'000'000;

  void check_monitor_now_and_then() {
    if (window_source || monotonic_ns() - last_monitor_check_ns < kMonitorCheckNs) return;
    refresh_monitor();
  }

  // The monitor's current rectangle; closes the source when the monitor is gone.
  void refresh_monitor() {
    last_monitor_check_ns = monotonic_ns();
    x11::ErrorTrap trap(connection);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display(), root, True, &count);
    if (!monitors) return;
    bool found = false;
    for (int i = 0; i < count; ++i) {
      if (monitors[i].name != monitor) continue;
      found = true;
      const core::Rect now{monitors[i].x, monitors[i].y, static_cast<std::uint32_t>(std::max(monitors[i].width, 0)),
                           static_cast<std::uint32_t>(std::max(monitors[i].height, 0))};
      if (now != area) {
        area = now;
        mark_all_stale();
        frame_ready = true;
      }
    }
    XRRFreeMonitors(monitors);
    if (!found) closed = true;
  }

  void handle(XEvent& event) {
    const int type = event.type;
    if (type == damage_event + XDamageNotify) {
      frame_ready = true;
    } else if (type == xfixes_event + XFixesCursorNotify) {
      if (include_cursor) frame_ready = true;
    } else if (type == GenericEvent && event.xcookie.extension == xi_opcode) {
      if (include_cursor) frame_ready = true;
    } else if (randr_event >= 0 && type == randr_event + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&event);
      auto* change = reinterpret_cast<XRRScreenChangeNotifyEvent*>(&event);
      screen = {static_cast<std::uint32_t>(change->width), static_cast<std::uint32_t>(change->height)};
      refresh_monitor();
    } else if (window_source && event.xany.window == window) {
      switch (type) {
        case DestroyNotify: closed = true; break;
        case UnmapNotify:
          viewable = false;
          rename_pixmap();
          frame_ready = true;
          break;
        case MapNotify:
          viewable = true;
          rename_pixmap();
          frame_ready = true;
          break;
        case ConfigureNotify: {
          const core::Size size{static_cast<std::uint32_t>(event.xconfigure.width),
                                static_cast<std::uint32_t>(event.xconfigure.height)};
          if (size != content_size()) {
            area.width = size.width;
            area.height = size.height;
            rename_pixmap();
            frame_ready = true;
          }
          break;
        }
        default: break;
      }
    }
  }

  void drain_events() {
    if (connection.lost()) return;
    x11::ErrorTrap trap(connection);
    while (!connection.lost() && XPending(display()) > 0) {
      XEvent event;
      XNextEvent(display(), &event);
      handle(event);
    }
  }

  // The bounding box of what changed since the previous frame, in content coordinates; re-arms the
  // damage report. Every buffer but the one about to be written keeps it as stale.
  core::Rect take_damage() {
    XDamageSubtract(display(), damage, None, damage_region);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(display(), damage_region, &count);
    // Without the region nothing is known: everything counts as changed.
    if (!rects) return core::Rect{0, 0, pool_size.width, pool_size.height};
    std::vector<core::Rect> inside;
    const core::Rect bounds{window_source ? 0 : area.x, window_source ? 0 : area.y, area.width, area.height};
    for (int i = 0; i < count; ++i) {
      const core::Rect r = intersect(core::Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height}, bounds);
      if (r.width > 0 && r.height > 0) inside.push_back({r.x - bounds.x, r.y - bounds.y, r.width, r.height});
    }
    XFree(rects);
    const core::Rect changed = dirty_bounds(inside);
    for (auto& b : pool) b.stale = unite(b.stale, changed);
    return changed;
  }

  // Reads the current picture's top-left `size` part into the texture (one round trip, no shared memory).
  core::Status grab_plain(surface::BgraTexture& texture, core::Size size) {
    const Drawable from = window_source ? pixmap : root;
    const core::Rect source_rect =
        window_source ? core::Rect{0, 0, area.width, area.height}
                      : intersect(area, core::Rect{0, 0, screen.width, screen.height});
    const std::uint32_t w = std::min(size.width, source_rect.width);
    const std::uint32_t h = std::min(size.height, source_rect.height);
    if (w == 0 || h == 0) return {};
    x11::ErrorTrap trap(connection);
    XImage* image = XGetImage(display(), from, source_rect.x, source_rect.y, w, h, AllPlanes, ZPixmap);
    if (!image) return core::fail(trap.to_error("XGetImage"));
    if (!is_bgrx(image, visual)) {
      XDestroyImage(image);
      return core::fail(core::EngineError::platform(0, fmt::format("unsupported X pixel format (depth {})", depth)));
    }
    copy_image(image, texture, static_cast<std::uint32_t>(source_rect.x - (window_source ? 0 : area.x)),
                static_cast<std::uint32_t>(source_rect.y - (window_source ? 0 : area.y)), w, h);
    XDestroyImage(image);
    return {};
  }

  // Brings the buffer up to date: only its stale rows are read from the server.
  core::Status grab(Buffer& b) {
    const std::int32_t origin_x = window_source ? 0 : area.x;
    const std::int32_t origin_y = window_source ? 0 : area.y;
    // The server writes whole rows of the buffer: shared memory serves a picture that lies whole on its drawable.
    if (!b.attachment || grab_rect() != core::Rect{origin_x, origin_y, pool_size.width, pool_size.height}) {
      b.stale = {};
      return grab_plain(b.texture, pool_size);
    }
    const core::Rect part = b.stale.clamp_to(pool_size.width, pool_size.height);
    b.stale = {};
    if (part.width == 0 || part.height == 0) return {};
    const Drawable from = window_source ? pixmap : root;
    x11::ErrorTrap trap(connection);
    XImage* rows = describe(display(), visual, depth, b.attachment->info(), b.texture.row(part.y), pool_size.width,
                            part.height);
    const bool grabbed = rows && XShmGetImage(display(), from, rows, origin_x, origin_y + part.y, AllPlanes);
    if (rows) forget(rows);
    if (!grabbed) {
      b.stale = core::Rect{0, 0, pool_size.width, pool_size.height};
      return core::fail(trap.to_error("XShmGetImage"));
    }
    return {};
  }

  // Draws the cursor; the part it covers is returned (it no longer shows the screen).
  core::Rect overlay_cursor(surface::BgraTexture& texture, core::Size content) {
    x11::ErrorTrap trap(connection);
    XFixesCursorImage* cursor = XFixesGetCursorImage(display());
    if (!cursor) return {};
    std::int64_t origin_x = area.x;
    std::int64_t origin_y = area.y;
    if (window_source) {
      int wx = 0;
      int wy = 0;
      Window child = 0;
      XTranslateCoordinates(display(), window, root, 0, 0, &wx, &wy, &child);
      origin_x = wx;
      origin_y = wy;
    }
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
  core::Result<std::optional<source::CapturedFrame>> try_frame() {
    if (!frame_ready) return std::nullopt;
    const std::int64_t now = monotonic_ns();
    if (last_frame_ns && now - *last_frame_ns < interval_ns) return std::nullopt;
    // A buffer the consumer still holds is never written; with all of them held no frame is taken.
    const auto free_buffer = std::find_if(pool.begin(), pool.end(), [](const Buffer& b) {
      return !b.texture.bytes || b.texture.bytes.use_count() == 1;
    });
    if (free_buffer == pool.end()) return std::nullopt;
    Buffer& buffer = *free_buffer;
    ensure_memory(buffer);
    frame_ready = false;
    check_monitor_now_and_then();
    if (closed) return core::fail(core::EngineError::closed());

    source::CapturedFrame frame;
    const core::Rect changed = take_damage();
    if (report_dirty) frame.dirty = changed;
    core::Size content = content_size();
    if (window_source && (!viewable || !pixmap)) {
      content = {};
    } else if (content != pool_size) {
      // The picture changed size: this frame carries what fits of it; the next call rebuilds the pool.
      resize_pending = true;
      pending_size = content;
      if (auto s = grab_plain(buffer.texture, content); !s) return check_gone(s.error());
    } else if (auto s = grab(buffer); !s) {
      return check_gone(s.error());
    }
    if (include_cursor && content.width > 0 && content.height > 0) {
      buffer.stale = unite(buffer.stale, overlay_cursor(buffer.texture, content));
    }
    if (connection.lost()) return core::fail(core::EngineError::closed());
    last_frame_ns = now;
    frame.texture = buffer.texture;
    frame.width = content.width;
    frame.height = content.height;
    // The instant the frame was taken, the one the minimum interval is kept from, not the end of the grab
    // (which a busy machine may stretch).
    frame.time = now / 100;
    return frame;
  }

  // A failed grab of a window that has just gone (or been unmapped) is not an error of ours.
  core::Result<std::optional<source::CapturedFrame>> check_gone(core::EngineError error) {
    if (connection.lost()) return core::fail(core::EngineError::closed());
    drain_events();
    if (closed) return core::fail(core::EngineError::closed());
    if (window_source) {
      x11::ErrorTrap trap(connection);
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display(), window, &attributes)) {
        closed = true;
        return core::fail(core::EngineError::closed());
      }
      if (attributes.map_state != IsViewable) {
        viewable = false;
        frame_ready = true;
        return std::nullopt;
      }
    }
    return core::fail(std::move(error));
  }

  void rebuild_if_pending() {
    if (!resize_pending) return;
    resize_pending = false;
    const core::Size from = pool_size;
    if (auto s = build_pool(pending_size); !s) {
      log::warn(kLog, "重建 frame pool 失敗", {log::field("error", s.error().to_string())});
    }
    log::debug(kLog, "來源尺寸變化，重建 frame pool", {log::field("from", from), log::field("to", pool_size)});
    // The picture at its new size has not been delivered yet.
    frame_ready = true;
    last_frame_ns.reset();
  }
};

X11CaptureSource::X11CaptureSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11CaptureSource::X11CaptureSource(X11CaptureSource&&) noexcept = default;
X11CaptureSource& X11CaptureSource::operator=(X11CaptureSource&& other) noexcept {
  if (this != &other) {
    stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
X11CaptureSource::~X11CaptureSource() { stop(); }

const std::string& X11CaptureSource::name() const { return impl_->label; }
core::Luid X11CaptureSource::adapter_luid() const { return impl_->adapter_luid; }

namespace {

// The connection and the extensions every source needs.
core::Result<x11::Connection> open_connection() {
  auto connection = x11::Connection::open();
  if (!connection) return core::fail(core::EngineError::other(kUnsupported));
  return connection;
}

core::Result<X11CaptureSource> start(std::unique_ptr<X11CaptureSource::Impl> impl,
                                     const source::CaptureOptions& options,
                                     X11CaptureSource (*wrap)(std::unique_ptr<X11CaptureSource::Impl>)) {
  X11CaptureSource::Impl* s = impl.get();
  Display* d = s->display();
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XDamageQueryExtension(d, &s->damage_event, &error_base)) {
    return core::fail(core::EngineError::platform(0, "X server lacks the DAMAGE extension"));
  }
  if (!XFixesQueryExtension(d, &s->xfixes_event, &error_base) || !XFixesQueryVersion(d, &major, &minor) ||
      major < 2) {
    return core::fail(core::EngineError::platform(0, "X server lacks XFIXES 2"));
  }
  s->shm_available = XShmQueryExtension(d);
  s->buffers = options.clamped_buffers();
  {
    XWindowAttributes root_attributes{};
    XGetWindowAttributes(d, s->root, &root_attributes);
    s->screen = {static_cast<std::uint32_t>(root_attributes.width), static_cast<std::uint32_t>(root_attributes.height)};
    if (!s->window_source) {
      s->visual = root_attributes.visual;
      s->depth = root_attributes.depth;
    }
  }
  if (auto built = s->build_pool(s->content_size()); !built) return core::fail(built.error());

  x11::ErrorTrap trap(s->connection);
  s->damage = XDamageCreate(d, s->window_source ? s->window : s->root, XDamageReportNonEmpty);
  s->damage_region = XFixesCreateRegion(d, nullptr, 0);
  if (trap.sync() != 0) return core::fail(trap.to_error("XDamageCreate"));

  // Options, each on its own; one that cannot be set is logged and skipped.
  s->include_cursor = options.include_cursor;
  if (options.include_cursor) {
    XFixesSelectCursorInput(d, s->root, XFixesDisplayCursorNotifyMask);
    int event = 0;
    int error = 0;
    int xi_major = 2;
    int xi_minor = 0;
    if (XQueryExtension(d, "XInputExtension", &s->xi_opcode, &event, &error) &&
        XIQueryVersion(d, &xi_major, &xi_minor) == Success) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawMotion);
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      XISelectEvents(d, s->root, &mask, 1);
    } else {
      s->xi_opcode = -1;
      log::debug(kLog, "設定游標擷取失敗", {log::field("error", "no XInput 2: pointer motion is not followed")});
    }
  }
  // The capture border does not exist on X11: hiding it needs nothing.
  if (options.min_update_interval) s->interval_ns = interval_100ns(*options.min_update_interval) * 100;
  if (s->window_source && options.include_secondary_windows) {
    log::debug(kLog, "納入子視窗失敗（X11 不支援）", {log::field("error", "X11 has no secondary-window capture")});
  }
  s->report_dirty = options.dirty_regions;
  if (trap.sync() != 0 || s->connection.lost()) return core::fail(trap.to_error("start capture"));

  s->running = true;
  log::info(kLog, "X11 擷取已啟動",
            {log::field("source", s->label), log::field("size", s->pool_size), log::field("buffers", s->buffers),
             log::field("adapter", s->device->adapter_name)});
  return wrap(std::move(impl));
}

}  // namespace

core::Result<X11CaptureSource> X11CaptureSource::for_window(surface::DevicePtr device,
                                                            const core::WindowInfo& window,
                                                            const source::CaptureOptions& options) {
  if (window.minimized) {
    log::warn(kLog, "視窗已最小化，X11 擷取會給出 0x0 的畫格，還原視窗後才有內容", {log::field("title", window.title)});
  }
  auto connection = open_connection();
  if (!connection) return core::fail(connection.error());
  auto impl = std::make_unique<Impl>(std::move(*connection));
  Display* d = impl->display();
  impl->label = window_label(window);
  impl->adapter_luid = device->luid;
  impl->device = std::move(device);
  impl->window_source = true;
  impl->root = DefaultRootWindow(d);
  int event_base = 0;
  int error_base = 0;
  if (!XCompositeQueryExtension(d, &event_base, &error_base)) {
    return core::fail(core::EngineError::platform(0, "X server lacks the Composite extension"));
  }
  x11::ErrorTrap trap(impl->connection);
  XWindowAttributes attributes{};
  const auto w = static_cast<Window>(window.hwnd);
  if (!XGetWindowAttributes(d, w, &attributes)) return core::fail(trap.to_error("XGetWindowAttributes"));
  XSelectInput(d, w, StructureNotifyMask);
  XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic);
  if (trap.sync() != 0) return core::fail(trap.to_error("XCompositeRedirectWindow"));
  impl->window = w;
  impl->visual = attributes.visual;
  impl->depth = attributes.depth;
  impl->area = core::Rect{0, 0, static_cast<std::uint32_t>(attributes.width),
                          static_cast<std::uint32_t>(attributes.height)};
  impl->viewable = attributes.map_state == IsViewable;
  impl->rename_pixmap();
  return start(std::move(impl), options, [](std::unique_ptr<Impl> i) { return X11CaptureSource(std::move(i)); });
}

core::Result<X11CaptureSource> X11CaptureSource::for_monitor(surface::DevicePtr device,
                                                             const core::MonitorInfo& monitor,
                                                             const source::CaptureOptions& options) {
  if (monitor.adapter_luid != device->luid) {
    log::warn(kLog, "device 與螢幕不在同一張顯卡上，每格畫面會經由 system memory 中轉",
              {log::field("device_luid", core::debug_string(device->luid)),
               log::field("monitor_luid", core::debug_string(monitor.adapter_luid)),
               log::field("monitor", monitor.device_name)});
  }
  auto connection = open_connection();
  if (!connection) return core::fail(connection.error());
  auto impl = std::make_unique<Impl>(std::move(*connection));
  Display* d = impl->display();
  impl->label = monitor_label(monitor);
  impl->adapter_luid = monitor.adapter_luid;
  impl->device = std::move(device);
  impl->root = DefaultRootWindow(d);
  impl->monitor = static_cast<Atom>(monitor.hmonitor);
  impl->monitor_name = monitor.device_name;
  int error_base = 0;
  if (XRRQueryExtension(d, &impl->randr_event, &error_base)) {
    XRRSelectInput(d, impl->root, RRScreenChangeNotifyMask);
  } else {
    impl->randr_event = -1;
  }
  impl->area = core::Rect{0, 0, 0, 0};
  impl->refresh_monitor();
  if (impl->closed) {
    const auto reason = core::EngineError::platform(0, "RandR monitor not found");
    return core::fail(core::EngineError::source_not_found(
        fmt::format("無法擷取螢幕 {}：{}。若目前是遠端桌面或虛擬顯示器工作階段，請確認顯示器仍連接，或改用視窗擷取",
                    monitor.device_name, reason.to_string())));
  }
  return start(std::move(impl), options, [](std::unique_ptr<Impl> i) { return X11CaptureSource(std::move(i)); });
}

core::Result<std::optional<source::CapturedFrame>> X11CaptureSource::next_frame(std::chrono::nanoseconds timeout) {
  Impl& s = *impl_;
  if (!s.running || s.closed || s.connection.lost()) return core::fail(core::EngineError::closed());
  s.check_monitor_now_and_then();
  s.rebuild_if_pending();
  const std::int64_t deadline = monotonic_ns() + std::max<std::int64_t>(timeout.count(), 0);
  for (;;) {
    s.drain_events();
    if (s.closed || s.connection.lost()) {
      s.closed = true;
      return core::fail(core::EngineError::closed());
    }
    auto frame = s.try_frame();
    if (!frame) {
      if (frame.error().kind() == core::ErrorKind::Closed) s.closed = true;
      return frame;
    }
    if (*frame) return frame;
    const std::int64_t now = monotonic_ns();
    if (now >= deadline) return std::nullopt;
    std::int64_t wake = deadline;
    // A frame held back by the minimum interval is due when the interval ends; one held back by a
    // full pool waits for the deadline (the consumer frees buffers only between calls).
    if (s.frame_ready && s.last_frame_ns && *s.last_frame_ns + s.interval_ns > now) {
      wake = std::min(wake, *s.last_frame_ns + s.interval_ns);
    }
    pollfd p{ConnectionNumber(s.display()), POLLIN, 0};
    poll(&p, 1, wait_ms(wake - now));
  }
}

void X11CaptureSource::stop() {
  if (!impl_ || !impl_->running) return;
  impl_->running = false;
  impl_->release();
  log::info(kLog, "X11 擷取已停止", {log::field("source", impl_->label)});
}

}  // namespace qor::capture::x11_capture
