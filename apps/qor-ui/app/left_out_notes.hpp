#pragma once
// The notes on picture layers a recording or screenshot goes without, from what the engine reported.

#include <span>
#include <string>
#include <vector>

#include "qor-record/shared.hpp"
#include "qor-ui/model/i18n.hpp"

namespace qor::ui::left_out_notes {

// One note per layer, in the window's language. A watermark whose file is gone is told as missing,
// one that is there but could not be read as unreadable.
std::vector<std::string> notes(i18n::Lang lang, std::span<const record::LeftOutOverlay> left_out);

}  // namespace qor::ui::left_out_notes
