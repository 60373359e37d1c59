#include <poll.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "qor-capture/x11/x11_capture.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"

// Brings Xlib: last, its macros clash with other headers.
#include "qor-capture/x11/x11_capturer.hpp"

namespace qor::capture::x11_capture {
namespace {

constexpr const char* kUnsupported = "本機不支援螢幕擷取，需要 X11 顯示伺服器（DISPLAY）";
// Damage that comes in while a frame is grabbed is grabbed too, at most this many times over.
constexpr int kSettleRounds = 2;

std::int64_t monotonic_ns() { return core::clock::counter_now(); }

// Milliseconds for poll(), rounded up so a wait never ends before its deadline.
int wait_ms(std::int64_t ns) {
  if (ns <= 0) return 0;
  const std::int64_t ms = (ns + 999'999) / 1'000'000;
  return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

// How often the pointer's place is looked at: once a frame, within bounds.
std::int64_t pointer_period(std::int64_t interval_ns) {
  return std::clamp<std::int64_t>(interval_ns, 10'000'000, 50'000'000);
}

core::Rect content_rect(core::Size s) { return core::Rect{0, 0, s.width, s.height}; }

// Draws the premultiplied ARGB cursor with its top-left at (x, y) of the picture.
void paint_cursor(const XFixesCursorImage& cursor, std::int64_t x, std::int64_t y, surface::BgraTexture& texture) {
  for (std::int64_t cy = 0; cy < cursor.height; ++cy) {
    const std::int64_t ty = y + cy;
    if (ty < 0 || ty >= texture.height) continue;
    auto* row = texture.row(static_cast<std::uint32_t>(ty));
    for (std::int64_t cx = 0; cx < cursor.width; ++cx) {
      const std::int64_t tx = x + cx;
      if (tx < 0 || tx >= texture.width) continue;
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

}  // namespace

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

Grabber::Grabber(const x11::Connection& c, Window watched, const x11_rows::Geometry& g, std::string label)
    : connection_(c), label_(std::move(label)), root_(DefaultRootWindow(c.get())), watched_(watched), geometry_(g) {}

Grabber::~Grabber() { release(); }

core::Result<std::unique_ptr<Grabber>> Grabber::start(const x11::Connection& c, Window watched,
                                                      const x11_rows::Geometry& g,
                                                      const source::CaptureOptions& options, std::string label,
                                                      std::string_view adapter_name) {
  auto grabber = std::unique_ptr<Grabber>(new Grabber(c, watched, g, std::move(label)));
  if (auto s = grabber->set_up(options); !s) return core::fail(s.error());
  log::info(kLog, "X11 擷取已啟動",
            {log::field("source", grabber->label_), log::field("size", grabber->pool_.size()),
             log::field("buffers", grabber->buffers_), log::field("adapter", adapter_name)});
  return grabber;
}

core::Status Grabber::set_up(const source::CaptureOptions& options) {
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
  shm_ = XShmQueryExtension(d);
  if (shm_ && !x11_rows::is_bgrx(d, geometry_)) {
    return core::fail(core::EngineError::platform(0, fmt::format("unsupported X pixel format (depth {})", geometry_.depth)));
  }
  buffers_ = static_cast<std::size_t>(options.clamped_buffers());
  pool_.rebuild(buffers_, geometry_.size());
  since_last_ = changed_area::ChangedArea(geometry_.size());
  since_last_.mark_all();

  x11::ErrorTrap trap(connection_);
  damage_ = XDamageCreate(d, watched_, XDamageReportNonEmpty);
  damage_region_ = XFixesCreateRegion(d, nullptr, 0);
  if (trap.sync() != 0) return core::fail(trap.to_error("XDamageCreate"));
  // Options, each on its own; one that cannot be set is logged and skipped.
  include_cursor_ = options.include_cursor;
  if (options.include_cursor) select_cursor_input();
  // The capture border does not exist on X11: hiding it needs nothing.
  if (options.min_update_interval) interval_ns_ = interval_100ns(*options.min_update_interval) * 100;
  report_dirty_ = options.dirty_regions;
  if (trap.sync() != 0 || connection_.lost()) return core::fail(trap.to_error("start capture"));
  band_.restart(monotonic_ns());
  running_ = true;
  return {};
}

// The cursor's changes of shape and, through XInput 2.2, the pointer's motion anywhere on the screen,
// also while another client holds the pointer (an open menu, a drag): under 2.0 raw motion does not
// reach a client without the grab. A pointer moved by a request (a warp) moves no device and sends no
// raw motion: the pointer is also looked at now and then.
void Grabber::select_cursor_input() {
  Display* d = display();
  XFixesSelectCursorInput(d, root_, XFixesDisplayCursorNotifyMask);
  if (const auto opcode = connection_.raw_input_opcode()) {
    xi_opcode_ = *opcode;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, root_, &mask, 1);
  } else {
    xi_opcode_ = -1;
    log::debug(kLog, "設定游標擷取失敗", {log::field("error", "no XInput 2.1: pointer motion is looked at now and then")});
  }
}

void Grabber::release() {
  pool_.rebuild(0, {});
  band_memory_ = {};
  latest_.reset();
  if (connection_.lost()) return;
  x11::ErrorTrap trap(connection_);
  if (damage_) XDamageDestroy(display(), damage_);
  if (damage_region_) XFixesDestroyRegion(display(), damage_region_);
  damage_ = 0;
  damage_region_ = 0;
  trap.sync();
}

void Grabber::stop() {
  if (!running_) return;
  running_ = false;
  release();
  log::info(kLog, "X11 擷取已停止", {log::field("source", label_)});
}

void Grabber::set_geometry(const x11_rows::Geometry& g) {
  if (g == geometry_) return;
  const core::Size from = geometry_.size();
  geometry_ = g;
  due_ = true;
  latest_.reset();
  since_last_ = changed_area::ChangedArea(g.size());
  since_last_.mark_all();
  if (g.size() == from) {
    for (std::size_t i = 0; i < pool_.count(); ++i) pool_[i].stale.mark_all();
    return;
  }
  // Frames of the old size that are still held keep their buffers; the new size is grabbed whole at once.
  pool_.rebuild(buffers_, g.size());
  band_memory_ = {};
  log::debug(kLog, "來源尺寸變化，重建 frame pool", {log::field("from", from), log::field("to", g.size())});
}

bool Grabber::handle(XEvent& event) {
  const int type = event.type;
  if (type == damage_event_ + XDamageNotify) {
    due_ = true;
  } else if (type == xfixes_event_ + XFixesCursorNotify || (type == GenericEvent && event.xcookie.extension == xi_opcode_)) {
    if (include_cursor_) due_ = true;
  } else {
    return false;
  }
  return true;
}

void Grabber::drain(const Follower& follower) {
  if (connection_.lost()) return;
  x11::ErrorTrap trap(connection_);
  while (!connection_.lost() && XPending(display()) > 0) {
    XEvent event;
    XNextEvent(display(), &event);
    if (!handle(event) && follower.event) follower.event(event);
  }
}

// A change of the screen since the last frame: every buffer but `except` (which holds it already) must
// read it again.
void Grabber::note_change(const core::Rect& r, std::optional<std::size_t> except) {
  since_last_.mark(r);
  for (std::size_t i = 0; i < pool_.count(); ++i) {
    if (i != except) pool_[i].stale.mark(r);
  }
  due_ = true;
}

// Moves what the server collected as damaged into the changes, and re-arms its report.
void Grabber::take_damage() {
  XDamageSubtract(display(), damage_, None, damage_region_);
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(display(), damage_region_, &count);
  // Without the region nothing is known: everything counts as changed.
  if (!rects) {
    note_change(content_rect(geometry_.size()));
    return;
  }
  const core::Rect area = geometry_.area;
  for (int i = 0; i < count; ++i) {
    const core::Rect r = intersect(core::Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height}, area);
    if (r.width > 0 && r.height > 0) note_change({r.x - area.x, r.y - area.y, r.width, r.height});
  }
  XFree(rects);
}

// Whether damage was reported while the last request ran (its reply came after the report).
bool Grabber::damage_came() {
  XEvent event;
  bool came = false;
  while (XCheckTypedEvent(display(), damage_event_ + XDamageNotify, &event)) came = true;
  return came;
}

// Reads the slot's stale rows. Rows are read whole, so they also show what changed in them without a
// report: that is found against the last frame and counts as changed.
core::Status Grabber::read_stale(std::size_t i) {
  auto& slot = pool_[i];
  if (!slot.memory.texture.bytes) slot.memory = x11_rows::make_memory(connection_, pool_.size(), shm_);
  const auto rows = slot.stale.rows();
  slot.stale.clear();
  slot.cursor = {};
  slot.under_cursor.clear();
  for (const auto& [first, end] : rows) {
    if (auto s = x11_rows::read_rows(connection_, geometry_, slot.memory, first, end - first, first); !s) {
      slot.stale.mark_all();
      return s;
    }
  }
  for (const auto& [first, end] : rows) {
    if (since_last_.covers_rows(first, end)) continue;
    if (!latest_ || *latest_ == i) {
      // The last frame's picture is this very buffer: what the rows held before is gone.
      note_change(core::Rect{0, static_cast<std::int32_t>(first), pool_.size().width, end - first}, i);
      continue;
    }
    for (const auto& r : x11_pool::differences(pool_[*latest_], slot.memory.texture, first, first, end - first,
                                               since_last_)) {
      note_change(r, i);
    }
  }
  return {};
}

// One moment on the whole picture: damage that came in while the rows were read (the screen changed
// elsewhere meanwhile) is read too, a bounded number of times.
core::Status Grabber::bring_up_to_date(std::size_t i) {
  if (auto s = read_stale(i); !s) return s;
  for (int round = 0; round < kSettleRounds && damage_came(); ++round) {
    take_damage();
    if (auto s = read_stale(i); !s) return s;
  }
  return {};
}

std::pair<std::int64_t, std::int64_t> Grabber::content_on_root() const {
  std::int64_t x = geometry_.area.x;
  std::int64_t y = geometry_.area.y;
  if (geometry_.placed_on && geometry_.placed_on != root_) {
    int wx = 0;
    int wy = 0;
    Window child = 0;
    XTranslateCoordinates(display(), geometry_.placed_on, root_, 0, 0, &wx, &wy, &child);
    x += wx;
    y += wy;
  }
  return {x, y};
}

// Draws the cursor into the slot; the screen's pixels it covers are kept aside, so the picture can still
// be compared with the screen there.
void Grabber::draw_cursor(std::size_t i) {
  x11::ErrorTrap trap(connection_);
  XFixesCursorImage* cursor = XFixesGetCursorImage(display());
  pointer_drawn_.reset();
  if (!cursor) return;
  const auto [origin_x, origin_y] = content_on_root();
  const std::int64_t x = std::int64_t{cursor->x} - cursor->xhot - origin_x;
  const std::int64_t y = std::int64_t{cursor->y} - cursor->yhot - origin_y;
  auto& slot = pool_[i];
  auto& texture = slot.memory.texture;
  const core::Rect covered = core::Rect{static_cast<std::int32_t>(std::clamp<std::int64_t>(x, INT32_MIN / 2, INT32_MAX / 2)),
                                        static_cast<std::int32_t>(std::clamp<std::int64_t>(y, INT32_MIN / 2, INT32_MAX / 2)),
                                        cursor->width, cursor->height}
                                 .clamp_to(texture.width, texture.height);
  slot.under_cursor.resize(std::size_t{covered.width} * covered.height * 4);
  // A pointer off the picture covers nothing (and a copy to an empty buffer's null start is undefined).
  for (std::uint32_t row = 0; covered.width > 0 && row < covered.height; ++row) {
    std::memcpy(slot.under_cursor.data() + std::size_t{row} * covered.width * 4,
                texture.row(static_cast<std::uint32_t>(covered.y) + row) + std::size_t{static_cast<std::uint32_t>(covered.x)} * 4,
                std::size_t{covered.width} * 4);
  }
  paint_cursor(*cursor, x, y, texture);
  slot.cursor = covered;
  slot.stale.mark(covered);
  pointer_drawn_ = std::pair{static_cast<int>(cursor->x), static_cast<int>(cursor->y)};
  XFree(cursor);
}

// Reads the rows the band has come to since it last ran and compares them with the last frame: a change
// the server never reported is found within a cycle. Rows whose read failed are compared with nothing.
void Grabber::refresh_band(std::int64_t now) {
  const core::Size size = pool_.size();
  if (!latest_ || !geometry_.has_picture || size.height == 0) {
    band_.restart(now);
    return;
  }
  if (now < band_.due()) return;
  if (!band_memory_.texture.bytes) {
    band_memory_ = x11_rows::make_memory(connection_, {size.width, x11_band::RefreshBand::most_rows(size.height)}, shm_);
  }
  const auto failed = band_.pass(now, size.height, [&](std::uint32_t first, std::uint32_t n, std::uint32_t to) {
    auto read = x11_rows::read_rows(connection_, geometry_, band_memory_, first, n, to);
    if (!read) return read;
    for (const auto& r : x11_pool::differences(pool_[*latest_], band_memory_.texture, to, first, n, since_last_)) {
      note_change(r);
    }
    return read;
  });
  if (failed) {
    log::warn(kLog, "重讀畫面失敗，下次再讀",
              {log::field("source", label_), log::field("row", band_.next_row()), log::field("error", failed->to_string())});
  }
}

// A pointer moved by a request (XWarpPointer) sends no motion of a device: its place is looked at too.
void Grabber::look_at_pointer(std::int64_t now) {
  if (!include_cursor_ || !latest_ || now - pointer_ns_ < pointer_period(interval_ns_)) return;
  pointer_ns_ = now;
  Window root = 0;
  Window child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  x11::ErrorTrap trap(connection_);
  if (XQueryPointer(display(), root_, &root, &child, &rx, &ry, &wx, &wy, &mask) && pointer_drawn_ &&
      *pointer_drawn_ != std::pair{rx, ry}) {
    due_ = true;
  }
}

// One attempt: a frame when one is due and a buffer is free, else nothing.
core::Result<std::optional<source::CapturedFrame>> Grabber::try_frame(std::int64_t now) {
  if (!due_) return std::nullopt;
  if (last_frame_ns_ && now - *last_frame_ns_ < interval_ns_) return std::nullopt;
  source::CapturedFrame frame;
  // The instant the frame was taken, the one the minimum interval is kept from, not the end of the grab
  // (which a busy machine may stretch).
  frame.time = now / 100;
  if (!geometry_.has_picture) {
    due_ = false;
    last_frame_ns_ = now;
    return frame;
  }
  take_damage();
  // A buffer a frame still holds is never written; with all of them held the grab waits for one.
  const auto slot = pool_.free_slot(latest_);
  if (!slot) return std::nullopt;
  due_ = false;
  if (auto s = bring_up_to_date(*slot); !s) {
    due_ = true;
    return core::fail(s.error());
  }
  if (include_cursor_) draw_cursor(*slot);
  if (connection_.lost()) return core::fail(core::EngineError::closed());
  frame.texture = pool_.hand_out(*slot);
  frame.width = pool_.size().width;
  frame.height = pool_.size().height;
  if (report_dirty_) {
    // The cursor's old place shows the screen again, its new place shows the cursor.
    auto shown = since_last_;
    shown.mark(cursor_before_);
    shown.mark(pool_[*slot].cursor);
    frame.dirty = shown.rects();
  }
  since_last_.clear();
  cursor_before_ = pool_[*slot].cursor;
  latest_ = *slot;
  last_frame_ns_ = now;
  return frame;
}

// Sleeps until the server sends something, a held buffer comes free, or something of the capture's own
// is due (a frame the interval held back, the band, a look at the pointer), but no later than `deadline`.
void Grabber::wait(std::int64_t deadline) {
  if (XQLength(display()) > 0) return;
  const std::int64_t now = monotonic_ns();
  std::int64_t wake = deadline;
  if (due_ && last_frame_ns_ && *last_frame_ns_ + interval_ns_ > now) wake = std::min(wake, *last_frame_ns_ + interval_ns_);
  if (latest_ && geometry_.has_picture) wake = std::min(wake, band_.due());
  if (include_cursor_ && latest_) wake = std::min(wake, pointer_ns_ + pointer_period(interval_ns_));
  pollfd fds[2] = {{ConnectionNumber(display()), POLLIN, 0}, {pool_.wake_fd(), POLLIN, 0}};
  poll(fds, 2, wait_ms(wake - now));
  pool_.clear_wake();
}

core::Result<std::optional<source::CapturedFrame>> Grabber::next_frame(std::chrono::nanoseconds timeout,
                                                                       const Follower& follower) {
  if (!running_ || closed_ || connection_.lost()) return core::fail(core::EngineError::closed());
  const std::int64_t deadline = monotonic_ns() + std::max<std::int64_t>(timeout.count(), 0);
  for (;;) {
    drain(follower);
    if (follower.look) follower.look();
    if (closed_ || connection_.lost()) {
      closed_ = true;
      return core::fail(core::EngineError::closed());
    }
    const std::int64_t now = monotonic_ns();
    refresh_band(now);
    look_at_pointer(now);
    auto frame = try_frame(now);
    if (!frame) {
      if (frame.error().kind() == core::ErrorKind::Closed) closed_ = true;
      return frame;
    }
    if (*frame) return frame;
    if (monotonic_ns() >= deadline) return std::nullopt;
    wait(deadline);
  }
}

}  // namespace qor::capture::x11_capture
