#pragma once
// Typed reading of a parsed settings.json into the record, with the error texts users see when a
// value does not fit.

#include <expected>

#include "qor-ui/model/settings.hpp"
#include "qor-ui/model/settings_json.hpp"

namespace qor::ui::settings::reader {

// The record a document holds (object or array form); fields it leaves out keep their defaults. The
// failure names the first bad value and the offset where it ends.
std::expected<Settings, json::Failure> read(const json::Node& root);

}  // namespace qor::ui::settings::reader
