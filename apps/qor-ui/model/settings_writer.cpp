/*
 * Turns a Settings record into JSON text. The overloads of to_out convert each kind of field to a
 * JSON value, and records, optionals and maps recurse through the same overload set. The write
 * function collects the results in an insertion-ordered object, so the field visitor's order
 * becomes the file's order, and text encoding is checked only when that object is dumped.
 */
#include "qor-ui/model/settings_writer.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor-ui/model/settings_fields.hpp"

namespace qor::ui::settings::writer {

namespace {

namespace fs = std::filesystem;
using fields::NamedEnum;
using fields::RecordShape;

// The library's float instantiation prints every 32-bit float in its shortest round-trip form, with
// ".0" on whole values and null for values that are not finite.

using OutJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                     std::uint64_t, float>;

OutJson to_out(bool v) { return OutJson(v); }
OutJson to_out(std::uint8_t v) { return OutJson(static_cast<std::uint64_t>(v)); }
OutJson to_out(std::uint32_t v) { return OutJson(static_cast<std::uint64_t>(v)); }
OutJson to_out(std::int32_t v) { return OutJson(static_cast<std::int64_t>(v)); }
OutJson to_out(float v) { return OutJson(v); }
OutJson to_out(const std::string& v) { return OutJson(v); }
OutJson to_out(const fs::path& v) { return OutJson(v.native()); }

template <NamedEnum E>
OutJson to_out(E v) {
  return OutJson(std::string(fields::enum_name(v)));
}

OutJson to_out(const Rgb& c) {
  OutJson a = OutJson::array();
  for (auto v : c) a.push_back(static_cast<std::uint64_t>(v));
  return a;
}

// Declared ahead of the record overload, whose members may be optional, and defined after it,
// because an optional may itself hold a record.
template <class T>
OutJson to_out(const std::optional<T>& v);

template <class R>
  requires requires { RecordShape<R>::kLabel; }
OutJson to_out(const R& r) {
  OutJson o = OutJson::object();
  RecordShape<R>::members(r, [&](std::string_view name, const auto& field) { o[std::string(name)] = to_out(field); });
  return o;
}

template <class T>
OutJson to_out(const std::optional<T>& v) {
  // An empty optional keeps its key with a null value, as in "region": null.
  return v ? to_out(*v) : OutJson(nullptr);
}

OutJson to_out(const std::map<std::string, Hotkey>& m) {
  OutJson o = OutJson::object();
  // std::map iterates in key order, so hotkeys come out sorted by name.
  for (const auto& [name, key] : m) o[name] = to_out(key);
  return o;
}

OutJson to_out(const SourceChoice& s) {
  return std::visit(
      [](const auto& v) -> OutJson {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SourceChoice::PrimaryScreen>) {
          return OutJson("PrimaryScreen");
        } else if constexpr (std::is_same_v<V, SourceChoice::TestPattern>) {
          return OutJson("TestPattern");
        } else {
          OutJson o = OutJson::object();
          // Choices that carry data become a one-key object whose key names the alternative.
          o[std::is_same_v<V, SourceChoice::Screen> ? "Screen" : "Window"] = to_out(v);
          return o;
        }
      },
      s.value);
}

}  // namespace

core::Result<std::string> write(const Settings& s) {
  OutJson o = OutJson::object();
  fields::for_each_field(s, [&](std::string_view name, const auto& field) {
    if (fields::written(name)) o[std::string(name)] = to_out(field);
  });
  // Strict dumping throws on invalid UTF-8; the exception base is shared by every basic_json
  // instantiation, so this handler catches it for OutJson too.
  try {
    return o.dump(2, ' ', false, OutJson::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return core::fail(core::EngineError::io("設定裡的路徑或文字不是有效的 UTF-8，無法寫入"));
  }
}

}  // namespace qor::ui::settings::writer
