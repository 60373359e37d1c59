#pragma once
// An opened webcam: a reader thread "qor-camera" pulls frames from a device backend (V4L2 here),
// turns each into a top-down opaque BGRA picture and leaves only the newest one for the video thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"
#include "qor-core/thread.hpp"

namespace qor::capture::camera {

// How a device lays out its frames. `fourcc` is a V4L2 pixel format code; `stride` is the distance
// between rows of the first plane in bytes, negative when rows are stored bottom-up, 0 when unknown.
struct FrameFormat {
  std::uint32_t fourcc = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t stride = 0;
  bool operator==(const FrameFormat&) const = default;
};

// V4L2 codes of the pixel formats the reader converts.
inline constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
         std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}
inline constexpr std::uint32_t kYuyv = fourcc('Y', 'U', 'Y', 'V');
inline constexpr std::uint32_t kUyvy = fourcc('U', 'Y', 'V', 'Y');
inline constexpr std::uint32_t kNv12 = fourcc('N', 'V', '1', '2');
inline constexpr std::uint32_t kYu12 = fourcc('Y', 'U', '1', '2');
inline constexpr std::uint32_t kMjpg = fourcc('M', 'J', 'P', 'G');
inline constexpr std::uint32_t kRgb3 = fourcc('R', 'G', 'B', '3');
inline constexpr std::uint32_t kBgr3 = fourcc('B', 'G', 'R', '3');
inline constexpr std::uint32_t kXr24 = fourcc('X', 'R', '2', '4');

bool is_supported_fourcc(std::uint32_t code);

// Converts one frame into `picture` (width × height × 4 bytes, row pitch width × 4, top-down, alpha
// 255). Rows the data does not wholly hold are black. False when the frame cannot be decoded.
bool convert_frame(const FrameFormat& format, std::span<const std::uint8_t> data,
                   std::vector<std::uint8_t>& picture);

// What one wait on the device brought.
struct Delivery {
  enum class Kind : std::uint8_t { Frame, Nothing, EndOfStream };
  Kind kind = Kind::Nothing;
  // A frame's bytes; valid until the next `read` or the backend's end.
  std::span<const std::uint8_t> bytes;
};

// One video-capture device as the reader thread drives it; used by that thread only.
class Backend {
 public:
  virtual ~Backend() = default;
  // Opens the device, fixes its picture format and starts streaming.
  virtual core::Result<FrameFormat> start() = 0;
  // Waits at most `timeout` for the next frame; an error means the device is gone.
  virtual core::Result<Delivery> read(std::chrono::milliseconds timeout) = 0;
};

// What `Camera::open` uses of the system; tests substitute fakes.
struct Platform {
  std::function<core::Result<std::vector<core::CameraInfo>>()> list_cameras;
  // Called on the reader thread with the chosen camera's id; must not fail (failures come from `start`).
  std::function<std::unique_ptr<Backend>(const std::string& id)> make_backend;
  std::chrono::milliseconds report_timeout{10'000};
  // Longest wait for one frame: bounds how long dropping a camera takes on a stalled device.
  std::chrono::milliseconds read_wait{100};
};

// The V4L2 devices of this machine.
Platform system_platform();

class Camera {
 public:
  // Opens the camera with the given id (the first camera when there is none, it is empty or it is
  // no longer listed) and waits at most `report_timeout` for its picture size.
  static core::Result<Camera> open(const std::optional<std::string>& device_id,
                                   const Platform& platform = system_platform());

  Camera(Camera&& other) noexcept;
  Camera& operator=(Camera&& other) noexcept;
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;
  // Stops the reader and waits for it.
  ~Camera();

  // The newest frame not taken yet, or nothing; never waits for the device.
  std::optional<core::Image> take_frame();

  const std::string& name() const { return name_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  struct Shared;

 private:
  Camera(std::string name, std::shared_ptr<Shared> shared, std::uint32_t width, std::uint32_t height,
         core::NamedThread reader);
  void shut_down();

  std::string name_;
  std::shared_ptr<Shared> shared_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  core::NamedThread reader_;
};

}  // namespace qor::capture::camera
