#pragma once
// What the user is told of a picture layer a recording or screenshot was asked to carry and goes
// without: which layer, and why, in the window's language.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qor-ui/model/i18n.hpp"

namespace qor::ui::overlay_notes {

enum class Cause : std::uint8_t { ImageMissing, ImageUnreadable, NoCamera, CameraUnavailable };

// "Watermark left out：the image file is missing (mark.png)"; the file name is shown for the
// watermark's causes only, and only when there is one.
std::string note(i18n::Lang lang, Cause cause, std::string_view file_name = {});

// `text` followed by each note, joined as a toast's parts are (" · ").
std::string with_notes(std::string text, const std::vector<std::string>& notes);

}  // namespace qor::ui::overlay_notes
