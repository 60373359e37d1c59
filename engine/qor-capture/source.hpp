#pragma once
// The interface every capture source offers the video thread, and the frames it hands out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qor-capture/surface.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::source {

// The pointer as a source reports it beside the picture, for a source whose picture holds no cursor.
struct CursorState {
  std::int32_t x = 0;  // the image's top-left corner in content coordinates (position less hotspot)
  std::int32_t y = 0;
  bool visible = false;
  // Straight-alpha BGRA; the same image is shared while the cursor's shape stays.
  std::shared_ptr<const core::Image> image;
  // The point of the image the pointer points with: the pointer itself is at (x + hot_x, y + hot_y).
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};

// One captured picture. The content (`width` × `height`) starts at the texture's top-left corner and
// may, for one frame after a resize, be reported larger than the texture; readers clamp it.
struct CapturedFrame {
  surface::BgraTexture texture;  // shares the source's buffer
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t time = 0;             // 100-ns units of the monotonic clock: when the picture was grabbed
  std::shared_ptr<void> keep_alive;  // whatever the source must keep until the frame is dropped
  // The parts of the content that changed since the source's previous frame, in content
  // coordinates. Nothing means the whole picture may have changed (first frame, resize, or a
  // source that cannot tell); an empty list means nothing changed.
  std::optional<std::vector<core::Rect>> dirty;
  // Set by a source that leaves the cursor out of the picture and reports it here instead; it is drawn
  // when the picture is composited.
  std::optional<CursorState> cursor;

  std::uint32_t texture_width() const { return texture.width; }
  std::uint32_t texture_height() const { return texture.height; }
};

// How a screen or window source is asked to capture.
struct CaptureOptions {
  std::optional<std::chrono::nanoseconds> min_update_interval;
  std::int32_t buffers = 3;  // used clamped to 2..8
  bool include_cursor = true;
  bool hide_capture_border = false;
  bool include_secondary_windows = true;
  bool dirty_regions = false;
  // The bound of the start that opens the source: an opening that waits (a screen-cast stream coming up)
  // gives up at `open_by`, and at once when `cancel` is asked.
  std::optional<std::chrono::steady_clock::time_point> open_by;
  std::stop_token cancel;

  std::int32_t clamped_buffers() const { return buffers < 2 ? 2 : buffers > 8 ? 8 : buffers; }
};

// What a source offers beside its pictures: its users ask it rather than guess from what it captures.
struct SourceOffers {
  // The pictures hold no cursor of the platform's: the source reports its own beside each picture
  // (CapturedFrame::cursor), and the pointer is known only from it.
  bool own_cursor = false;
  // Only the first picture tells the size of what is shown (a window's screen-cast stream is the monitor's
  // size with the window cut out of it); it comes once the stream has agreed on its format, which takes longer.
  bool sized_by_first_picture = false;
  // Where the picture's top-left corner lies on the screen; (0, 0) for a source whose pointer comes in the
  // picture's own coordinates.
  core::Point origin;
  // Whether presses of the pointer's buttons can be seen at all.
  bool clicks = true;
};

// A source of frames, owned and used by one thread at a time.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual const std::string& name() const = 0;
  virtual core::Luid adapter_luid() const = 0;
  // A frame, nothing when none came within `timeout`, or an error (`Closed` once the source is gone).
  virtual core::Result<std::optional<CapturedFrame>> next_frame(std::chrono::nanoseconds timeout) = 0;
  // Ends the capture; calling it again does nothing.
  virtual void stop() = 0;
  // Why the source ended (after `Closed`), in words for the user; empty when it has nothing to add.
  virtual std::string end_reason() const { return {}; }
  // What the source offers beside its pictures; may ask the platform (a window's place on the screen).
  virtual SourceOffers offers() const { return {}; }
};

}  // namespace qor::capture::source
