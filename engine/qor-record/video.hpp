#pragma once
// The video thread: capture, overlays, compositing, paced encoding, packets to the writer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "qor-capture/compose/compositor.hpp"
#include "qor-capture/source.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/config.hpp"
#include "qor-core/frame.hpp"
#include "qor-record/first_picture.hpp"
#include "qor-record/messages.hpp"
#include "qor-record/overlay.hpp"
#include "qor-record/shared.hpp"
#include "qor-record/video_layers.hpp"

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
  // Set by a start that waits for a live picture: the thread tells it that the source is open and of its
  // first picture (or why none will come), and then takes `start_time` from the start gate. Without it,
  // `start_time` is fixed already.
  std::shared_ptr<first_picture::Signal> first_picture;
  // The start's bounds: the source opens by `open_by` (`open_limit` after the start began), and gives its
  // first picture within `picture_limit` of opening.
  std::chrono::steady_clock::time_point open_by = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds open_limit{0};
  std::chrono::nanoseconds picture_limit = std::chrono::nanoseconds::max();
  // Asked when the start is called off or gives up: the source's opening ends at once, quietly.
  std::stop_token cancel;
};

using SourcePtr = std::unique_ptr<capture::source::CaptureSource>;

// What the thread uses of the system; tests substitute a clock and sources.
struct Environment {
  core::clock::Clock* clock = &core::clock::system_clock();
  // Opens the capture source of a target on the thread's device; empty = the real sources.
  std::function<core::Result<SourcePtr>(const capture::surface::DevicePtr&, const core::CaptureTarget&,
                                        const capture::source::CaptureOptions&, double fps)>
      open_source;
  overlay::Environment overlays;
  // Sees each canvas as it goes to the encoder, with the blocks said to have changed since the one
  // before it (tests).
  std::function<void(const capture::surface::Nv12Texture&, const core::BlockChanges&)> on_submit;
  // Longest wait, from the first submitted canvas, for the encoder's parameter sets.
  std::chrono::nanoseconds header_deadline = std::chrono::seconds(5);
};

// The thread body; everything it has to report goes into the status or the log.
void run(VideoJob job);
void run(VideoJob job, const Environment& env);

// Sends one message; `Other` "寫檔執行緒已結束，無法再送出資料" once the writer's receiver is gone.
core::Status send_to_writer(WriterSender& sender, WriterMsg msg);

}  // namespace qor::record::video
