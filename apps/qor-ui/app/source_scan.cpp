#include "qor-ui/app/source_scan.hpp"

#include "qor-capture/camera/cameras.hpp"
#include "qor-capture/enumerate.hpp"

namespace qor::ui::source_scan {

SourceLists scan() {
  using audio::device::AudioDevice;
  using audio::device::AudioRole;
  SourceLists out;
  out.monitors = capture::enumerate::list_monitors().value_or(std::vector<core::MonitorInfo>{});
  out.windows = capture::enumerate::list_windows().value_or(std::vector<core::WindowInfo>{});
  out.mic_devices = audio::device::list_devices(AudioRole::Mic).value_or(std::vector<AudioDevice>{});
  out.system_devices = audio::device::list_devices(AudioRole::System).value_or(std::vector<AudioDevice>{});
  out.cameras = capture::enumerate::list_cameras().value_or(std::vector<core::CameraInfo>{});
  return out;
}

}  // namespace qor::ui::source_scan
