// The desktop's screen-cast portal as the capture platform: its own dialog picks the screen or window, the
// PipeWire stream brings the pictures and the pointer beside them, and no program sees another's clicks.

#include <memory>
#include <utility>

#include "qor-capture/platform.hpp"

namespace qor::capture::platform {

namespace {

class PortalPlatform final : public CapturePlatform {
 public:
  PortalPlatform(bool wayland_desktop, capture_platform::Openers openers)
      : CapturePlatform(wayland_desktop), openers_(std::move(openers)) {}

  Platform kind() const override { return Platform::Portal; }
  bool names_sources() const override { return false; }
  // The desktop names its screens and windows only in its own dialog.
  core::Result<std::vector<core::MonitorInfo>> list_monitors() const override {
    return std::vector<core::MonitorInfo>{};
  }
  core::Result<std::vector<core::WindowInfo>> list_windows() const override { return std::vector<core::WindowInfo>{}; }
  // The stream reports the pointer beside its pictures; apart from them the desktop shows it to nobody.
  std::unique_ptr<pointer::PointerReader> open_pointer() const override { return nullptr; }
  bool sees_clicks() const override { return false; }

 protected:
  core::Result<SourcePtr> open_own(const surface::DevicePtr& device, const core::CaptureTarget& target,
                                   const source::CaptureOptions& options) const override {
    if (const auto* p = std::get_if<core::PortalTarget>(&target)) {
      return capture_platform::open_portal(device, *p, options, openers_);
    }
    return core::fail(core::EngineError::bad_config("桌面的螢幕分享不能依名稱擷取螢幕或視窗，請在分享對話框裡選擇"));
  }

 private:
  capture_platform::Openers openers_;
};

}  // namespace

PlatformPtr make_portal(bool wayland_desktop, capture_platform::Openers openers) {
  return std::make_shared<PortalPlatform>(wayland_desktop, std::move(openers));
}

}  // namespace qor::capture::platform
