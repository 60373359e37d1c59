/*
 * Words the message about a watermark or webcam picture that was left out, and appends such
 * messages to another text. Both functions return new strings and keep no state.
 */
#include "qor-ui/model/overlay_notes.hpp"

#include <fmt/format.h>

namespace qor::ui::overlay_notes {

std::string note(i18n::Lang lang, Cause cause, std::string_view file_name) {
  // This flag picks the layer's text and also decides whether a file name may be shown, so a new
  // image cause has to be added here as well as in the switch.
  const bool watermark = cause == Cause::ImageMissing || cause == Cause::ImageUnreadable;
  Text why = Text::ImageFileMissing;
  switch (cause) {
    case Cause::ImageMissing: why = Text::ImageFileMissing; break;
    case Cause::ImageUnreadable: why = Text::ImageFileUnreadable; break;
    case Cause::NoCamera: why = Text::NoCameraFound; break;
    case Cause::CameraUnavailable: why = Text::CameraUnavailable; break;
  }
  std::string text = fmt::format("{}：{}", i18n::tr(lang, watermark ? Text::WatermarkLeftOut : Text::WebcamLeftOut),
                                 i18n::tr(lang, why));
  if (watermark && !file_name.empty()) {
    text += lang == i18n::Lang::ZhHant ? fmt::format("（{}）", file_name) : fmt::format(" ({})", file_name);
  }
  return text;
}

std::string with_notes(std::string text, const std::vector<std::string>& notes) {
  // The separator depends on the text built so far, so an empty start gives "A · B" with no
  // leading dot.
  for (const auto& n : notes) text += text.empty() ? n : " · " + n;
  return text;
}

}  // namespace qor::ui::overlay_notes
