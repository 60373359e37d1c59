#pragma once
// settings.json's text for a record: every field in file order, pretty-printed.

#include <string>

#include "qor-core/errors.hpp"
#include "qor-ui/model/settings.hpp"

namespace qor::ui::settings::writer {

// The whole record as the file holds it; fails when a path or text is not valid UTF-8.
core::Result<std::string> write(const Settings& s);

}  // namespace qor::ui::settings::writer
