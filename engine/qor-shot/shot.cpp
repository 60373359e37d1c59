/*
 * Takes one picture of a chosen target, cuts it to a region, and names and writes the resulting
 * file. capture opens a source for the target, waits for the first frame with content, stops the
 * source and hands the frame to crop_frame, which copies the wanted part into a new, tightly
 * packed buffer of four bytes per pixel. The naming functions share one timestamp stem, and
 * free_file_name numbers it until no entry in the folder has that name. Failures travel back as
 * core::Result values, and save logs only after the encoder has succeeded.
 */
#include "qor-shot/shot.hpp"
#include "qor-core/thread_role.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "qor-capture/capture_platform.hpp"
#include "qor-capture/compose/compositor.hpp"
#include "qor-capture/surface.hpp"
#include "qor-core/clock.hpp"
#include "qor-core/log.hpp"
#include "qor-core/text.hpp"
#include "qor-shot/image_codec.hpp"

namespace qor::shot {

namespace {

constexpr std::string_view kLogTarget = "qor_shot";
constexpr std::int64_t kWaitNs = 1'500'000'000;
// A screen-cast stream agrees on its format with the desktop before its first picture.
constexpr std::int64_t kStreamWaitNs = 5'000'000'000;
// Passed to each next_frame call. The overall deadline is checked only between those calls, so
// this step also limits how far a wait runs past it.
constexpr auto kFrameWait = std::chrono::milliseconds(100);

using capture::source::CapturedFrame;

// Every alternative of ShotTarget has to be convertible to core::CaptureTarget, or the visit does
// not compile.
core::CaptureTarget capture_target(const ShotTarget& target) {
  return std::visit([](const auto& t) { return core::CaptureTarget{t}; }, target);
}

// The device is looked up from the target first, and its error is returned as it is, before a
// source is opened.
core::Result<capture::capture_platform::SourcePtr> open_source(const ShotRequest& request) {
  capture::source::CaptureOptions options;
  options.min_update_interval.reset();
  options.buffers = 2;
  options.include_cursor = request.include_cursor;
  options.hide_capture_border = true;
  options.include_secondary_windows = true;
  options.dirty_regions = false;
  const core::CaptureTarget target = capture_target(request.target);
  auto device = capture::capture_platform::device_for(target);
  if (!device) return core::fail(device.error());
  return capture::capture_platform::open_source(*device, target, options, 0.0, core::clock::system_clock());
}

// The first frame with content; frames of a minimized window (content 0x0) do not count.
core::Result<CapturedFrame> wait_for_frame(capture::source::CaptureSource& source, std::int64_t wait_ns) {
  const std::int64_t deadline = core::clock::counter_now() + wait_ns;
  for (;;) {
    // Three outcomes: an error ends the wait, an empty result or a frame without content goes
    // round again, and a frame with a width and a height is moved out to the caller.
    auto frame = source.next_frame(kFrameWait);
    if (!frame) return core::fail(frame.error());
    if (*frame && (*frame)->width > 0 && (*frame)->height > 0) return std::move(**frame);
    // Checked after the frame, so at least one next_frame call is made whatever the wait, and a
    // frame that arrives just past the deadline is still used.
    if (core::clock::counter_now() >= deadline) {
      return core::fail(core::EngineError::other(
          "等不到畫面。來源可能沒有在合成 —— 遠端桌面或虛擬顯示器工作階段分離時會出現這種情況，請確認顯示器仍連接；"
          "視窗來源則請確認視窗沒有被最小化"));
    }
  }
}

}  // namespace

core::Result<core::Image> capture(const ShotRequest& request) {
  core::thread_role::may_wait("shot::capture");
  auto source = open_source(request);
  if (!source) return core::fail(source.error());
  // Decides how long to wait: 5 s for a source sized by its first picture, 1.5 s for the others.
  const bool stream = (*source)->offers().sized_by_first_picture;
  auto frame = wait_for_frame(**source, stream ? kStreamWaitNs : kWaitNs);
  (*source)->stop();
  // Looked at only after stop(), so the source is stopped when the wait failed as well.
  if (!frame) return core::fail(frame.error());

  return crop_frame(*frame, request.region, request.include_cursor);
}

core::Result<core::Image> crop_frame(const capture::source::CapturedFrame& frame,
                                     const std::optional<core::Rect>& region, bool include_cursor) {
  // Clamping pulls the rectangle inside the content: {-50, 0, 100, 100} on a 960x1080 frame
  // becomes 50 wide at x 0, and one starting at x 2000 ends up with width 0 and is refused below.
  const core::Rect crop =
      region ? region->clamp_to(frame.width, frame.height) : core::Rect{0, 0, frame.width, frame.height};
  if (crop.width == 0 || crop.height == 0) {
    return core::fail(core::EngineError::bad_config(fmt::format("截圖區域與來源沒有交集（來源 {}，要求 {}）",
                                                                core::Size{frame.width, frame.height},
                                                                core::debug_string(crop))));
  }
  core::Image image;
  image.width = crop.width;
  image.height = crop.height;
  // The width is widened before the multiplication, so the byte count is not computed in the
  // narrower type of the crop.
  image.pixels.assign(std::size_t{crop.width} * crop.height * 4, 0);
  // Content may be reported larger than the texture for one frame after a resize: what lies outside
  // the texture stays zero.
  const auto& texture = frame.texture;
  const std::uint64_t left = static_cast<std::uint64_t>(crop.x);
  // The comparison comes first because the unsigned subtraction would wrap for a crop starting
  // right of the texture. With a texture 50 wide, a crop at x 40 of width 20 copies 10 columns,
  // and one at x 60 copies none.
  const std::uint64_t copy_width = left < texture.width ? std::min<std::uint64_t>(crop.width, texture.width - left) : 0;
  for (std::uint32_t row = 0; row < crop.height && copy_width > 0; ++row) {
    const std::uint64_t y = static_cast<std::uint64_t>(crop.y) + row;
    if (y >= texture.height) break;
    // Output rows are exactly crop.width pixels apart, while the source row address comes from
    // texture.row().
    std::uint8_t* out = image.pixels.data() + std::size_t{row} * crop.width * 4;
    std::memcpy(out, texture.row(static_cast<std::uint32_t>(y)) + left * 4, copy_width * 4);
    // Screen pixels carry no alpha (X leaves the byte 0): a picture of the screen is opaque.
    for (std::uint64_t x = 0; x < copy_width; ++x) out[x * 4 + 3] = 255;
  }
  // Drawn after the copy, or the copied rows would cover it. The crop origin is passed along
  // because the cursor is placed in frame coordinates: at 12, 8 with a crop from 10, 5 it lands on
  // 2, 3.
  if (include_cursor && frame.cursor) {
    capture::compositor::draw_cursor(*frame.cursor, image.pixels.data(), std::size_t{image.width} * 4, image.width,
                                     image.height, crop.x, crop.y);
  }
  return image;
}

std::string_view extension(ShotFormat format) { return format == ShotFormat::Jpeg ? "jpg" : "png"; }

core::Result<ShotFormat> format_for_name(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF, which bytes above 127 can be as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext.empty() || ext == ".png") return ShotFormat::Png;
  if (ext == ".jpg" || ext == ".jpeg") return ShotFormat::Jpeg;
  return core::fail(core::EngineError::other(
      fmt::format("不支援的圖檔副檔名「{}」：截圖只能存成 PNG（.png 或不加副檔名）或 JPEG（.jpg、.jpeg）",
                  core::to_utf8_lossy(path.extension().native()))));
}

std::string timestamped_stem(std::string_view prefix, const std::tm& local) {
  // tm_year counts from 1900 and tm_mon from 0: the values 125 and 0 print as 202501.
  return fmt::format("{}_{:04}{:02}{:02}_{:02}{:02}{:02}", prefix, local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string free_file_name(const std::filesystem::path& folder, std::string_view stem, std::string_view extension) {
  const std::filesystem::path base = folder.empty() ? std::filesystem::path(".") : folder;
  auto taken = [&](const std::string& candidate) {
    // With an error_code the lookup reports a failure without throwing.
    std::error_code ec;
    // A dangling link counts as taken: writing through it would create a file elsewhere.
    return std::filesystem::exists(std::filesystem::symlink_status(base / candidate, ec));
  };
  std::string name = fmt::format("{}.{}", stem, extension);
  // Numbering starts at 2 because the plain name is the first: with shot.png and shot_2.png
  // present the result is shot_3.png.
  for (std::uint64_t n = 2; taken(name); ++n) name = fmt::format("{}_{}.{}", stem, n, extension);
  return name;
}

std::string file_name_at(std::string_view prefix, ShotFormat format, const std::tm& local) {
  return fmt::format("{}.{}", timestamped_stem(prefix, local), extension(format));
}

std::string default_file_name(std::string_view prefix, ShotFormat format, const std::filesystem::path& folder) {
  // The clock is read once, so all numbered candidates carry the same second.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return free_file_name(folder, timestamped_stem(prefix, local), extension(format));
}

core::Result<std::uint64_t> save(const core::Image& image, const std::filesystem::path& path, ShotFormat format,
                                 std::uint8_t jpeg_quality) {
  if (auto written = image_codec::encode_image(path, image.width, image.height, image.pixels, format, jpeg_quality);
      !written)
    return core::fail(written.error());
  std::error_code ec;
  std::uint64_t bytes = std::filesystem::file_size(path, ec);
  // On failure file_size returns the largest possible value, which must not be passed on as a
  // size.
  if (ec) bytes = 0;
  log::info(kLogTarget, "截圖完成",
            {log::field("path", path.string()), log::field("size", core::Size{image.width, image.height}),
             log::field("bytes", bytes), log::field("format", extension(format))});
  return bytes;
}

}  // namespace qor::shot
