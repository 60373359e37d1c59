/*
 * Tests camera naming, id choice and listing against throwaway directories laid out like /dev.
 * Each filesystem test fills its own TempDir with plain files and symlinks and passes those paths
 * to the function it checks. The closing call to list_cameras takes no directory, so it is only
 * expected to succeed, whatever it finds.
 */
#include "qor-capture/camera/cameras.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace qor::capture::enumerate {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so it needs a mutable buffer.
    std::string pattern = (fs::temp_directory_path() / "qor-cameras-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The temporary stream closes at the end of the statement, so the file is there on return.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(CameraName, CardTextOrUnnamed) {
  struct Case {
    std::string card;
    std::string name;
  };
  const Case cases[] = {
      {"HD Pro Webcam C920", "HD Pro Webcam C920"},
      {"內建攝影機", "內建攝影機"},
      {"", "（未命名攝影機）"},
      {"Cam\xff\xfe", "（未命名攝影機）"},
      {"\xe5\x85", "（未命名攝影機）"},  // a UTF-8 sequence cut short by the 32-byte field
  };
  for (const auto& c : cases) EXPECT_EQ(camera_display_name(c.card), c.name) << c.card;
}

TEST(CameraId, StableLinkElseTheNode) {
  TempDir dir;
  const fs::path dev = dir.path() / "dev";
  const fs::path by_id = dev / "v4l" / "by-id";
  fs::create_directories(by_id);
  touch(dev / "video0");
  touch(dev / "video1");
  touch(dev / "video4");
  // Relative targets resolve from by-id, so "../../" climbs back to dev.
  fs::create_symlink("../../video1", by_id / "usb-Desk_Cam-video-index1");
  fs::create_symlink("../../video0", by_id / "usb-Desk_Cam-video-index0");
  // video0 now has two links; the one expected below sorts first.
  fs::create_symlink("../../video0", by_id / "usb-Desk_Cam-video-index0-alias");
  fs::create_symlink("../../video7", by_id / "usb-Dangling-video-index0");

  EXPECT_EQ(stable_camera_id(dev / "video0", by_id), (by_id / "usb-Desk_Cam-video-index0").string());
  EXPECT_EQ(stable_camera_id(dev / "video1", by_id), (by_id / "usb-Desk_Cam-video-index1").string());
  // Without a link, or without the by-id directory at all, the node's own path is the id.
  EXPECT_EQ(stable_camera_id(dev / "video4", by_id), (dev / "video4").string());
  EXPECT_EQ(stable_camera_id(dev / "video4", dir.path() / "missing"), (dev / "video4").string());
}

TEST(ListCameras, OnlyVideoCaptureNodesAreListed) {
  TempDir dir;
  // Files and a non-V4L2 character device under video names: none of them is a camera.
  touch(dir.path() / "video0");
  touch(dir.path() / "video10");
  fs::create_symlink("/dev/null", dir.path() / "video2");
  touch(dir.path() / "videox");
  auto listed = list_cameras_in(dir.path(), dir.path() / "by-id");
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());

  // An absent device directory is an error, unlike one that holds no camera.
  auto missing = list_cameras_in(dir.path() / "no-such-dev", dir.path() / "by-id");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), core::ErrorKind::Io);

  EXPECT_TRUE(list_cameras().has_value());
}

}  // namespace
}  // namespace qor::capture::enumerate
