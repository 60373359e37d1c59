#pragma once
// Screenshots: one picture of a monitor or a window, file format, default file names and the save step
// shared by both programs.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qor-capture/source.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"
#include "qor-shot/watermark.hpp"

namespace qor::shot {

enum class ShotFormat : std::uint8_t { Png = 0, Jpeg = 1 };

using ShotTarget = std::variant<core::WindowInfo, core::MonitorInfo, core::PortalTarget>;

struct ShotRequest {
  ShotTarget target;
  std::optional<Watermark> watermark;  // blended in by the caller before saving
  std::optional<core::Rect> region;    // in pixels of the captured picture; none = all of it
  ShotFormat format = ShotFormat::Png;
  std::uint8_t jpeg_quality = 90;
  bool include_cursor = false;
};

// One picture of the request's target on its own device and source, cut to the region. Blocks while
// it waits, at most about 1.5 s, for a frame with content.
core::Result<core::Image> capture(const ShotRequest& request);

// The frame's content cut to the region (clamped to the content); BadConfig when nothing is left.
// Content that the frame reports beyond its texture comes out zero. A cursor the frame reports beside
// its picture is drawn in when `include_cursor` is set.
core::Result<core::Image> crop_frame(const capture::source::CapturedFrame& frame,
                                     const std::optional<core::Rect>& region, bool include_cursor = false);

// "png" or "jpg".
std::string_view extension(ShotFormat format);

// The quality a JPEG screenshot gets unless the user chose another.
inline constexpr std::uint8_t kDefaultJpegQuality = 92;

// The format a file name asks for: JPEG for ".jpg" and ".jpeg", PNG for ".png" and for a name without an
// extension (either case). Any other extension is refused with a text naming it: writing PNG data
// under a ".bmp" name would give a file that lies about what it holds.
core::Result<ShotFormat> format_for_name(const std::filesystem::path& path);

// `prefix`_YYYYMMDD_HHMMSS for the given local time.
std::string timestamped_stem(std::string_view prefix, const std::tm& local);

// `stem`.`extension` when no such file is in `folder` (empty = the working folder); else `stem`_2.`extension`,
// `stem`_3.`extension`, … so a default name never replaces a file. A dangling link counts as taken.
std::string free_file_name(const std::filesystem::path& folder, std::string_view stem, std::string_view extension);

// `prefix`_YYYYMMDD_HHMMSS.ext for the given local time.
std::string file_name_at(std::string_view prefix, ShotFormat format, const std::tm& local);

// The name for a screenshot taken now; when that name already exists in `folder` (empty = the working
// folder), "_2", "_3", … goes before the extension so an earlier screenshot is never overwritten.
std::string default_file_name(std::string_view prefix, ShotFormat format,
                              const std::filesystem::path& folder = {});

// Writes `image` to `path` (replacing it only once the new file is complete) and logs the result.
// Returns the size of the written file, 0 when it cannot be read back.
core::Result<std::uint64_t> save(const core::Image& image, const std::filesystem::path& path, ShotFormat format,
                                 std::uint8_t jpeg_quality);

}  // namespace qor::shot
