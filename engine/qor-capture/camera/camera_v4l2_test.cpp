/*
 * Checks how the V4L2 backend and the camera listing behave when no usable device is there. The
 * failures are provoked with a missing path and with /dev/null, so those tests need no webcam. The
 * last test asks the real machine and skips itself when a camera is found.
 */
#include "qor-capture/camera/camera_v4l2.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "qor-capture/camera/cameras.hpp"

namespace qor::capture::camera_v4l2 {
namespace {

using namespace std::chrono_literals;

TEST(V4l2Backend, DevicesThatCannotStreamFailToStart) {
  struct Case {
    const char* path;
    int code;
    const char* detail_start;
  };
  // The two paths fail at successive steps of start: the first in open, the second in query_node.
  // Only the start of the detail is compared, which leaves the strerror text out.
  const Case cases[] = {
      {"/nonexistent/video9", ENOENT, "open /nonexistent/video9: "},
      {"/dev/null", ENOTTY, "VIDIOC_QUERYCAP: "},  // opens, but is no V4L2 node
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    V4l2Backend backend(c.path);
    auto format = backend.start();
    ASSERT_FALSE(format.has_value());
    EXPECT_EQ(format.error().kind(), core::ErrorKind::Platform);
    EXPECT_EQ(format.error().code(), c.code);
    EXPECT_TRUE(format.error().detail().starts_with(c.detail_start)) << format.error().detail();
  }
}

TEST(V4l2Backend, CameraOpenReportsTheDeviceFailure) {
  auto platform = camera::system_platform();
  // The fake listing names a camera whose node does not exist, so selection succeeds and the
  // failure comes from opening the device.
  platform.list_cameras = [] {
    return core::Result<std::vector<core::CameraInfo>>(
        std::vector<core::CameraInfo>{{"/nonexistent/video9", "Unplugged Cam"}});
  };
  auto camera = camera::Camera::open(std::nullopt, platform);
  ASSERT_FALSE(camera.has_value());
  // The trailing number is the error code in hex: ENOENT is 2, hence 0x00000002.
  EXPECT_EQ(camera.error().to_string(),
            "系統 API 失敗: open /nonexistent/video9: No such file or directory (0x00000002)");
}

TEST(V4l2Backend, SystemWithoutCamerasHasNoneToOpen) {
  auto listed = enumerate::list_cameras();
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  if (!listed->empty()) GTEST_SKIP() << "this machine has a webcam";
  auto camera = camera::Camera::open(std::nullopt);
  ASSERT_FALSE(camera.has_value());
  EXPECT_EQ(camera.error(), core::EngineError::source_not_found("找不到任何網路攝影機"));
}

}  // namespace
}  // namespace qor::capture::camera_v4l2
