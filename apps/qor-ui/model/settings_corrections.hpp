#pragma once
// What a freshly read record is made to satisfy before the program uses it: values pulled into
// their ranges, a vanished watermark image switched off, bindings that cannot work dropped.

#include "qor-ui/model/settings.hpp"

namespace qor::ui::settings::corrections {

// Corrects `s` in place; each dropped watermark or binding is logged as a warning.
void correct_after_load(Settings& s);

}  // namespace qor::ui::settings::corrections
