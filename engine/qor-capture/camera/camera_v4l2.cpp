/*
 * Streams webcam frames from a V4L2 node through driver buffers mapped into memory. start opens
 * the node, checks its capabilities, settles a pixel format, maps and queues the buffers, then
 * turns streaming on; read relies on that having succeeded. A buffer moves in a cycle: the driver
 * fills it, read dequeues it and hands out a pointer to its bytes, and the next read queues it
 * again. held_ carries the buffer index between those two calls, so a delivery's bytes are good
 * only until the next read.
 */
#include "qor-capture/camera/camera_v4l2.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qor::capture::camera_v4l2 {
namespace {

// A request only: the driver may grant another count, so map_buffers goes by the count written
// back.
constexpr std::uint32_t kBufferCount = 4;

core::Result<v4l2_format> current_format(int fd) {
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd, VIDIOC_G_FMT, &f) < 0) return core::fail(system_error("VIDIOC_G_FMT", errno));
  return f;
}

// The device's current format when the reader converts it; else the first such format the device
// lists, at the current size (the driver may adjust the size).
core::Result<v4l2_format> choose_format(int fd) {
  auto f = current_format(fd);
  // A failed query leaves through this return too, so f holds a format from here on.
  if (!f || camera::is_supported_fourcc(f->fmt.pix.pixelformat)) return f;
  for (std::uint32_t index = 0;; ++index) {
    v4l2_fmtdesc desc{};
    desc.index = index;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) {
      if (errno == EINVAL) break;  // end of the list
      return core::fail(system_error("VIDIOC_ENUM_FMT", errno));
    }
    if (!camera::is_supported_fourcc(desc.pixelformat)) continue;
    v4l2_format want = *f;
    want.fmt.pix.pixelformat = desc.pixelformat;
    want.fmt.pix.field = V4L2_FIELD_ANY;
    // Zero leaves the row stride to the driver, since the old format's stride need not suit the
    // new one.
    want.fmt.pix.bytesperline = 0;
    if (xioctl(fd, VIDIOC_S_FMT, &want) < 0) return core::fail(system_error("VIDIOC_S_FMT", errno));
    // VIDIOC_S_FMT can succeed with another pixel format than the one asked for, so the
    // written-back value decides; on a mismatch the search goes on.
    if (camera::is_supported_fourcc(want.fmt.pix.pixelformat)) return want;
  }
  return core::fail(core::EngineError::platform(0, "VIDIOC_ENUM_FMT: no pixel format the reader converts"));
}

}  // namespace

int xioctl(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

core::EngineError system_error(std::string_view call, int err) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so the message is read
  // through the returned pointer.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return core::EngineError::platform(err, fmt::format("{}: {}", call, msg));
}

core::Result<NodeCaps> query_node(int fd) {
  v4l2_capability cap{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return core::fail(system_error("VIDIOC_QUERYCAP", errno));
  NodeCaps out;
  // capabilities covers the whole physical device, which may have several nodes; device_caps
  // covers just this one, but is valid only when the flag is set.
  out.caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  const auto* card = reinterpret_cast<const char*>(cap.card);
  out.card.assign(card, strnlen(card, sizeof cap.card));
  return out;
}

V4l2Backend::V4l2Backend(std::string path) : path_(std::move(path)) {}

V4l2Backend::~V4l2Backend() {
  // Streaming stops before the buffers are unmapped, and both happen before the fd_ member closes.
  // A start that failed midway leaves streaming_ false, yet the buffers it had mapped are still
  // released here.
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
  }
  for (const auto& b : buffers_) munmap(b.start, b.length);
}

core::Result<camera::FrameFormat> V4l2Backend::start() {
  fd_ = core::UniqueFd(::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd_) return core::fail(system_error(fmt::format("open {}", path_), errno));
  auto caps = query_node(fd_.get());
  if (!caps) return core::fail(caps.error());
  if (!(caps->caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps->caps & V4L2_CAP_STREAMING)) {
    return core::fail(core::EngineError::platform(0, fmt::format("VIDIOC_QUERYCAP: {} cannot stream video", path_)));
  }
  // The format has to be settled before map_buffers, because the driver sizes its buffers for the
  // format in force.
  auto format = choose_format(fd_.get());
  if (!format) return core::fail(format.error());
  if (auto mapped = map_buffers(); !mapped) return core::fail(mapped.error());
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd_.get(), VIDIOC_STREAMON, &type) < 0) return core::fail(system_error("VIDIOC_STREAMON", errno));
  streaming_ = true;

  const auto& pix = format->fmt.pix;
  camera::FrameFormat out;
  out.fourcc = pix.pixelformat;
  out.width = pix.width;
  out.height = pix.height;
  // The cap keeps the signed cast from going negative: 2147483648 becomes 2147483647.
  out.stride = static_cast<std::int32_t>(std::min<std::uint32_t>(pix.bytesperline, INT32_MAX));
  return out;
}

core::Status V4l2Backend::map_buffers() {
  v4l2_requestbuffers req{};
  req.count = kBufferCount;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (xioctl(fd_.get(), VIDIOC_REQBUFS, &req) < 0) return core::fail(system_error("VIDIOC_REQBUFS", errno));
  if (req.count == 0) return core::fail(core::EngineError::platform(0, "VIDIOC_REQBUFS: no buffers"));
  for (std::uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = i;
    if (xioctl(fd_.get(), VIDIOC_QUERYBUF, &buf) < 0) return core::fail(system_error("VIDIOC_QUERYBUF", errno));
    void* start = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), buf.m.offset);
    if (start == MAP_FAILED) return core::fail(system_error("mmap", errno));
    // Recorded before queueing, so the destructor unmaps it even if VIDIOC_QBUF fails. The
    // position in buffers_ equals the driver's index, which read uses for its lookup.
    buffers_.push_back({start, buf.length});
    if (xioctl(fd_.get(), VIDIOC_QBUF, &buf) < 0) return core::fail(system_error("VIDIOC_QBUF", errno));
  }
  return {};
}

core::Result<camera::Delivery> V4l2Backend::read(std::chrono::milliseconds timeout) {
  using Kind = camera::Delivery::Kind;
  if (held_ >= 0) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = static_cast<std::uint32_t>(held_);
    // Cleared before the call, so a failed requeue is not tried again by the next read.
    held_ = -1;
    if (xioctl(fd_.get(), VIDIOC_QBUF, &buf) < 0) return core::fail(system_error("VIDIOC_QBUF", errno));
  }

  pollfd pfd{fd_.get(), POLLIN, 0};
  // A negative timeout would make poll wait forever, so -5 ms becomes 0 and returns at once; the
  // upper bound keeps the count within int.
  const int ready = poll(&pfd, 1, static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX)));
  if (ready < 0) {
    if (errno == EINTR) return camera::Delivery{};
    return core::fail(system_error("poll", errno));
  }
  if (ready == 0) return camera::Delivery{};
  // POLLERR (device gone, streaming stopped) falls through: DQBUF names the cause.

  v4l2_buffer buf{};
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.memory = V4L2_MEMORY_MMAP;
  if (xioctl(fd_.get(), VIDIOC_DQBUF, &buf) < 0) {
    // The node was opened with O_NONBLOCK, so an empty queue gives EAGAIN here and is treated like
    // a timeout.
    if (errno == EAGAIN) return camera::Delivery{};
    if (errno == EPIPE) return camera::Delivery{Kind::EndOfStream, {}};
    return core::fail(system_error("VIDIOC_DQBUF", errno));
  }
  if (buf.index >= buffers_.size()) {
    return core::fail(core::EngineError::platform(0, fmt::format("VIDIOC_DQBUF: buffer index {}", buf.index)));
  }
  // Set before the error flag is checked, so the buffer of a damaged frame also goes back to the
  // driver on the next read.
  held_ = static_cast<int>(buf.index);
  if (buf.flags & V4L2_BUF_FLAG_ERROR) return camera::Delivery{};  // a damaged frame is skipped
  const auto& mapping = buffers_[buf.index];
  const std::size_t used = std::min<std::size_t>(buf.bytesused, mapping.length);
  return camera::Delivery{Kind::Frame, {static_cast<const std::uint8_t*>(mapping.start), used}};
}

}  // namespace qor::capture::camera_v4l2
