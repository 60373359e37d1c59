/*
 * Parses JSON text into a tree of Node values that each carry a byte offset, so an error found
 * after parsing can still be placed in the text. The library's SAX parser pulls characters through
 * CountingIterator, which records how far it has read, and calls DomBuilder, which stamps that
 * position on each finished value. Both point at the same local variable of parse(), so neither
 * may outlive that call. line_column later turns an offset into a line and column.
 */
#include "qor-ui/model/settings_json.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qor::ui::settings::json {

namespace {

// Nesting deeper than any settings file needs is refused before it can exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

using InJson = nlohmann::json;

// Counts how far the JSON lexer has read, for the positions of errors found after parsing.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  // Iterators get copied, so the count lives outside them and only grows: reading index 4 sets it
  // to 5, and reading index 4 again changes nothing. A null furthest_ turns counting off.
  reference operator*() const {
    if (furthest_ != nullptr && p_ + 1 > *furthest_) *furthest_ = p_ + 1;
    return *p_;
  }
  CountingIterator& operator++() {
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++p_;
    return old;
  }
  // Position alone decides, so the counting iterator can meet the end iterator although their
  // furthest_ pointers differ.
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_ = nullptr;
  const char** furthest_ = nullptr;
};

// Builds the tree from the parser's callbacks. stack_ holds the containers still open, innermost
// last; a finished value goes into the top one, or becomes the root when none is open. A callback
// that returns false stops the parse.
class DomBuilder {
 public:
  using number_integer_t = InJson::number_integer_t;
  using number_unsigned_t = InJson::number_unsigned_t;
  using number_float_t = InJson::number_float_t;
  using string_t = InJson::string_t;
  using binary_t = InJson::binary_t;

  DomBuilder(const char* begin, const char** furthest) : begin_(begin), furthest_(furthest) {}

  bool null() { return value(Node{}); }
  bool boolean(bool v) { return value(Node{.kind = Node::Kind::Bool, .boolean = v}); }
  bool number_integer(number_integer_t v) {
    return value(Node{.kind = Node::Kind::Int, .int_value = v, .lookahead = true});
  }
  bool number_unsigned(number_unsigned_t v) {
    return value(Node{.kind = Node::Kind::Uint, .uint_value = v, .lookahead = true});
  }
  bool number_float(number_float_t v, const string_t& spelling) {
    return value(Node{.kind = Node::Kind::Float, .float_value = v, .text = spelling, .lookahead = true});
  }
  bool string(string_t& v) { return value(Node{.kind = Node::Kind::String, .text = std::move(v)}); }
  bool binary(binary_t&) { return fail_with("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  // Adds the member with a null placeholder, which value() fills when the member's value is
  // complete. A repeated key adds another entry and leaves the earlier one in place.
  bool key(string_t& k) {
    stack_.back().members.emplace_back(std::move(k), Node{});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text is "[json.exception…] parse error at line L, column C: what"; keep "what",
    // the position is reported separately.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error")) {
      if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    // The library counts bytes from 1 and Failure from 0: byte 5 becomes offset 4, which
    // line_column shows as column 5 on the first line.
    error_ = Failure{std::string(what), byte > 0 ? byte - 1 : 0};
    return false;
  }

  std::optional<Failure> take_error() { return std::move(error_); }
  Node take_root() { return std::move(root_); }

 private:
  std::size_t here() const { return static_cast<std::size_t>(*furthest_ - begin_); }
  bool fail_with(std::string message) {
    error_ = Failure{std::move(message), here()};
    return false;
  }
  bool open(Node::Kind kind) {
    // With 128 containers open, the 129th is refused.
    if (stack_.size() >= kMaxDepth) return fail_with("recursion limit exceeded");
    Node n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    return true;
  }
  bool close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return value(std::move(n));
  }
  bool value(Node n) {
    // Offsets point just past the value. In `[12]` the number is reported once `]` has been read,
    // so here() gives 4 and lookahead brings it back to 3. Strings, literals and containers end on
    // their own last character and need no such step.
    n.offset = here();
    if (n.lookahead && n.offset > 0) --n.offset;
    if (stack_.empty()) {
      root_ = std::move(n);
    } else if (stack_.back().kind == Node::Kind::Array) {
      stack_.back().items.push_back(std::move(n));
    } else {
      stack_.back().members.back().second = std::move(n);
    }
    return true;
  }

  const char* begin_;
  const char** furthest_;
  std::vector<Node> stack_;
  Node root_;
  std::optional<Failure> error_;
};

}  // namespace

std::expected<Node, Failure> parse(std::string_view bytes) {
  const auto failure_at = [](std::string message, std::size_t offset) {
    return std::unexpected(Failure{std::move(message), offset});
  };
  // The JSON library would skip a byte-order mark; the file format has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) return failure_at("expected value", 0);

  const char* furthest = bytes.data();
  DomBuilder builder(bytes.data(), &furthest);
  const CountingIterator first(bytes.data(), &furthest);
  const CountingIterator last(bytes.data() + bytes.size(), nullptr);
  bool ok = false;
  try {
    // The last two arguments make the parser reject anything but whitespace after the value, and
    // reject comments.
    ok = InJson::sax_parse(first, last, &builder, InJson::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& e) {
    return failure_at(e.what(), static_cast<std::size_t>(furthest - bytes.data()));
  }
  // The builder's own failure comes first because it has the precise reason; the general message
  // serves only when none was recorded.
  if (auto failure = builder.take_error()) return std::unexpected(std::move(*failure));
  if (!ok) return failure_at("malformed JSON", static_cast<std::size_t>(furthest - bytes.data()));
  return builder.take_root();
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::Int: return fmt::format("integer `{}`", n.int_value);
    case Node::Kind::Uint: return fmt::format("integer `{}`", n.uint_value);
    // The text is the number as spelled in the file, so `1.50` is not shown as `1.5`.
    case Node::Kind::Float: return fmt::format("floating point `{}`", n.text);
    case Node::Kind::String: return fmt::format("string \"{}\"", n.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

std::pair<std::size_t, std::size_t> line_column(std::string_view bytes, std::size_t offset) {
  offset = std::min(offset, bytes.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

}  // namespace qor::ui::settings::json
