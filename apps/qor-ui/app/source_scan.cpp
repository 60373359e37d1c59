#include "qor-ui/app/source_scan.hpp"

#include "qor-capture/camera/cameras.hpp"
#include "qor-ui/desktop/screens.hpp"

namespace qor::ui::source_scan {

SourceLists scan(const capture::platform::CapturePlatform& platform) {
  using audio::device::AudioDevice;
  using audio::device::AudioRole;
  SourceLists out;
  // A platform whose desktop picks in its own dialog names no screen: a saved region and its outline are
  // still placed on the screens the program's own windows see.
  out.monitors = platform.names_sources() ? platform.list_monitors().value_or(std::vector<core::MonitorInfo>{})
                                          : screens::list();
  out.windows = platform.list_windows().value_or(std::vector<core::WindowInfo>{});
  out.mic_devices = audio::device::list_devices(AudioRole::Mic).value_or(std::vector<AudioDevice>{});
  out.system_devices = audio::device::list_devices(AudioRole::System).value_or(std::vector<AudioDevice>{});
  out.cameras = capture::enumerate::list_cameras().value_or(std::vector<core::CameraInfo>{});
  return out;
}

}  // namespace qor::ui::source_scan
