#pragma once
// settings.json as a tree of values that remember where they end in the text, so that the typed
// reading can name the line and column of a bad value after parsing is done.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::ui::settings::json {

// One parsed value. Objects keep every member in file order, repeated keys included, so that the
// typed reading decides which repetitions are errors.
struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0.0;
  std::string text{};  // a string's value, or a float's spelling
  std::vector<Node> items{};
  std::vector<std::pair<std::string, Node>> members{};
  std::size_t offset = 0;  // bytes read when the value was complete
  bool lookahead = false;  // the lexer read one byte past the value to find its end
};

// What went wrong, at a byte offset of the text.
struct Failure {
  std::string message;
  std::size_t offset;
};

// The whole text as one value; strict JSON (no byte-order mark, no comments, nothing after the value).
std::expected<Node, Failure> parse(std::string_view bytes);

// The value as error messages name it: its kind, and for a scalar its spelling.
std::string describe(const Node& n);

// 1-based line and column (in bytes) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view bytes, std::size_t offset);

}  // namespace qor::ui::settings::json
