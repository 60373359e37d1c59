/*
 * Turns a parsed JSON tree into a Settings record through one overload set, read_value, that has a
 * version for each kind of field. read_settings matches members to fields by name, or array items
 * by position, and hands each given node to that set; optionals, maps and nested records call back
 * into it. The first bad value throws a Failure, which read catches and returns, so a half-filled
 * record never reaches the caller. Only the type's own limits are checked here, so a number that
 * fits its type passes as it is.
 */
#include "qor-ui/model/settings_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "qor-ui/model/settings_fields.hpp"

namespace qor::ui::settings::reader {

namespace {

namespace fs = std::filesystem;
using fields::EnumNames;
using fields::NamedEnum;
using fields::RecordShape;
using json::Failure;
using json::Node;

// A bad value ends the whole read: it is thrown to `read`, which turns it into the result.
[[noreturn]] void fail_at(const Node& n, std::string message) { throw Failure{std::move(message), n.offset}; }

// Because this never returns, functions with a result, such as read_settings, can end on a call to
// it.
[[noreturn]] void wrong_kind(const Node& n, std::string_view expected) {
  fail_at(n, fmt::format("invalid type: {}, expected {}", json::describe(n), expected));
}

void read_value(const Node& n, bool& out) {
  if (n.kind != Node::Kind::Bool) wrong_kind(n, "a boolean");
  out = n.boolean;
}

// A Float node is refused even when its value is whole, so 20.0 and 2e1 do not fit an integer
// field.
template <class I>
  requires std::is_integral_v<I>
void read_integer(const Node& n, I& out, std::string_view type_name) {
  if (n.kind == Node::Kind::Uint) {
    // The maximum is never negative, so widening it to 64 bits keeps its value and the comparison
    // is exact: 300 for a u8 is compared with 255 and refused before the cast could wrap it to 44.
    if (n.uint_value > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      fail_at(n, fmt::format("invalid value: integer `{}`, expected {}", n.uint_value, type_name));
    out = static_cast<I>(n.uint_value);
  } else if (n.kind == Node::Kind::Int) {
    if constexpr (std::is_unsigned_v<I>) {
      if (n.int_value < 0) fail_at(n, fmt::format("invalid value: integer `{}`, expected {}", n.int_value, type_name));
    } else {
      if (n.int_value < std::numeric_limits<I>::min() || n.int_value > std::numeric_limits<I>::max())
        fail_at(n, fmt::format("invalid value: integer `{}`, expected {}", n.int_value, type_name));
    }
    out = static_cast<I>(n.int_value);
  } else {
    wrong_kind(n, type_name);
  }
}

void read_value(const Node& n, std::uint8_t& out) { read_integer(n, out, "u8"); }
void read_value(const Node& n, std::uint32_t& out) { read_integer(n, out, "u32"); }
void read_value(const Node& n, std::int32_t& out) { read_integer(n, out, "i32"); }

// The nearest 32-bit float; magnitudes past the float range become infinite.
float to_f32(double d) {
  // Halfway between the largest float and 2^128: from here on the nearest float is infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  // The test has to come before the cast, since casting a double such as 1e39 to float is
  // undefined. The bound itself counts as overflow because a tie rounds to the even neighbour,
  // which here is infinity.
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Whole numbers are accepted as well, so 2 reads as 2.0. Null is refused like any other kind.
void read_value(const Node& n, float& out) {
  switch (n.kind) {
    case Node::Kind::Uint: out = static_cast<float>(n.uint_value); return;
    case Node::Kind::Int: out = static_cast<float>(n.int_value); return;
    case Node::Kind::Float: out = to_f32(n.float_value); return;
    default: wrong_kind(n, "f32");
  }
}

void read_value(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::String) wrong_kind(n, "a string");
  out = n.text;
}

void read_value(const Node& n, fs::path& out) {
  if (n.kind != Node::Kind::String) wrong_kind(n, "path string");
  out = fs::path(n.text);
}

// The position of a name in kNames is cast straight to the enum, so the table must list the names
// in enumerator order, counting from zero without gaps. The match is exact, including case.
template <NamedEnum E>
E enum_from_name(const Node& n, std::string_view name) {
  const auto& names = EnumNames<E>::kNames;
  for (std::size_t i = 0; i < std::size(names); ++i)
    if (names[i] == name) return static_cast<E>(i);
  std::string list;
  for (std::size_t i = 0; i < std::size(names); ++i) list += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  fail_at(n, fmt::format("unknown variant `{}`, expected one of {}", name, list));
}

// Takes both "En" and {"En": null}. The name is looked up before the inner value is checked, so an
// unknown name is reported first; an object with no member or several falls through to the kind
// error.
template <NamedEnum E>
void read_value(const Node& n, E& out) {
  if (n.kind == Node::Kind::String) {
    out = enum_from_name<E>(n, n.text);
    return;
  }
  if (n.kind == Node::Kind::Object && n.members.size() == 1) {
    const auto& [name, inner] = n.members.front();
    const E e = enum_from_name<E>(n, name);
    if (inner.kind != Node::Kind::Null) wrong_kind(inner, "unit variant");
    out = e;
    return;
  }
  wrong_kind(n, fmt::format("enum {}", EnumNames<E>::kLabel));
}

void read_value(const Node& n, Rgb& out) {
  if (n.kind != Node::Kind::Array) wrong_kind(n, "an array of length 3");
  if (n.items.size() < 3) fail_at(n, fmt::format("invalid length {}, expected an array of length 3", n.items.size()));
  // The failure is placed at the first surplus item rather than at the end of the array.
  if (n.items.size() > 3) fail_at(n.items[3], "trailing characters");
  for (std::size_t i = 0; i < 3; ++i) read_value(n.items[i], out[i]);
}

// These declarations have to precede the template bodies below. A call on a dependent type finds
// later functions only through the namespaces of its arguments, and this namespace is not among
// them, so nested optionals, records and maps would not be found.
template <class T>
void read_value(const Node& n, std::optional<T>& out);

template <class R>
  requires requires { RecordShape<R>::kLabel; }
void read_value(const Node& n, R& out);

void read_value(const Node& n, std::map<std::string, Hotkey>& out);
void read_value(const Node& n, SourceChoice& out);

template <class T>
void read_value(const Node& n, std::optional<T>& out) {
  // Null clears the field, whereas a member that is absent never gets here and leaves the default
  // in place.
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return;
  }
  T value{};
  read_value(n, value);
  out = std::move(value);
}

template <class R>
  requires requires { RecordShape<R>::kLabel; }
void read_value(const Node& n, R& out) {
  using Shape = RecordShape<R>;
  constexpr std::size_t count = Shape::kCount;
  R result{};  // the record's own defaults stand for missing members where they are allowed
  if (n.kind == Node::Kind::Object) {
    std::array<const Node*, count> given{};
    std::array<std::string_view, count> names{};
    {
      std::size_t i = 0;
      // This first visit only collects the names. The visit order is what ties names, given and
      // the second visit together by index, so members must visit the fields in the same order
      // each time.
      Shape::members(result, [&](std::string_view name, auto&) { names[i++] = name; });
    }
    for (const auto& [key, value] : n.members) {
      const auto it = std::find(names.begin(), names.end(), key);
      // Unknown keys are skipped without looking at their values, and may therefore repeat.
      if (it == names.end()) continue;
      const auto i = static_cast<std::size_t>(it - names.begin());
      // A repetition is an error even when both values are equal, and it is reported at the second
      // one.
      if (given[i] != nullptr) fail_at(value, fmt::format("duplicate field `{}`", key));
      given[i] = &value;
    }
    std::size_t i = 0;
    Shape::members(result, [&](std::string_view name, auto& field) {
      // The counter advances for absent members too; otherwise every later field would take its
      // neighbour's value.
      const Node* value = given[i++];
      if (value != nullptr) {
        read_value(*value, field);
      } else if (Shape::kRequired) {
        fail_at(n, fmt::format("missing field `{}`", name));
      }
    });
  } else if (n.kind == Node::Kind::Array) {
    if (n.items.size() > count) fail_at(n.items[count], "trailing characters");
    // A record whose members are not all required may be given a short array: ["TopLeft", 7] fills
    // the first two members and the rest keep the record's defaults.
    if (Shape::kRequired && n.items.size() < count)
      fail_at(n, fmt::format("invalid length {}, expected {} with {} element{}", n.items.size(), Shape::kLabel, count,
                             count == 1 ? "" : "s"));
    std::size_t i = 0;
    Shape::members(result, [&](std::string_view, auto& field) {
      if (i < n.items.size()) read_value(n.items[i], field);
      ++i;
    });
  } else {
    wrong_kind(n, Shape::kLabel);
  }
  // The target is assigned only after every member has been read, so a failure leaves it
  // untouched.
  out = std::move(result);
}

// The map is built from empty and then moved over the old one, so default hotkeys that the file
// does not list are gone.
void read_value(const Node& n, std::map<std::string, Hotkey>& out) {
  if (n.kind != Node::Kind::Object) wrong_kind(n, "a map");
  std::map<std::string, Hotkey> result;
  for (const auto& [key, value] : n.members) read_value(value, result[key]);  // a repeated key: the later wins
  out = std::move(result);
}

// Variants without data come as a bare name or as {"TestPattern": null}; Screen and Window need an
// object whose inner value is read as a record, by name or by position. A bare "Screen" is a known
// name in the wrong form and gets its own message.
void read_value(const Node& n, SourceChoice& out) {
  constexpr std::string_view kExpected = "one of `PrimaryScreen`, `Screen`, `Window`, `TestPattern`";
  auto unknown = [&](const Node& at, std::string_view name) {
    fail_at(at, fmt::format("unknown variant `{}`, expected {}", name, kExpected));
  };
  if (n.kind == Node::Kind::String) {
    if (n.text == "PrimaryScreen") {
      out.value = SourceChoice::PrimaryScreen{};
    } else if (n.text == "TestPattern") {
      out.value = SourceChoice::TestPattern{};
    } else if (n.text == "Screen" || n.text == "Window") {
      fail_at(n, "invalid type: unit variant, expected struct variant");
    } else {
      unknown(n, n.text);
    }
    return;
  }
  if (n.kind != Node::Kind::Object) wrong_kind(n, "enum SourceChoice");
  if (n.members.empty()) wrong_kind(n, "enum SourceChoice");
  if (n.members.size() > 1) fail_at(n.members[1].second, "invalid type: map, expected a single variant");
  const auto& [name, inner] = n.members.front();
  if (name == "PrimaryScreen" || name == "TestPattern") {
    if (inner.kind != Node::Kind::Null) wrong_kind(inner, "unit variant");
    if (name == "PrimaryScreen") out.value = SourceChoice::PrimaryScreen{};
    else out.value = SourceChoice::TestPattern{};
  } else if (name == "Screen") {
    SourceChoice::Screen screen;
    read_value(inner, screen);
    out.value = std::move(screen);
  } else if (name == "Window") {
    SourceChoice::Window window;
    read_value(inner, window);
    out.value = std::move(window);
  } else {
    unknown(n, name);
  }
}

// All keys are matched before any value is read, so a duplicate is reported ahead of a bad value,
// and of two bad values the one earlier in field order is reported, wherever it stands in the
// file.
Settings read_settings(const Node& root) {
  if (root.kind == Node::Kind::Object) {
    std::array<const Node*, kFieldCount> given{};
    for (const auto& [key, value] : root.members) {
      const auto& names = fields::field_names();
      const auto it = std::find(names.begin(), names.end(), key);
      if (it == names.end()) continue;
      const auto i = static_cast<std::size_t>(it - names.begin());
      if (given[i] != nullptr) fail_at(value, fmt::format("duplicate field `{}`", key));
      given[i] = &value;
    }
    // A field that is given replaces the default whole; nothing is merged.
    Settings s = Settings::defaults();
    std::size_t i = 0;
    fields::for_each_field(s, [&](std::string_view, auto& field) {
      if (const Node* value = given[i++]) read_value(*value, field);
    });
    return s;
  }
  if (root.kind == Node::Kind::Array) {
    if (root.items.size() > kFieldCount) fail_at(root.items[kFieldCount], "trailing characters");
    Settings s = Settings::defaults();
    std::size_t i = 0;
    fields::for_each_field(s, [&](std::string_view, auto& field) {
      // Items fill the fields in field order; once the array runs out, the remaining fields keep
      // their defaults.
      if (i < root.items.size()) read_value(root.items[i], field);
      ++i;
    });
    return s;
  }
  wrong_kind(root, "struct Settings");
}

}  // namespace

// Only Failure becomes a result; any other exception passes through to the caller.
std::expected<Settings, Failure> read(const Node& root) {
  try {
    return read_settings(root);
  } catch (const Failure& f) {
    return std::unexpected(f);
  }
}

}  // namespace qor::ui::settings::reader
