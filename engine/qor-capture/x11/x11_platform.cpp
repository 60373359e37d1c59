// The X server as the capture platform: RandR monitors and EWMH windows, XShm and XComposite sources, and
// the pointer with its clicks from XInput2.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "qor-capture/enumerate.hpp"
#include "qor-capture/platform.hpp"
#include "qor-capture/x11/x11_capture.hpp"
#include "qor-capture/x11/x11_enumerate.hpp"
#include "qor-capture/x11/x11_pointer.hpp"
#include "qor-core/thread.hpp"

namespace qor::capture::platform {

namespace {

template <class Made>
core::Result<SourcePtr> boxed(Made&& made) {
  if (!made) return core::fail(made.error());
  using Source = std::remove_cvref_t<decltype(*made)>;
  return SourcePtr(std::make_unique<Source>(std::move(*made)));
}

// Every Xlib call waits as long as the server does not answer (a stopped or busy server), and none can be
// called off. With a bound or a cancel to honour, the opening runs on a thread of its own, which the
// caller stops waiting for at the bound or when the opening is called off; that thread then finishes
// by itself, closes what it opened, and the process waits for it before it ends.
core::Result<SourcePtr> open_bounded(const source::CaptureOptions& options,
                                     std::function<core::Result<SourcePtr>()> open) {
  if (!options.open_by && !options.cancel.stop_possible()) return open();
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<core::Result<SourcePtr>> result;
    bool abandoned = false;
  };
  auto outcome = std::make_shared<Outcome>();
  auto opener = std::make_shared<std::function<core::Result<SourcePtr>()>>(std::move(open));
  auto thread = core::NamedThread::spawn("qor-x11-open", [outcome, opener] {
    auto result = (*opener)();
    std::unique_lock lock(outcome->mu);
    if (outcome->abandoned) {
      lock.unlock();
      return;  // `result` closes the source it holds
    }
    outcome->result = std::move(result);
    lock.unlock();
    outcome->cv.notify_all();
  });
  if (!thread) return (*opener)();
  bool answered = false;
  {
    // Made before the lock is taken: a cancel already asked runs the callback at once, here.
    const std::stop_callback wake(options.cancel, [outcome] {
      { const std::lock_guard lock(outcome->mu); }
      outcome->cv.notify_all();
    });
    std::unique_lock lock(outcome->mu);
    const auto done = [&] { return outcome->result.has_value() || options.cancel.stop_requested(); };
    if (options.open_by) outcome->cv.wait_until(lock, *options.open_by, done);
    else outcome->cv.wait(lock, done);
    answered = outcome->result.has_value();
    if (!answered) outcome->abandoned = true;
  }
  if (!answered) {
    thread->linger();
    return core::fail(options.cancel.stop_requested() ? core::EngineError::other("開啟畫面來源已取消")
                                                      : core::EngineError::other("X 伺服器沒有在時限內回應"));
  }
  thread->join();
  return std::move(*outcome->result);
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
      return open_bounded(options, [device, monitor = *m, options] {
        return boxed(x11_capture::X11CaptureSource::for_monitor(device, monitor, options));
      });
    }
    if (const auto* w = std::get_if<core::WindowInfo>(&target)) {
      return open_bounded(options, [device, window = *w, options] {
        return boxed(x11_capture::X11CaptureSource::for_window(device, window, options));
      });
    }
    return core::fail(core::EngineError::bad_config("桌面分享的來源要經由螢幕分享入口擷取，目前選的是 X11"));
  }
};

}  // namespace

PlatformPtr make_x11(bool wayland_desktop) { return std::make_shared<X11Platform>(wayland_desktop); }

}  // namespace qor::capture::platform
