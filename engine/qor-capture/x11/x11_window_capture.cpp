// Window capture: the window's own pixels from its XComposite pixmap, so a covered window still shows
// whole; followed through unmapping, mapping, resizing and its end.

#include <memory>

#include "qor-capture/capture_platform.hpp"
#include "qor-capture/x11/x11_capture.hpp"
#include "qor-capture/x11/x11_pointer.hpp"
#include "qor-core/log.hpp"

// Brings Xlib: last, its macros clash with other headers.
#include "qor-capture/x11/x11_capturer.hpp"

namespace qor::capture::x11_capture {
namespace {

class WindowCapturer final : public source::CaptureSource {
 public:
  WindowCapturer(x11::Connection connection, core::Luid adapter_luid, const core::WindowInfo& window)
      : connection_(std::move(connection)), label_(capture_platform::window_label(window)), adapter_luid_(adapter_luid) {
    follower_.event = [this](XEvent& e) { handle_own_event(e); };
  }
  ~WindowCapturer() override { stop(); }

  // Redirects the window off screen and follows its structure; the window's pixmap is named when it is viewable.
  core::Status follow(Window w) {
    Display* d = connection_.get();
    int event_base = 0;
    int error_base = 0;
    if (!XCompositeQueryExtension(d, &event_base, &error_base)) {
      return core::fail(core::EngineError::platform(0, "X server lacks the Composite extension"));
    }
    x11::ErrorTrap trap(connection_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes)) return core::fail(trap.to_error("XGetWindowAttributes"));
    XSelectInput(d, w, StructureNotifyMask);
    XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic);
    if (trap.sync() != 0) return core::fail(trap.to_error("XCompositeRedirectWindow"));
    window_ = w;
    visual_ = attributes.visual;
    depth_ = attributes.depth;
    size_ = {static_cast<std::uint32_t>(attributes.width), static_cast<std::uint32_t>(attributes.height)};
    viewable_ = attributes.map_state == IsViewable;
    rename_pixmap();
    return {};
  }

  core::Status start(const surface::RenderDevice& device, const source::CaptureOptions& options) {
    if (options.include_secondary_windows) {
      log::debug(kLog, "納入子視窗失敗（X11 不支援）", {log::field("error", "X11 has no secondary-window capture")});
    }
    auto grabber = Grabber::start(connection_, window_, geometry(), options, label_, device.adapter_name);
    if (!grabber) return core::fail(grabber.error());
    grabber_ = std::move(*grabber);
    return {};
  }

  const std::string& name() const override { return label_; }
  core::Luid adapter_luid() const override { return adapter_luid_; }

  core::Result<std::optional<source::CapturedFrame>> next_frame(std::chrono::nanoseconds timeout) override {
    if (!grabber_) return core::fail(core::EngineError::closed());
    auto frame = grabber_->next_frame(timeout, follower_);
    if (frame || frame.error().kind() == core::ErrorKind::Closed) return frame;
    return after_failed_grab(std::move(frame.error()));
  }

  // The window's corner on the screen now: a window moved later is not followed.
  source::SourceOffers offers() const override {
    return {.origin = x11_pointer::window_origin(window_).value_or(core::Point{0, 0})};
  }

  void stop() override {
    if (!grabber_) return;
    grabber_->stop();
    if (connection_.lost() || !window_) return;
    x11::ErrorTrap trap(connection_);
    if (pixmap_) XFreePixmap(connection_.get(), pixmap_);
    XCompositeUnredirectWindow(connection_.get(), window_, CompositeRedirectAutomatic);
    pixmap_ = 0;
    window_ = 0;
    trap.sync();
  }

 private:
  x11_rows::Geometry geometry() const {
    const core::Rect all{0, 0, size_.width, size_.height};
    return x11_rows::Geometry{pixmap_, all, all, window_, visual_, depth_, viewable_ && pixmap_ != 0};
  }

  // A failed grab of a window that has just gone (or been unmapped) is not an error of ours.
  core::Result<std::optional<source::CapturedFrame>> after_failed_grab(core::EngineError error) {
    if (connection_.lost()) return core::fail(core::EngineError::closed());
    x11::ErrorTrap trap(connection_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(connection_.get(), window_, &attributes)) {
      grabber_->close();
      return core::fail(core::EngineError::closed());
    }
    if (attributes.map_state != IsViewable) {
      viewable_ = false;
      rename_pixmap();
      return std::nullopt;
    }
    return core::fail(std::move(error));
  }

  void handle_own_event(XEvent& event) {
    if (event.xany.window != window_) return;
    switch (event.type) {
      case DestroyNotify: grabber_->close(); break;
      case UnmapNotify:
        viewable_ = false;
        rename_pixmap();
        break;
      case MapNotify:
        viewable_ = true;
        rename_pixmap();
        break;
      case ConfigureNotify:
        if (core::Size{static_cast<std::uint32_t>(event.xconfigure.width),
                       static_cast<std::uint32_t>(event.xconfigure.height)} != size_) {
          rename_pixmap();
        }
        break;
      default: break;
    }
  }

  // A fresh composite pixmap after the window was mapped or resized; none while it is unmapped. The
  // picture's size is the pixmap's own: the window may have been resized again since the event.
  void rename_pixmap() {
    Display* d = connection_.get();
    x11::ErrorTrap trap(connection_);
    if (pixmap_) XFreePixmap(d, pixmap_);
    pixmap_ = 0;
    if (viewable_) {
      const Pixmap p = XCompositeNameWindowPixmap(d, window_);
      Window root = 0;
      int x = 0, y = 0;
      unsigned w = 0, h = 0, border = 0, depth = 0;
      if (trap.sync() == 0 && XGetGeometry(d, p, &root, &x, &y, &w, &h, &border, &depth)) {
        pixmap_ = p;
        size_ = {w, h};
      } else {
        viewable_ = false;
      }
    }
    if (grabber_) grabber_->set_geometry(geometry());
  }

  x11::Connection connection_;
  std::string label_;
  core::Luid adapter_luid_;
  Window window_ = 0;
  Pixmap pixmap_ = 0;  // the window's composite pixmap
  Visual* visual_ = nullptr;
  int depth_ = 0;
  core::Size size_;
  bool viewable_ = true;  // mapped
  Follower follower_;
  std::unique_ptr<Grabber> grabber_;  // last: it lets go of the server's resources before the connection closes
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
  auto capturer = std::make_unique<WindowCapturer>(std::move(*connection), device->luid, window);
  if (auto followed = capturer->follow(static_cast<Window>(window.platform_handle)); !followed) {
    return core::fail(followed.error());
  }
  if (auto started = capturer->start(*device, options); !started) return core::fail(started.error());
  return X11CaptureSource(std::move(capturer));
}

}  // namespace qor::capture::x11_capture
