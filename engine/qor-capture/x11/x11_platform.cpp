// The X server as the capture platform: RandR monitors and EWMH windows, XShm and XComposite sources, and
// the pointer with its clicks from XInput2.

#include <memory>
#include <type_traits>
#include <utility>

#include "qor-capture/enumerate.hpp"
#include "qor-capture/platform.hpp"
#include "qor-capture/x11/x11_capture.hpp"
#include "qor-capture/x11/x11_enumerate.hpp"
#include "qor-capture/x11/x11_pointer.hpp"

namespace qor::capture::platform {

namespace {

template <class Made>
core::Result<SourcePtr> boxed(Made&& made) {
  if (!made) return core::fail(made.error());
  using Source = std::remove_cvref_t<decltype(*made)>;
  return SourcePtr(std::make_unique<Source>(std::move(*made)));
}

class X11Platform final : public CapturePlatform {
 public:
  explicit X11Platform(bool wayland_desktop) : CapturePlatform(wayland_desktop) {}

  Platform kind() const override { return Platform::X11; }
  bool names_sources() const override { return true; }

  core::Result<std::vector<core::MonitorInfo>> list_monitors() const override {
    auto monitors = x11_enumerate::list_monitors();
    if (monitors) enumerate::order_monitors(*monitors);
    return monitors;
  }

  core::Result<std::vector<core::WindowInfo>> list_windows() const override {
    auto windows = x11_enumerate::list_windows();
    if (windows) enumerate::order_windows(*windows);
    return windows;
  }

  std::unique_ptr<pointer::PointerReader> open_pointer() const override { return x11_pointer::open(); }
  // Raw button events reach every X client, whoever has the focus.
  bool sees_clicks() const override { return true; }

 protected:
  core::Result<SourcePtr> open_own(const surface::DevicePtr& device, const core::CaptureTarget& target,
                                   const source::CaptureOptions& options) const override {
    if (const auto* m = std::get_if<core::MonitorInfo>(&target)) {
      return boxed(x11_capture::X11CaptureSource::for_monitor(device, *m, options));
    }
    if (const auto* w = std::get_if<core::WindowInfo>(&target)) {
      return boxed(x11_capture::X11CaptureSource::for_window(device, *w, options));
    }
    return core::fail(core::EngineError::bad_config("桌面分享的來源要經由螢幕分享入口擷取，目前選的是 X11"));
  }
};

}  // namespace

PlatformPtr make_x11(bool wayland_desktop) { return std::make_shared<X11Platform>(wayland_desktop); }

}  // namespace qor::capture::platform
