#pragma once
// The video thread: capture, overlays, compositing, paced encoding, packets to the writer.

#include <cstdint>
#include <optional>

#include "qor-core/config.hpp"
#include "qor-core/frame.hpp"
#include "qor-record/messages.hpp"
#include "qor-record/shared.hpp"

namespace qor::record::video {

struct VideoJob {
  WriterSender sender;
  SharedPtr shared;
  std::int64_t start_time = 0;  // recording start on the 100-ns clock
  core::CaptureTarget target;
  core::VideoConfig video;
  std::uint32_t segment_millis = 2000;
  std::optional<core::WatermarkConfig> watermark;
  std::optional<core::CameraConfig> camera;
  std::optional<core::HighlightConfig> highlight;
  std::optional<core::ClickConfig> click_left;
  std::optional<core::ClickConfig> click_right;
};

// The thread body; everything it has to report goes into the status or the log.
void run(VideoJob job);

}  // namespace qor::record::video
