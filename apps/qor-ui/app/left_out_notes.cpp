/*
 * Turns each picture layer the engine reports as left out into one note, in the order reported.
 * The layer and its error are first reduced to a cause, which is then worded with the file's bare
 * name.
 */
#include "qor-ui/app/left_out_notes.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "qor-core/text.hpp"
#include "qor-ui/model/overlay_notes.hpp"

namespace qor::ui::left_out_notes {

namespace {

using overlay_notes::Cause;

Cause cause_of(const record::LeftOutOverlay& left_out) {
  if (left_out.layer == record::LeftOutOverlay::Layer::Webcam) {
    return left_out.error.kind() == core::ErrorKind::SourceNotFound ? Cause::NoCamera : Cause::CameraUnavailable;
  }
  std::error_code ec;
  // When the existence check itself fails, ec is set and the file counts as unreadable, not
  // missing, unless the reported error was already ENOENT.
  const bool gone = left_out.error.code() == ENOENT || (!std::filesystem::exists(left_out.file, ec) && !ec);
  return gone ? Cause::ImageMissing : Cause::ImageUnreadable;
}

}  // namespace

std::vector<std::string> notes(i18n::Lang lang, std::span<const record::LeftOutOverlay> left_out) {
  std::vector<std::string> out;
  for (const auto& l : left_out) {
    out.push_back(overlay_notes::note(lang, cause_of(l), core::to_utf8_lossy(l.file.filename().native())));
  }
  return out;
}

}  // namespace qor::ui::left_out_notes
