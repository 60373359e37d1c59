/*
 * Saves one picture of a recording as an image file. The output name is settled first, since it
 * decides the format, and both it and the path are checked before the costly decoding; then the
 * picture is decoded, encoded and announced. Each step returns its own error, so the success line
 * is printed only once the file is saved.
 */
#include "qor-cli/frame.hpp"

#include <fmt/format.h>

#include "qor-cli/commands.hpp"
#include "qor-cli/recording_common.hpp"
#include "qor-core/frame.hpp"
#include "qor-shot/decode.hpp"
#include "qor-shot/image_codec.hpp"
#include "qor-shot/shot.hpp"

namespace qor::cli {

// Only the last extension is replaced, and replace_extension puts in the dot itself: "my.clip.mp4"
// at 1.0 gives "my.clip.1s.png".
std::filesystem::path default_frame_path(const std::filesystem::path& file, double at) {
  std::filesystem::path out = file;
  out.replace_extension(shot::decode::seconds_text(at) + "s.png");
  return out;
}

Outcome frame_command(const FrameArgs& args) {
  const std::filesystem::path output = args.output ? *args.output : default_frame_path(args.file, args.at);
  // As for screenshots, the file name names the format, and a name no format fits is refused before
  // the recording is decoded.
  const auto format = shot::format_for_name(output);
  if (!format) return std::unexpected(CliError::msg(format.error().to_string()));
  if (auto ok = check_output(output); !ok) return ok;
  auto image = shot::decode::frame_at(args.file, args.at);
  if (!image) return std::unexpected(CliError::context("解碼失敗", image.error()));
  if (auto saved = shot::image_codec::encode_image(output, image->width, image->height, image->pixels,
                                                   *format, shot::kDefaultJpegQuality);
      !saved) {
    return std::unexpected(CliError::context("存檔失敗", saved.error()));
  }
  print(fmt::format("已存 {}（{}）\n", path_text(output), core::Size{image->width, image->height}));
  return {};
}

}  // namespace qor::cli
