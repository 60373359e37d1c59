// Monitor capture: the RandR monitor's rectangle of the root window, followed as monitors change.

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "qor-capture/capture_platform.hpp"
#include "qor-capture/x11/x11_capture.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"

// Brings Xlib: last, its macros clash with other headers.
#include "qor-capture/x11/x11_capturer.hpp"

namespace qor::capture::x11_capture {
namespace {

class MonitorCapturer final : public source::CaptureSource {
 public:
  MonitorCapturer(x11::Connection connection, const core::MonitorInfo& monitor)
      : connection_(std::move(connection)),
        label_(capture_platform::monitor_label(monitor)),
        adapter_luid_(monitor.adapter_luid),
        monitor_(static_cast<Atom>(monitor.platform_handle)),
        root_(DefaultRootWindow(connection_.get())) {
    follower_.event = [this](XEvent& e) { handle_own_event(e); };
    follower_.look = [this] { look_again_now_and_then(); };
  }
  ~MonitorCapturer() override { stop(); }

  // Follows RandR screen changes when the server has RandR, then looks the monitor up; false when it is gone.
  bool find_monitor() {
    Display* d = connection_.get();
    int error_base = 0;
    if (XRRQueryExtension(d, &randr_event_, &error_base)) {
      XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
    } else {
      randr_event_ = -1;
    }
    // A monitor is a part of the root window: its pixels come in the root's format.
    XWindowAttributes root{};
    XGetWindowAttributes(d, root_, &root);
    screen_ = {static_cast<std::uint32_t>(root.width), static_cast<std::uint32_t>(root.height)};
    visual_ = root.visual;
    depth_ = root.depth;
    refresh_monitor();
    return !gone_;
  }

  core::Status start(const surface::RenderDevice& device, const source::CaptureOptions& options) {
    auto grabber = Grabber::start(connection_, root_, geometry(), options, label_, device.adapter_name);
    if (!grabber) return core::fail(grabber.error());
    grabber_ = std::move(*grabber);
    return {};
  }

  const std::string& name() const override { return label_; }
  core::Luid adapter_luid() const override { return adapter_luid_; }
  core::Result<std::optional<source::CapturedFrame>> next_frame(std::chrono::nanoseconds timeout) override {
    if (!grabber_) return core::fail(core::EngineError::closed());
    return grabber_->next_frame(timeout, follower_);
  }
  // Overlays follow the pointer in root coordinates; the monitor's corner maps them onto the picture.
  source::SourceOffers offers() const override { return {.origin = {area_.x, area_.y}}; }

  void stop() override {
    if (grabber_) grabber_->stop();
  }

 private:
  static constexpr std::int64_t kMonitorCheckNs = 250'000'000;

  x11_rows::Geometry geometry() const {
    return x11_rows::Geometry{root_, area_, core::Rect{0, 0, screen_.width, screen_.height}, root_, visual_, depth_, true};
  }

  // Monitors can be added and removed without any event (RandR 1.5 monitors set by a client): they are
  // looked up again at most this often, and at once on a RandR screen change.
  void look_again_now_and_then() {
    if (core::clock::counter_now() - last_monitor_check_ns_ < kMonitorCheckNs) return;
    refresh_monitor();
  }

  void handle_own_event(XEvent& event) {
    if (randr_event_ >= 0 && event.type == randr_event_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&event);
      auto* change = reinterpret_cast<XRRScreenChangeNotifyEvent*>(&event);
      screen_ = {static_cast<std::uint32_t>(change->width), static_cast<std::uint32_t>(change->height)};
      refresh_monitor();
    }
  }

  // The monitor's current rectangle; closes the source when the monitor is gone.
  void refresh_monitor() {
    last_monitor_check_ns_ = core::clock::counter_now();
    x11::ErrorTrap trap(connection_);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(connection_.get(), root_, True, &count);
    if (!monitors) return;
    bool found = false;
    for (int i = 0; i < count; ++i) {
      if (monitors[i].name != monitor_) continue;
      found = true;
      area_ = core::Rect{monitors[i].x, monitors[i].y, static_cast<std::uint32_t>(std::max(monitors[i].width, 0)),
                         static_cast<std::uint32_t>(std::max(monitors[i].height, 0))};
    }
    XRRFreeMonitors(monitors);
    gone_ = !found;
    if (!grabber_) return;
    if (gone_) {
      grabber_->close();
    } else {
      grabber_->set_geometry(geometry());
    }
  }

  x11::Connection connection_;
  std::string label_;
  core::Luid adapter_luid_;
  Atom monitor_ = 0;  // the RandR monitor's name atom
  Window root_ = 0;
  core::Rect area_;    // the monitor's rectangle of the root window
  core::Size screen_;  // the root window's size
  Visual* visual_ = nullptr;
  int depth_ = 0;
  int randr_event_ = -1;
  bool gone_ = false;
  std::int64_t last_monitor_check_ns_ = 0;
  Follower follower_;
  std::unique_ptr<Grabber> grabber_;  // last: it lets go of the server's resources before the connection closes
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
  auto capturer = std::make_unique<MonitorCapturer>(std::move(*connection), monitor);
  if (!capturer->find_monitor()) {
    const auto reason = core::EngineError::platform(0, "RandR monitor not found");
    return core::fail(core::EngineError::source_not_found(
        fmt::format("無法擷取螢幕 {}：{}。若目前是遠端桌面或虛擬顯示器工作階段，請確認顯示器仍連接，或改用視窗擷取",
                    monitor.device_name, reason.to_string())));
  }
  if (auto started = capturer->start(*device, options); !started) return core::fail(started.error());
  return X11CaptureSource(std::move(capturer));
}

}  // namespace qor::capture::x11_capture
