#pragma once
// One picture of a recording, decoded with FFmpeg (libavformat, libavcodec, libswscale to BGRA).

#include <filesystem>
#include <string>

#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::shot::decode {

// The first picture of the file's first video stream whose time is at or after `at` seconds, as top-down
// BGRA with alpha 255; past the last picture's time, that picture while it still lasts (up to the
// video's end). Everything before it is decoded (no seek); a negative or NaN `at` means the start.
core::Result<core::Image> frame_at(const std::filesystem::path& path, double at);

// Seconds in the shortest plain decimal that reads back as the same value: 1.0 → "1", 2.5 → "2.5".
std::string seconds_text(double seconds);

}  // namespace qor::shot::decode
