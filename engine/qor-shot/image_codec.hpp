#pragma once
// Image files: reads PNG, JPEG, BMP, GIF and TIFF (libpng, TurboJPEG, stb_image, libtiff) and writes PNG or
// JPEG.

#include <cstdint>
#include <filesystem>
#include <span>

#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"
#include "qor-shot/shot.hpp"

namespace qor::shot::image_codec {

// Decoded pictures larger than this many bytes of BGRA are refused before anything is allocated for them.
inline constexpr std::uint64_t kMaxImageBytes = std::uint64_t{1} << 28;
// Files larger than this are refused before they are read.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 28;

// The first frame of the file at `path` as straight, top-down BGRA. The format is told by its first bytes.
core::Result<core::Image> decode_image(const std::filesystem::path& path);

// Writes width × height BGRA pixels (straight alpha; alpha is dropped for JPEG) as a PNG or 4:2:0 JPEG file.
// Nothing is touched when `pixels` is too short; the file appears under `path` only once it is complete.
core::Status encode_image(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                          std::span<const std::uint8_t> pixels, ShotFormat format, std::uint8_t jpeg_quality);

// Removes the hidden temporary files this process began for `path` and did not finish (a writer cut
// short in another thread); the finished file itself is never touched.
void remove_unfinished(const std::filesystem::path& path);

// The JPEG quality actually used (1..100): 0 counts as 1, anything above 100 as 100.
int jpeg_quality(std::uint8_t quality);

}  // namespace qor::shot::image_codec
