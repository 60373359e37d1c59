#include "qor-shot/shot.hpp"

#include <system_error>

#include <fmt/format.h>

#include "qor-core/log.hpp"
#include "qor-shot/wic.hpp"

namespace qor::shot {

namespace {
constexpr std::string_view kLogTarget = "qor_shot";
}  // namespace

std::string_view extension(ShotFormat format) { return format == ShotFormat::Jpeg ? "jpg" : "png"; }

std::string file_name_at(std::string_view prefix, ShotFormat format, const std::tm& local) {
  const auto stamp = fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return fmt::format("{}_{}.{}", prefix, stamp, extension(format));
}

std::string default_file_name(std::string_view prefix, ShotFormat format, const std::filesystem::path& folder) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string name = file_name_at(prefix, format, local);
  const std::filesystem::path base = folder.empty() ? std::filesystem::path(".") : folder;
  auto taken = [&](const std::string& candidate) {
    std::error_code ec;
    // A dangling link counts as taken: writing through it would create a file elsewhere.
    return std::filesystem::exists(std::filesystem::symlink_status(base / candidate, ec));
  };
  if (!taken(name)) return name;
  const std::string stem = name.substr(0, name.size() - extension(format).size() - 1);
  for (std::uint64_t n = 2;; ++n) {
    auto candidate = fmt::format("{}_{}.{}", stem, n, extension(format));
    if (!taken(candidate)) return candidate;
  }
}

core::Result<std::uint64_t> save(const core::Image& image, const std::filesystem::path& path, ShotFormat format,
                                 std::uint8_t jpeg_quality) {
  if (auto written = wic::encode_image(path, image.width, image.height, image.pixels, format, jpeg_quality);
      !written)
    return core::fail(written.error());
  std::error_code ec;
  std::uint64_t bytes = std::filesystem::file_size(path, ec);
  if (ec) bytes = 0;
  log::info(kLogTarget, "截圖完成",
            {log::field("path", path.string()), log::field("size", core::Size{image.width, image.height}),
             log::field("bytes", bytes), log::field("format", extension(format))});
  return bytes;
}

}  // namespace qor::shot
