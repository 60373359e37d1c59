#pragma once
// What the program can capture, listed in one go. A scan opens X and sound-server connections (a sound
// server that stops answering holds it for seconds), so the program runs it on a worker when idle.

#include <vector>

#include "qor-audio/device.hpp"
#include "qor-capture/platform.hpp"
#include "qor-core/frame.hpp"

namespace qor::ui::source_scan {

struct SourceLists {
  std::vector<core::MonitorInfo> monitors;
  std::vector<core::WindowInfo> windows;
  std::vector<audio::device::AudioDevice> mic_devices;
  std::vector<audio::device::AudioDevice> system_devices;
  std::vector<core::CameraInfo> cameras;
};

// Monitors and windows as `platform` names them, microphones, playback devices and webcams, in that order;
// a list that cannot be had is empty, and the others are still made.
SourceLists scan(const capture::platform::CapturePlatform& platform);

}  // namespace qor::ui::source_scan
