/*
 * Builds the list of field names once, on the first call, by walking a throwaway record and
 * keeping only the names.
 */
#include "qor-ui/model/settings_fields.hpp"

namespace qor::ui::settings::fields {

const std::array<std::string_view, kFieldCount>& field_names() {
  static const auto names = [] {
    std::array<std::string_view, kFieldCount> out{};
    std::size_t i = 0;
    Settings s;
    for_each_field(s, [&](std::string_view name, auto&) { out[i++] = name; });
    return out;
  }();
  return names;
}

}  // namespace qor::ui::settings::fields
