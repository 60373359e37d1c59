// Window capture: the window's own pixels from its XComposite pixmap, so a covered window still shows
// whole; followed through unmapping, mapping, resizing and its end.

#include <memory>

#include "qor-capture/x11_capture.hpp"
#include "qor-core/log.hpp"

// Brings Xlib: last, its macros clash with other headers.
#include "qor-capture/x11_capturer.hpp"

namespace qor::capture::x11_capture {
namespace {

// Events and failed grabs change viewable_, and rename_pixmap then decides which drawable the
// shared code reads; without one, has_picture turns false and capture goes on without a picture.
class WindowCapturer final : public Capturer {
 public:
  WindowCapturer(x11::Connection connection, core::Luid adapter_luid, surface::DevicePtr device,
                 const core::WindowInfo& window)
      : Capturer(std::move(connection), window_label(window), adapter_luid, std::move(device)) {}
  ~WindowCapturer() override { release(); }

  // Redirects the window off screen and follows its structure; the window's pixmap is named when it is viewable.
  core::Status follow(Window w) {
    Display* d = display();
    int event_base = 0;
    int error_base = 0;
    if (!XCompositeQueryExtension(d, &event_base, &error_base)) {
      return core::fail(core::EngineError::platform(0, "X server lacks the Composite extension"));
    }
    // Xlib requests are asynchronous, so a window id that has died shows up as an X error after
    // the call returned; the trap collects it for the sync below.
    x11::ErrorTrap trap(connection_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes)) return core::fail(trap.to_error("XGetWindowAttributes"));
    XSelectInput(d, w, StructureNotifyMask);
    XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic);
    if (trap.sync() != 0) return core::fail(trap.to_error("XCompositeRedirectWindow"));
    // Set only once the redirect is confirmed, so after an earlier failure release_own has nothing
    // to undo.
    window_ = w;
    visual_ = attributes.visual;
    depth_ = attributes.depth;
    // The origin stays 0,0 because the area is measured on the pixmap, not on the root window.
    area_ = core::Rect{0, 0, static_cast<std::uint32_t>(attributes.width),
                       static_cast<std::uint32_t>(attributes.height)};
    viewable_ = attributes.map_state == IsViewable;
    rename_pixmap();
    return {};
  }

 protected:
  Drawable drawable() const override { return pixmap_; }
  Window watched() const override { return window_; }
  // The pixmap is the window's size: all of it holds pixels.
  core::Rect visible_part(const core::Rect& r) const override { return r; }
  bool has_picture() const override { return viewable_ && pixmap_; }

  // Asks the server for the root position of the window's own 0,0 each time, since a window
  // manager may have put the window inside a frame and its own x and y would then be relative to
  // that frame.
  std::pair<std::int64_t, std::int64_t> content_on_root() const override {
    int wx = 0;
    int wy = 0;
    Window child = 0;
    XTranslateCoordinates(display(), window_, root_, 0, 0, &wx, &wy, &child);
    return {wx, wy};
  }

  Recheck recheck_after_failed_grab() override {
    x11::ErrorTrap trap(connection_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display(), window_, &attributes)) return Recheck::Gone;
    if (attributes.map_state != IsViewable) {
      // Makes has_picture false until a MapNotify sets it again.
      viewable_ = false;
      return Recheck::Hidden;
    }
    return Recheck::Present;
  }

  void handle_own_event(XEvent& event) override {
    if (event.xany.window != window_) return;
    switch (event.type) {
      case DestroyNotify: closed_ = true; break;
      case UnmapNotify:
        // Must change before rename_pixmap, which reads it to decide whether to name a new pixmap.
        viewable_ = false;
        rename_pixmap();
        frame_ready_ = true;
        break;
      case MapNotify:
        viewable_ = true;
        rename_pixmap();
        frame_ready_ = true;
        break;
      case ConfigureNotify: {
        const core::Size size{static_cast<std::uint32_t>(event.xconfigure.width),
                              static_cast<std::uint32_t>(event.xconfigure.height)};
        // ConfigureNotify also arrives for moves and restacking. A move at 800x600 keeps the
        // pixmap; a change to 1024x768 needs a new one, because the old name still refers to the
        // storage of the old size.
        if (size != content_size()) {
          area_.width = size.width;
          area_.height = size.height;
          rename_pixmap();
          frame_ready_ = true;
        }
        break;
      }
      default: break;
    }
  }

  void release_own() override {
    if (pixmap_) XFreePixmap(display(), pixmap_);
    if (window_) XCompositeUnredirectWindow(display(), window_, CompositeRedirectAutomatic);
    // Zeroed so that a second release frees nothing twice.
    pixmap_ = 0;
    window_ = 0;
  }

  void note_options(const source::CaptureOptions& options) override {
    if (options.include_secondary_windows) {
      log::debug(kLog, "納入子視窗失敗（X11 不支援）", {log::field("error", "X11 has no secondary-window capture")});
    }
  }

 private:
  // A fresh composite pixmap after the window was mapped or resized; none while it is unmapped.
  void rename_pixmap() {
    // Runs even when no pixmap follows, since what the buffers hold came from the old one.
    mark_all_stale();
    x11::ErrorTrap trap(connection_);
    if (pixmap_) XFreePixmap(display(), pixmap_);
    pixmap_ = 0;
    if (!viewable_) return;
    const Pixmap p = XCompositeNameWindowPixmap(display(), window_);
    // The id is chosen on the client side and is nonzero even if the server refuses, for example
    // when the window was unmapped meanwhile; only the sync tells. A refused id is never stored,
    // so it is never freed.
    if (trap.sync() == 0) {
      pixmap_ = p;
    } else {
      viewable_ = false;
    }
  }

  Window window_ = 0;
  Pixmap pixmap_ = 0;      // the window's composite pixmap
  bool viewable_ = true;  // mapped
};

}  // namespace

core::Result<X11CaptureSource> X11CaptureSource::for_window(surface::DevicePtr device,
                                                            const core::WindowInfo& window,
                                                            const source::CaptureOptions& options) {
  if (window.minimized) {
    log::warn(kLog, "視窗已最小化，X11 擷取會給出 0x0 的畫格，還原視窗後才有內容", {log::field("title", window.title)});
  }
  auto connection = open_connection();
  if (!connection) return core::fail(connection.error());
  // Read first, because device is given away in the next statement.
  const core::Luid adapter_luid = device->luid;
  auto capturer = std::make_unique<WindowCapturer>(std::move(*connection), adapter_luid, std::move(device), window);
  // Has to come before start, which relies on the window, area and visual set here.
  if (auto followed = capturer->follow(static_cast<Window>(window.xid)); !followed) {
    return core::fail(followed.error());
  }
  if (auto started = capturer->start(options); !started) return core::fail(started.error());
  return X11CaptureSource(std::move(capturer));
}

}  // namespace qor::capture::x11_capture
