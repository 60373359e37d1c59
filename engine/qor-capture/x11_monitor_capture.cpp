// Monitor capture: the RandR monitor's rectangle of the root window, followed as monitors change.

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "qor-capture/x11_capture.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"

// Brings Xlib: last, its macros clash with other headers.
#include "qor-capture/x11_capturer.hpp"

namespace qor::capture::x11_capture {
namespace {

class MonitorCapturer final : public Capturer {
 public:
  MonitorCapturer(x11::Connection connection, surface::DevicePtr device, const core::MonitorInfo& monitor)
      : Capturer(std::move(connection), monitor_label(monitor), monitor.adapter_luid, std::move(device)),
        monitor_(static_cast<Atom>(monitor.name_atom)) {}
  ~MonitorCapturer() override { release(); }

  // Follows RandR screen changes when the server has RandR, then looks the monitor up; false when it is gone.
  bool find_monitor() {
    int error_base = 0;
    if (XRRQueryExtension(display(), &randr_event_, &error_base)) {
      XRRSelectInput(display(), root_, RRScreenChangeNotifyMask);
    } else {
      randr_event_ = -1;
    }
    area_ = core::Rect{0, 0, 0, 0};
    refresh_monitor();
    return !closed_;
  }

 protected:
  Drawable drawable() const override { return root_; }
  Window watched() const override { return root_; }
  core::Rect visible_part(const core::Rect& r) const override {
    return intersect(r, core::Rect{0, 0, screen_.width, screen_.height});
  }
  std::pair<std::int64_t, std::int64_t> content_on_root() const override { return {area_.x, area_.y}; }

  // Monitors can be added and removed without any event (RandR 1.5 monitors set by a client): they are
  // looked up again at most this often, and at once on a RandR screen change.
  void look_again_now_and_then() override {
    if (core::clock::counter_now() - last_monitor_check_ns_ < kMonitorCheckNs) return;
    refresh_monitor();
  }

  void handle_own_event(XEvent& event) override {
    if (randr_event_ >= 0 && event.type == randr_event_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&event);
      auto* change = reinterpret_cast<XRRScreenChangeNotifyEvent*>(&event);
      screen_ = {static_cast<std::uint32_t>(change->width), static_cast<std::uint32_t>(change->height)};
      refresh_monitor();
    }
  }

  // A monitor is a part of the root window: its pixels come in the root's format.
  void note_root(const XWindowAttributes& root) override {
    screen_ = {static_cast<std::uint32_t>(root.width), static_cast<std::uint32_t>(root.height)};
    visual_ = root.visual;
    depth_ = root.depth;
  }

 private:
  static constexpr std::int64_t kMonitorCheckNs = 250'000'000;

  // The monitor's current rectangle; closes the source when the monitor is gone.
  void refresh_monitor() {
    last_monitor_check_ns_ = core::clock::counter_now();
    x11::ErrorTrap trap(connection_);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display(), root_, True, &count);
    if (!monitors) return;
    bool found = false;
    for (int i = 0; i < count; ++i) {
      if (monitors[i].name != monitor_) continue;
      found = true;
      const core::Rect now{monitors[i].x, monitors[i].y, static_cast<std::uint32_t>(std::max(monitors[i].width, 0)),
                           static_cast<std::uint32_t>(std::max(monitors[i].height, 0))};
      if (now != area_) {
        area_ = now;
        mark_all_stale();
        frame_ready_ = true;
      }
    }
    XRRFreeMonitors(monitors);
    if (!found) closed_ = true;
  }

  Atom monitor_ = 0;  // the RandR monitor's name atom
  core::Size screen_;  // the root window's size
  int randr_event_ = -1;
  std::int64_t last_monitor_check_ns_ = 0;
};

}  // namespace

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
  auto capturer = std::make_unique<MonitorCapturer>(std::move(*connection), std::move(device), monitor);
  if (!capturer->find_monitor()) {
    const auto reason = core::EngineError::platform(0, "RandR monitor not found");
    return core::fail(core::EngineError::source_not_found(
        fmt::format("無法擷取螢幕 {}：{}。若目前是遠端桌面或虛擬顯示器工作階段，請確認顯示器仍連接，或改用視窗擷取",
                    monitor.device_name, reason.to_string())));
  }
  if (auto started = capturer->start(options); !started) return core::fail(started.error());
  return X11CaptureSource(std::move(capturer));
}

}  // namespace qor::capture::x11_capture
