#pragma once
// What capturing a monitor and capturing a window share: the source's own X connection, a pool of
// buffers the server grabs into through shared memory, changes from XDamage, the cursor from XFixes,
// the minimum interval and the event loop. A capturer of one kind says only where its picture lies
// and what its own events mean.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor-capture/source.hpp"
#include "qor-capture/surface.hpp"
#include "qor-capture/x11.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

// Xlib last: its macros clash with other headers. Every X header the capturers use comes in here, before
// Xlib's Status macro goes.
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

inline constexpr std::string_view kLog = "qor_capture::x11_capture";

// A connection of the source's own; Other (no X server to capture from) when none answers.
core::Result<x11::Connection> open_connection();

// The common part of two rectangles; empty when they do not meet.
core::Rect intersect(const core::Rect& a, const core::Rect& b);

class ShmAttachment;

class Capturer {
 public:
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;
  // A capturer of one kind releases what it holds in its own destructor (the hooks are gone by ours).
  virtual ~Capturer();

  const std::string& label() const { return label_; }
  core::Luid adapter_luid() const { return adapter_luid_; }

  // Checks the extensions, builds the pool, asks for the events and applies the options; logs the start.
  core::Status start(const source::CaptureOptions& options);
  // See X11CaptureSource::next_frame.
  core::Result<std::optional<source::CapturedFrame>> next_frame(std::chrono::nanoseconds timeout);
  // Releases the server's resources and logs the stop; later calls do nothing.
  void stop();

 protected:
  Capturer(x11::Connection connection, std::string label, core::Luid adapter_luid, surface::DevicePtr device);

  // What a failed grab turned out to be, when the picture's drawable was looked at again.
  enum class Recheck { Present, Gone, Hidden };

  // The drawable the picture is read from.
  virtual Drawable drawable() const = 0;
  // The window whose changes XDamage reports.
  virtual Window watched() const = 0;
  // The part of a rectangle of the drawable that holds pixels.
  virtual core::Rect visible_part(const core::Rect& r) const = 0;
  // False while there is no picture to read (content 0x0).
  virtual bool has_picture() const { return true; }
  // Where the content's top-left corner lies on the root window (the cursor is placed from it).
  virtual std::pair<std::int64_t, std::int64_t> content_on_root() const = 0;
  // After a failed grab and the events it brought: whether the drawable is still there to read.
  virtual Recheck recheck_after_failed_grab() { return Recheck::Present; }
  // Called before every frame attempt, for what no event announces.
  virtual void look_again_now_and_then() {}
  // An event none of the shared extensions claimed.
  virtual void handle_own_event(XEvent& event) = 0;
  // Frees what only this kind holds on the server, inside the shared release's error trap.
  virtual void release_own() {}
  // The root window's attributes, read once at start.
  virtual void note_root(const XWindowAttributes& root) { (void)root; }
  // Options only this kind looks at.
  virtual void note_options(const source::CaptureOptions& options) { (void)options; }

  Display* display() const { return connection_.get(); }
  core::Size content_size() const { return {area_.width, area_.height}; }
  // Every buffer reads its whole picture again on its next use.
  void mark_all_stale();
  // Frees the pool and every server resource; safe to call again.
  void release();

  x11::Connection connection_;
  Window root_ = 0;
  // The content's rectangle on the drawable; its size is the content's size.
  core::Rect area_;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool frame_ready_ = true;  // the first frame is due at once
  bool closed_ = false;

 private:
  // A frame's pixels are its pool buffer's own: with shared memory the server grabs straight into the
  // buffer, and nothing is copied on our side.
  struct Buffer {
    Buffer();
    Buffer(Buffer&&) noexcept;
    Buffer& operator=(Buffer&&) noexcept;
    ~Buffer();
    surface::BgraTexture texture;                // made on first use
    std::unique_ptr<ShmAttachment> attachment;  // the server's way into the buffer, when it shares memory
    // The part (content coordinates) that changed on screen since the buffer was last written: only
    // that part is read again, so an idle desktop costs almost nothing per frame.
    core::Rect stale;
  };

  core::Rect grab_rect() const;
  core::Status build_pool(core::Size size);
  core::EngineError unsupported_format() const;
  void ensure_memory(Buffer& b);
  void handle(XEvent& event);
  void drain_events();
  core::Rect take_damage();
  core::Status grab_plain(surface::BgraTexture& texture, core::Size size);
  core::Status grab(Buffer& b);
  core::Rect overlay_cursor(surface::BgraTexture& texture, core::Size content);
  core::Result<std::optional<source::CapturedFrame>> try_frame();
  core::Result<std::optional<source::CapturedFrame>> check_gone(core::EngineError error);
  void rebuild_if_pending();
  void select_cursor_input();

  std::string label_;
  core::Luid adapter_luid_;
  surface::DevicePtr device_;

  Damage damage_ = 0;
  XserverRegion damage_region_ = 0;
  int damage_event_ = 0;
  int xfixes_event_ = 0;
  int xi_opcode_ = -1;
  bool shm_available_ = false;

  std::vector<Buffer> pool_;
  int buffers_ = 2;
  core::Size pool_size_;
  bool resize_pending_ = false;
  core::Size pending_size_;

  bool include_cursor_ = false;
  bool report_dirty_ = false;
  std::int64_t interval_ns_ = 0;
  std::optional<std::int64_t> last_frame_ns_;
  bool running_ = false;
};

}  // namespace qor::capture::x11_capture
