/*
 * Reads rows of a drawable into a buffer, through MIT-SHM where it can and over the connection
 * otherwise. Making the memory tries a shared segment first and clears the caller's flag when that
 * fails, so later buffers go straight to plain memory. Each read then chooses its path: the server
 * writes directly into an attached segment if the area lies wholly inside the visible part and
 * matches the buffer's width, else the visible part is fetched and copied. Both paths copy
 * no-conversion pixels, so the visual's format has to be blue, green, red and one spare byte.
 */
#include "qor-capture/x11/x11_rows.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "qor-capture/x11/shm.hpp"
#include "qor-core/log.hpp"

namespace qor::capture::x11_rows {
namespace {

constexpr std::string_view kLog = "qor_capture::x11_capture";

// Least significant byte first with these masks puts blue at byte 0, green at 1 and red at 2,
// which is what lets rows be copied as they are.
bool bgrx_image(const XImage* image, const Visual* visual) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && visual && visual->red_mask == 0xFF0000 &&
         visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
}

core::EngineError unsupported_format(int depth) {
  return core::EngineError::platform(0, fmt::format("unsupported X pixel format (depth {})", depth));
}

// An image description of w × h pixels at `data` in the segment; no pixels of its own.
XImage* describe(Display* d, const Geometry& g, XShmSegmentInfo* info, std::uint8_t* data, std::uint32_t w,
                 std::uint32_t h) {
  return XShmCreateImage(d, g.visual, static_cast<unsigned>(g.depth), ZPixmap, reinterpret_cast<char*>(data), info, w,
                         h);
}

void forget(XImage* image) {
  image->data = nullptr;  // the segment's, not the image's
  XDestroyImage(image);
}

// Reads the visible part of content rows [first, first + count) over the connection.
core::Status read_plain(const x11::Connection& c, const Geometry& g, Memory& m, std::uint32_t first,
                        std::uint32_t count, std::uint32_t to) {
  // Content rows count from the top of the area; here they become coordinates of the drawable.
  const core::Rect rows{g.area.x, static_cast<std::int32_t>(g.area.y + static_cast<std::int64_t>(first)), g.area.width,
                        count};
  const core::Rect part = [&] {
    // The overlap is worked out in 64 bits, since a corner plus an unsigned size may not fit in
    // 32.
    const std::int64_t l = std::max<std::int64_t>(rows.x, g.visible.x);
    const std::int64_t t = std::max<std::int64_t>(rows.y, g.visible.y);
    const std::int64_t r = std::min<std::int64_t>(std::int64_t{rows.x} + rows.width, std::int64_t{g.visible.x} + g.visible.width);
    const std::int64_t b = std::min<std::int64_t>(std::int64_t{rows.y} + rows.height, std::int64_t{g.visible.y} + g.visible.height);
    if (r <= l || b <= t) return core::Rect{};
    return core::Rect{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t), static_cast<std::uint32_t>(r - l),
                      static_cast<std::uint32_t>(b - t)};
  }();
  // Nothing visible in these rows is a success; the buffer keeps what it held there.
  if (part.width == 0 || part.height == 0) return {};
  x11::ErrorTrap trap(c);
  XImage* image = XGetImage(c.get(), g.drawable, part.x, part.y, part.width, part.height, AllPlanes, ZPixmap);
  if (!image) return core::fail(trap.to_error("XGetImage"));
  if (!bgrx_image(image, g.visual)) {
    XDestroyImage(image);
    return core::fail(unsupported_format(g.depth));
  }
  auto& t = m.texture;
  // Where the visible part starts inside the buffer. An area at x -30 on a drawable visible from 0
  // has its first fetched pixel in column 30, and columns 0 to 29 are left untouched.
  const std::uint32_t x = static_cast<std::uint32_t>(part.x - g.area.x);
  const std::uint32_t y = to + static_cast<std::uint32_t>(part.y - rows.y);
  // Limited by both the image received and the room left in the buffer, so the copy stays inside
  // each.
  const std::uint32_t w = std::min({part.width, static_cast<std::uint32_t>(image->width), t.width > x ? t.width - x : 0});
  const std::uint32_t h = std::min({part.height, static_cast<std::uint32_t>(image->height), t.height > y ? t.height - y : 0});
  for (std::uint32_t row = 0; row < h; ++row) {
    // The image's rows are stepped by its own line length, which may differ from the buffer's.
    std::memcpy(t.row(y + row) + std::size_t{x} * 4, image->data + std::size_t{row} * image->bytes_per_line,
                std::size_t{w} * 4);
  }
  XDestroyImage(image);
  return {};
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
    // The attach request has no reply: a server that cannot reach the segment answers with an
    // error, which the sync waits for.
    const bool attached = XShmAttach(c.get(), &a->info_) && trap.sync() == 0;
    // Both sides have it now (or never will): the segment goes once both let go.
    segment.remove_name();
    if (!attached) return core::fail(trap.to_error("XShmAttach"));
    // Set only on success, so that dropping a failed attachment sends no detach.
    a->attached_ = true;
    return a;
  }

  ~ShmAttachment() {
    if (!attached_ || connection_.lost()) return;
    x11::ErrorTrap trap(connection_);
    XShmDetach(connection_.get(), &info_);
    // Waits for the detach while the trap still stands, so an error from it is caught here.
    trap.sync();
  }

  XShmSegmentInfo* info() { return &info_; }

 private:
  explicit ShmAttachment(const x11::Connection& c) : connection_(c) {}
  // A reference, so the connection must outlive the attachment.
  const x11::Connection& connection_;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

// Compared in 64 bits so that the far edges cannot overflow. Touching edges count as inside: x 100
// with width 200 fits a visible width of 300.
bool Geometry::whole() const {
  return area.x >= visible.x && area.y >= visible.y &&
         std::int64_t{area.x} + area.width <= std::int64_t{visible.x} + visible.width &&
         std::int64_t{area.y} + area.height <= std::int64_t{visible.y} + visible.height;
}

Memory::Memory() = default;
Memory::Memory(Memory&&) noexcept = default;
Memory& Memory::operator=(Memory&&) noexcept = default;
Memory::~Memory() = default;

// `shm` goes in as whether to try shared memory and comes out false once an attempt has failed;
// the caller gets usable memory either way.
Memory make_memory(const x11::Connection& c, core::Size size, bool& shm) {
  Memory m;
  if (shm) {
    const auto pitch = static_cast<std::size_t>(size.width) * 4;
    auto segment = shm::Segment::create(pitch * size.height);
    auto attachment = segment ? ShmAttachment::attach(c, **segment)
                              : core::Result<std::unique_ptr<ShmAttachment>>(core::fail(segment.error()));
    if (attachment) {
      // The bytes share ownership of the segment, so a frame can keep its pixels mapped after this
      // memory and its attachment are gone.
      std::shared_ptr<shm::Segment> owner = std::move(*segment);
      m.attachment = std::move(*attachment);
      m.texture = surface::BgraTexture{size.width, size.height, pitch,
                                       std::make_shared<surface::AlignedBytes>(owner->data(), owner->size(), owner)};
      return m;
    }
    // A remote server, or no segments left: every later read goes over the connection.
    shm = false;
    log::debug(kLog, "無法使用共用記憶體，改經由連線讀取畫面", {log::field("error", attachment.error().to_string())});
  }
  m.texture = surface::allocate_bgra(size.width, size.height);
  return m;
}

// Describes a 1 × 1 image without pixels and looks at its format, so nothing is read from the
// drawable.
bool is_bgrx(Display* d, const Geometry& g) {
  XShmSegmentInfo none{};
  XImage* probe = describe(d, g, &none, nullptr, 1, 1);
  const bool bgrx = probe && bgrx_image(probe, g.visual);
  if (probe) forget(probe);
  return bgrx;
}

core::Status read_rows(const x11::Connection& c, const Geometry& g, Memory& m, std::uint32_t first,
                       std::uint32_t count, std::uint32_t to) {
  // Cut to the rows left in the area and in the buffer: 50 rows from row 1060 of a 1080-row area
  // become 20. A start at or past the end gives 0, where an unsigned subtraction would wrap.
  count = std::min({count, g.area.height > first ? g.area.height - first : 0u,
                    m.texture.height > to ? m.texture.height - to : 0u});
  if (count == 0) return {};
  // The server writes whole rows of the memory: shared memory serves a picture that lies whole on its drawable.
  if (!m.attachment || !g.whole() || m.texture.width != g.area.width) return read_plain(c, g, m, first, count, to);
  x11::ErrorTrap trap(c);
  // The image starts at row `to` inside the segment, so the server writes just these rows and
  // leaves the others alone.
  XImage* rows = describe(c.get(), g, m.attachment->info(), m.texture.row(to), g.area.width, count);
  const bool grabbed = rows && XShmGetImage(c.get(), g.drawable, rows, g.area.x,
                                            static_cast<int>(g.area.y + static_cast<std::int64_t>(first)), AllPlanes);
  // Freed whether or not the read worked; the pixels stay in the segment.
  if (rows) forget(rows);
  if (!grabbed) return core::fail(trap.to_error("XShmGetImage"));
  return {};
}

}  // namespace qor::capture::x11_rows
