// The shot command: one PNG or JPEG of the main screen or of a window, uncropped, without cursor or
// watermark.

#include <fmt/format.h>

#include "qor-cli/commands.hpp"
#include "qor-cli/recording_common.hpp"
#include "qor-cli/source.hpp"
#include "qor-core/output_target.hpp"
#include "qor-shot/shot.hpp"

namespace qor::cli {

Outcome shot_command(const ShotArgs& args) { return shot_command(args, SourceAccess::system()); }

Outcome shot_command(const ShotArgs& args, const SourceAccess& access) {
  // The file name names the format; a name no format fits, or a path that is no file, is refused
  // before anything is captured.
  const std::filesystem::path output =
      args.output ? *args.output : std::filesystem::path(shot::default_file_name("Quorin", shot::ShotFormat::Png));
  const auto format = shot::format_for_name(output);
  if (!format) return std::unexpected(CliError::msg(format.error().to_string()));
  if (auto ok = check_output(output); !ok) return ok;

  // On Wayland the picture is one frame of the stream the desktop's dialog picks.
  auto source = find_source(args.window, false, false, args.capture, access);
  if (!source) return std::unexpected(source.error());

  shot::ShotRequest request;
  if (const auto* w = std::get_if<core::WindowInfo>(&source->target)) request.target = *w;
  else if (const auto* p = std::get_if<core::PortalTarget>(&source->target)) request.target = *p;
  else request.target = std::get<core::MonitorInfo>(source->target);
  request.format = *format;
  request.include_cursor = false;

  auto image = shot::capture(request);
  if (!image) return std::unexpected(CliError::context("截圖失敗", image.error()));

  if (auto made = core::output_target::make_folder(output.parent_path()); !made)
    return std::unexpected(CliError::context("截圖失敗", made.error()));
  auto bytes = shot::save(*image, output, *format, shot::kDefaultJpegQuality);
  if (!bytes) return std::unexpected(CliError::context("截圖失敗", bytes.error()));
  print(fmt::format("已存 {}（{}，{} bytes）\n", path_text(output), core::Size{image->width, image->height}, *bytes));
  return {};
}

}  // namespace qor::cli
