/*
 * Chooses between the X11 and portal platforms, keeps one instance for the process behind a mutex,
 * and routes each request to open a source to the test pattern or to the platform's own open_own.
 */
#include "qor-capture/platform.hpp"

#include <mutex>
#include <utility>

#include "qor-capture/testpattern.hpp"

namespace qor::capture::platform {

namespace {

std::mutex current_mu;
PlatformPtr current_platform;

}  // namespace

core::Result<SourcePtr> CapturePlatform::open_source(const surface::DevicePtr& device,
                                                     const core::CaptureTarget& target,
                                                     const source::CaptureOptions& options, double fps,
                                                     core::clock::Clock& clock) const {
  // Tested before open_own so that no platform has to handle the pattern itself.
  if (const auto* tp = std::get_if<core::TestPatternTarget>(&target)) {
    auto made = testpattern::TestPattern::create(device, tp->width, tp->height, fps, clock);
    if (!made) return core::fail(made.error());
    return SourcePtr(std::make_unique<testpattern::TestPattern>(std::move(*made)));
  }
  return open_own(device, target, options);
}

PlatformPtr make(Choice choice, bool wayland_session) {
  return capture_platform::choose(choice, wayland_session) == Platform::Portal ? make_portal(wayland_session)
                                                                               : make_x11(wayland_session);
}

PlatformPtr make(Choice choice) { return make(choice, capture_platform::wayland_session()); }

PlatformPtr current() {
  std::lock_guard lock(current_mu);
  // Made while the lock is held, so threads racing on the first ask share one platform. After
  // use(nullptr) the next ask makes a new one.
  if (!current_platform) current_platform = make(Choice::Auto);
  return current_platform;
}

void use(PlatformPtr platform) {
  std::lock_guard lock(current_mu);
  current_platform = std::move(platform);
}

}  // namespace qor::capture::platform
