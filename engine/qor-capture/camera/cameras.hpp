#pragma once
// The webcams of this machine: V4L2 video-capture nodes under /dev.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::capture::enumerate {

inline constexpr std::string_view kUnnamedCamera = "（未命名攝影機）";

// Every video-capture node of /dev in node-number order; ids are /dev/v4l/by-id links where one exists.
core::Result<std::vector<core::CameraInfo>> list_cameras();
// The same for the `videoN` nodes of `dev_dir`, with stable links looked up in `by_id_dir`.
core::Result<std::vector<core::CameraInfo>> list_cameras_in(const std::filesystem::path& dev_dir,
                                                            const std::filesystem::path& by_id_dir);

// The name shown for a device's card text: the text itself, or the unnamed text when it is empty
// or not UTF-8.
std::string camera_display_name(std::string_view card);
// The first link in `by_id_dir` (by name) that leads to `node`, else `node` itself.
std::string stable_camera_id(const std::filesystem::path& node, const std::filesystem::path& by_id_dir);

}  // namespace qor::capture::enumerate
