#pragma once
// A webcam driven through V4L2: memory-mapped streaming, waits bounded by poll().

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qor-capture/camera/camera.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/handle.hpp"

namespace qor::capture::camera_v4l2 {

// ioctl that retries when a signal interrupts it.
int xioctl(int fd, unsigned long request, void* arg);

// A failed system call as the engine reports it: "<call>: <strerror>" with the error number as code.
core::EngineError system_error(std::string_view call, int err);

struct NodeCaps {
  std::uint32_t caps = 0;  // the node's own capabilities (V4L2_CAP_*)
  std::string card;        // the driver's name for the device, as given (not checked as UTF-8)
};

// What the opened V4L2 node `fd` can do.
core::Result<NodeCaps> query_node(int fd);

class V4l2Backend final : public camera::Backend {
 public:
  // `path` is a device node or a link to one; nothing is opened until `start`.
  explicit V4l2Backend(std::string path);
  ~V4l2Backend() override;
  V4l2Backend(const V4l2Backend&) = delete;
  V4l2Backend& operator=(const V4l2Backend&) = delete;

  // Keeps the device's current format when the reader converts it, else takes the first one it does.
  core::Result<camera::FrameFormat> start() override;
  core::Result<camera::Delivery> read(std::chrono::milliseconds timeout) override;

 private:
  struct Mapping {
    void* start = nullptr;
    std::size_t length = 0;
  };

  core::Status map_buffers();

  std::string path_;
  core::UniqueFd fd_;
  std::vector<Mapping> buffers_;
  bool streaming_ = false;
  int held_ = -1;  // the buffer whose bytes the last delivery handed out
};

}  // namespace qor::capture::camera_v4l2
