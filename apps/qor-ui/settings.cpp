/*
 * Converts the user's settings to JSON text and back and keeps them in a file. Loading reads the
 * bytes, checks that they are UTF-8, builds a tree of Node values from the JSON library's SAX
 * callbacks, reads that tree over the defaults, then clamps and repairs the result; a failure on
 * the way yields the defaults. Saving walks the same field lists, so for_each_field and
 * RecordShape fix names and order for both directions. Errors during typed reading are thrown as
 * ReadFailure and leave from_json as a ReadError with line and column.
 */
#include "qor-ui/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qor-core/handle.hpp"
#include "qor-core/log.hpp"
#include "qor-core/text.hpp"

namespace qor::ui::settings {

// Source has no height of its own and gives 0, the same result as a value outside the enum.
std::uint32_t resolution_height(Resolution r) {
  switch (r) {
    case Resolution::Source: return 0;
    case Resolution::P144: return 144;
    case Resolution::P240: return 240;
    case Resolution::P360: return 360;
    case Resolution::P480: return 480;
    case Resolution::P720: return 720;
    case Resolution::P1080: return 1080;
    case Resolution::P1440: return 1440;
    case Resolution::P2160: return 2160;
  }
  // Reached only by a value cast from outside the enum. The switch has no default, so a compiler
  // can warn when an enumerator is added without a case.
  return 0;
}

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "Quorin::settings";
// Nesting deeper than any settings file needs is refused before it can exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

// ---------------------------------------------------------------------------------------------
// Enum spellings, in variant order.

template <class E>
struct EnumNames;

// The position in the list is the link between text and value: enum_name indexes with the
// enumerator's number and enum_from_name casts the index back. The names must therefore follow the
// enum's order, and the enum must count up from 0 without gaps.
#define QOR_ENUM_NAMES(Type, Label, ...)                                  \
  template <>                                                           \
  struct EnumNames<Type> {                                              \
    static constexpr std::string_view kLabel = Label;                   \
    static constexpr std::string_view kNames[] = {__VA_ARGS__};         \
  };

QOR_ENUM_NAMES(Lang, "Lang", "ZhHant", "En")
QOR_ENUM_NAMES(EncoderBackend, "EncoderBackend", "Auto", "Hardware", "Software")
QOR_ENUM_NAMES(CodecChoice, "CodecChoice", "H264", "Hevc")
QOR_ENUM_NAMES(Resolution, "Resolution", "Source", "P144", "P240", "P360", "P480", "P720", "P1080", "P1440",
               "P2160")
QOR_ENUM_NAMES(RecordMode, "RecordMode", "Video", "Audio")
QOR_ENUM_NAMES(SettingsPage, "SettingsPage", "Video", "Recording", "Audio", "Watermark", "Camera", "Effects",
               "Screenshot", "Hotkeys")
QOR_ENUM_NAMES(PlacementAnchor, "PlacementAnchor", "TopLeft", "TopCenter", "TopRight", "CenterLeft", "Center",
               "CenterRight", "BottomLeft", "BottomCenter", "BottomRight")
QOR_ENUM_NAMES(MarginUnit, "MarginUnit", "Percent", "Pixels")
QOR_ENUM_NAMES(ShotFormat, "ShotFormat", "Png", "Jpeg")

#undef QOR_ENUM_NAMES

template <class E>
concept NamedEnum = requires { EnumNames<E>::kNames; };

// Gives the file spelling of an enumerator, or an empty view when the value lies beyond the table.
template <NamedEnum E>
std::string_view enum_name(E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < std::size(EnumNames<E>::kNames) ? EnumNames<E>::kNames[i] : std::string_view{};
}

// ---------------------------------------------------------------------------------------------
// The fields of every record, in declaration (and file) order.

template <class S, class F>
void for_each_field(S& s, F&& f) {
  // The order here is the order in the written file and also the position of each field when the
  // document is a plain array. Inserting a line in the middle shifts the meaning of every later
  // array element; keyed files are unaffected.
  f("lang", s.lang);
  f("output_dir", s.output_dir);
  f("source", s.source);
  f("backend", s.backend);
  f("codec", s.codec);
  f("resolution", s.resolution);
  f("qp", s.qp);
  f("fps", s.fps);
  f("gop_seconds", s.gop_seconds);
  f("segment_millis", s.segment_millis);
  f("include_cursor", s.include_cursor);
  f("hide_capture_border", s.hide_capture_border);
  f("use_region", s.use_region);
  f("region", s.region);
  f("capture_system", s.capture_system);
  f("capture_mic", s.capture_mic);
  f("mixed_track", s.mixed_track);
  f("mode", s.mode);
  f("mark_screen", s.mark_screen);
  f("page", s.page);
  f("watermark", s.watermark);
  f("watermark_path", s.watermark_path);
  f("watermark_opacity", s.watermark_opacity);
  f("watermark_place", s.watermark_place);
  f("watermark_scale", s.watermark_scale);
  f("watermark_in_shots", s.watermark_in_shots);
  f("camera", s.camera);
  f("camera_device", s.camera_device);
  f("camera_size", s.camera_size);
  f("camera_place", s.camera_place);
  f("click_left", s.click_left);
  f("click_right", s.click_right);
  f("click_duration_ms", s.click_duration_ms);
  f("click_size", s.click_size);
  f("click_thickness", s.click_thickness);
  f("highlight", s.highlight);
  f("highlight_color", s.highlight_color);
  f("highlight_size", s.highlight_size);
  f("highlight_opacity", s.highlight_opacity);
  f("mic_muted", s.mic_muted);
  f("system_muted", s.system_muted);
  f("mic_gain", s.mic_gain);
  f("system_gain", s.system_gain);
  f("audio_bitrate_kbps", s.audio_bitrate_kbps);
  f("mic_device", s.mic_device);
  f("system_device", s.system_device);
  f("shot_format", s.shot_format);
  f("shot_quality", s.shot_quality);
  f("hotkeys", s.hotkeys);
  f("show_settings", s.show_settings);
  f("show_hotkeys", s.show_hotkeys);
}

// Collects the names by running for_each_field over a throwaway Settings, once, on first use. A
// name's index is the slot read_settings uses for that field, and kFieldCount must match the
// number of f calls above, or out is overrun or left with empty names.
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

// A nested record: its label in messages, whether every member must be present, and its members.
template <class R>
struct RecordShape;

// With kRequired set, a rectangle lacking a member is refused: `{"x":0,"y":0,"width":640}` fails
// with "missing field `height`" instead of getting a default height.
template <>
struct RecordShape<RegionRect> {
  static constexpr std::string_view kLabel = "struct RegionRect";
  // Sizes the slot arrays in read_value, so it has to equal the number of f calls in members.
  static constexpr std::size_t kCount = 4;
  static constexpr bool kRequired = true;
  template <class R, class F>
  static void members(R& r, F&& f) {
    f("x", r.x);
    f("y", r.y);
    f("width", r.width);
    f("height", r.height);
  }
};

template <>
struct RecordShape<Hotkey> {
  static constexpr std::string_view kLabel = "struct Hotkey";
  static constexpr std::size_t kCount = 5;
  static constexpr bool kRequired = true;
  template <class R, class F>
  static void members(R& r, F&& f) {
    f("ctrl", r.ctrl);
    f("alt", r.alt);
    f("shift", r.shift);
    f("win", r.win);
    f("vk", r.vk);
  }
};

// Members may be left out here; read_value then keeps the value that a freshly constructed
// PlacementSettings has.
template <>
struct RecordShape<PlacementSettings> {
  static constexpr std::string_view kLabel = "struct PlacementSettings";
  static constexpr std::size_t kCount = 4;
  static constexpr bool kRequired = false;
  template <class R, class F>
  static void members(R& r, F&& f) {
    f("anchor", r.anchor);
    f("margin_x", r.margin_x);
    f("margin_y", r.margin_y);
    f("unit", r.unit);
  }
};

template <>
struct RecordShape<ClickSettings> {
  static constexpr std::string_view kLabel = "struct ClickSettings";
  static constexpr std::size_t kCount = 2;
  static constexpr bool kRequired = false;
  template <class R, class F>
  static void members(R& r, F&& f) {
    f("enabled", r.enabled);
    f("color", r.color);
  }
};

template <>
struct RecordShape<SourceChoice::Screen> {
  static constexpr std::string_view kLabel = "struct variant SourceChoice::Screen";
  static constexpr std::size_t kCount = 1;
  static constexpr bool kRequired = true;
  template <class R, class F>
  static void members(R& r, F&& f) {
    f("device_name", r.device_name);
  }
};

template <>
struct RecordShape<SourceChoice::Window> {
  static constexpr std::string_view kLabel = "struct variant SourceChoice::Window";
  static constexpr std::size_t kCount = 2;
  static constexpr bool kRequired = true;
  template <class R, class F>
  static void members(R& r, F&& f) {
    f("title", r.title);
    f("class_name", r.class_name);
  }
};

// ---------------------------------------------------------------------------------------------
// The parsed document. Objects keep every member in file order, repeated keys included, so that
// the typed reading below decides which repetitions are errors.

struct Node {
  // Kind tells which of the value members below is in use; the others keep their initial values.
  // The library reports an integer without a minus sign as Uint and one with it as Int, so readers
  // have to handle both.
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0.0;
  std::string text;  // a string's value, or a float's spelling
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  std::size_t offset = 0;  // bytes read when the value was complete
  bool lookahead = false;  // the lexer read one byte past the value to find its end
};

// Serves both stages: DomBuilder stores one when parsing stops, and the typed reading throws one.
// The offset counts bytes from the start of the text.
struct ReadFailure {
  std::string message;
  std::size_t offset;
};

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
  // Copies share the mark through the pointer, so whichever copy the library reads with, the same
  // count moves. A null furthest turns counting off.
  CountingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  reference operator*() const {
    // Reading a byte moves the mark, stepping over it does not. The mark only grows, so reading
    // the same byte again changes nothing.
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
  // Compares positions alone, so the end iterator, which carries no mark, still matches a counting
  // one that has reached the end.
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_ = nullptr;
  const char** furthest_ = nullptr;
};

// Receives the library's SAX events and assembles the Node tree. Open arrays and objects wait on
// stack_, innermost last; a finished value goes to the container on top, or becomes the root when
// none is open. A callback that returns false ends the parse, with the reason kept in error_.
class DomBuilder {
 public:
  using number_integer_t = InJson::number_integer_t;
  using number_unsigned_t = InJson::number_unsigned_t;
  using number_float_t = InJson::number_float_t;
  using string_t = InJson::string_t;
  using binary_t = InJson::binary_t;

  DomBuilder(const char* begin, const char** furthest) : begin_(begin), furthest_(furthest) {}

  bool null() { return value(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return value(std::move(n));
  }
  bool number_integer(number_integer_t v) {
    Node n;
    n.kind = Node::Kind::Int;
    // A number has no closing character, so the lexer has to read the byte after it to know that
    // it ended; value() takes that byte off again.
    n.lookahead = true;
    n.int_value = v;
    return value(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::Uint;
    n.lookahead = true;
    n.uint_value = v;
    return value(std::move(n));
  }
  bool number_float(number_float_t v, const string_t& spelling) {
    Node n;
    n.kind = Node::Kind::Float;
    n.lookahead = true;
    n.float_value = v;
    // Kept so that a message can quote the number as it stands in the file, `1.50` and not 1.5.
    n.text = spelling;
    return value(std::move(n));
  }
  bool string(string_t& v) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return value(std::move(n));
  }
  bool binary(binary_t&) { return fail_with("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(string_t& k) {
    // Adds the member with a Null placeholder, which value() overwrites when the member's value is
    // complete. A repeated key gets a second entry here instead of replacing the first.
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
    // The library counts bytes from 1 while offsets here start at 0. A count of 0 stays 0, since
    // subtracting would wrap the unsigned value around.
    error_ = ReadFailure{std::string(what), byte > 0 ? byte - 1 : 0};
    return false;
  }

  // Call it once, after the parse: moving from an optional leaves it engaged, so a second call
  // would still report an error, with its text gone.
  std::optional<ReadFailure> take_error() { return std::move(error_); }
  Node take_root() { return std::move(root_); }

 private:
  // The number of bytes read so far, taken from the mark that the iterators move.
  std::size_t here() const { return static_cast<std::size_t>(*furthest_ - begin_); }
  bool fail_with(std::string message) {
    error_ = ReadFailure{std::move(message), here()};
    return false;
  }
  bool open(Node::Kind kind) {
    // With 128 containers open, the next one is refused. The typed reading and the destruction of
    // nested Nodes both recurse once per level, so this limit bounds them too.
    if (stack_.size() >= kMaxDepth) return fail_with("recursion limit exceeded");
    Node n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    return true;
  }
  bool close() {
    // The container has to leave the stack before value() runs, because value() looks at the top
    // to find the parent.
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return value(std::move(n));
  }
  bool value(Node n) {
    n.offset = here();
    // In `[12]` the 12 is complete only once `]` has been read: here() is 4, and taking one off
    // gives 3, the end of the number.
    if (n.lookahead && n.offset > 0) --n.offset;
    if (stack_.empty()) {
      root_ = std::move(n);
    } else if (stack_.back().kind == Node::Kind::Array) {
      stack_.back().items.push_back(std::move(n));
    } else {
      // Inside an object the parser reports the key before its value, so the last member is the
      // placeholder waiting for this one.
      stack_.back().members.back().second = std::move(n);
    }
    return true;
  }

  const char* begin_;
  const char** furthest_;
  std::vector<Node> stack_;
  Node root_;
  std::optional<ReadFailure> error_;
};

// ---------------------------------------------------------------------------------------------
// Typed reading of the document.

std::string describe(const Node& n) {
  // Words for what was found in the file, used as the first half of an "invalid type" message.
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::Int: return fmt::format("integer `{}`", n.int_value);
    case Node::Kind::Uint: return fmt::format("integer `{}`", n.uint_value);
    case Node::Kind::Float: return fmt::format("floating point `{}`", n.text);
    case Node::Kind::String: return fmt::format("string \"{}\"", n.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

// The exception unwinds all nested read_value calls at once. from_json catches it, so a partly
// filled Settings never reaches the caller.
[[noreturn]] void fail_at(const Node& n, std::string message) { throw ReadFailure{std::move(message), n.offset}; }

[[noreturn]] void wrong_kind(const Node& n, std::string_view expected) {
  fail_at(n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

void read_value(const Node& n, bool& out) {
  if (n.kind != Node::Kind::Bool) wrong_kind(n, "a boolean");
  out = n.boolean;
}

// Shared by the integer overloads: checks the range of the target type before the cast, so nothing
// is wrapped or cut. For a u8, 300 exceeds 255 and fails with "invalid value: integer `300`,
// expected u8". A number written with a fraction or exponent, such as 30.0, arrives as Float and
// is refused as the wrong type.
template <class I>
  requires std::is_integral_v<I>
void read_integer(const Node& n, I& out, std::string_view type_name) {
  if (n.kind == Node::Kind::Uint) {
    if (n.uint_value > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      fail_at(n, fmt::format("invalid value: integer `{}`, expected {}", n.uint_value, type_name));
    out = static_cast<I>(n.uint_value);
  } else if (n.kind == Node::Kind::Int) {
    if constexpr (std::is_unsigned_v<I>) {
      // `-0` also arrives as Int because of its sign; its value is 0 and it is accepted.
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
  // Converting a double beyond the float range with a cast is undefined in C++, so those values
  // are turned into infinity before the cast is reached. When the file is loaded, clamp_ranges
  // brings such a value back: a mic_gain of 1e39 becomes infinity and then 2.0.
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Whole numbers are accepted for a float as well, so `1` and `1.0` read alike. An integer above
// 2^24 may be rounded to the nearest float.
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

// Finds the spelling in the table and casts its index to the enum. The match is exact, including
// case; on failure the message lists every accepted name.
template <NamedEnum E>
E enum_from_name(const Node& n, std::string_view name) {
  const auto& names = EnumNames<E>::kNames;
  for (std::size_t i = 0; i < std::size(names); ++i)
    if (names[i] == name) return static_cast<E>(i);
  std::string list;
  for (std::size_t i = 0; i < std::size(names); ++i) list += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  fail_at(n, fmt::format("unknown variant `{}`, expected one of {}", name, list));
}

// Takes two spellings of the same choice: `"Hevc"` and the single-member object `{"Hevc": null}`.
// An object with no members or with several is reported as the wrong type, and a value other than
// null inside it is an error.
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
  // The length is settled before a component is written. An array that is too short is reported at
  // its own end, one that is too long at its fourth element.
  if (n.items.size() < 3) fail_at(n, fmt::format("invalid length {}, expected an array of length 3", n.items.size()));
  if (n.items.size() > 3) fail_at(n.items[3], "trailing characters");
  for (std::size_t i = 0; i < 3; ++i) read_value(n.items[i], out[i]);
}

// Calls to read_value inside the templates below see the overloads declared above them. An
// optional holding a record needs the record overload, which is defined later, so the remaining
// overloads are announced here.
template <class T>
void read_value(const Node& n, std::optional<T>& out);

template <class R>
  requires requires { RecordShape<R>::kLabel; }
void read_value(const Node& n, R& out);

void read_value(const Node& n, std::map<std::string, Hotkey>& out);
void read_value(const Node& n, SourceChoice& out);

template <class T>
void read_value(const Node& n, std::optional<T>& out) {
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return;
  }
  // An explicit null means no value. Otherwise a fresh value is read first and moved into out only
  // when that has succeeded.
  T value{};
  read_value(n, value);
  out = std::move(value);
}

// Reads any type that has a RecordShape, from an object by name or from an array by position. An
// object is handled in two passes: the first sorts the given members into slots, the second walks
// the record in its own order and reads each slot. Duplicates are therefore reported before any
// wrong type inside a member.
template <class R>
  requires requires { RecordShape<R>::kLabel; }
void read_value(const Node& n, R& out) {
  using Shape = RecordShape<R>;
  constexpr std::size_t count = Shape::kCount;
  R result{};  // the record's own defaults stand for missing members where they are allowed
  if (n.kind == Node::Kind::Object) {
    // Slot i belongs to the i-th member named by Shape::members. The views and pointers stay valid
    // because n is not changed while they are in use.
    std::array<const Node*, count> given{};
    std::array<std::string_view, count> names{};
    {
      std::size_t i = 0;
      Shape::members(result, [&](std::string_view name, auto&) { names[i++] = name; });
    }
    for (const auto& [key, value] : n.members) {
      const auto it = std::find(names.begin(), names.end(), key);
      // An unknown key is skipped before the duplicate check, so it may even appear twice. A known
      // one may not: `{"x":1,"x":2}` fails at the second value.
      if (it == names.end()) continue;
      const auto i = static_cast<std::size_t>(it - names.begin());
      if (given[i] != nullptr) fail_at(value, fmt::format("duplicate field `{}`", key));
      given[i] = &value;
    }
    std::size_t i = 0;
    // Counts along with the members in the same order as the pass that filled names, which is what
    // ties a slot to its field.
    Shape::members(result, [&](std::string_view name, auto& field) {
      const Node* value = given[i++];
      if (value != nullptr) {
        read_value(*value, field);
      } else if (Shape::kRequired) {
        fail_at(n, fmt::format("missing field `{}`", name));
      }
    });
  } else if (n.kind == Node::Kind::Array) {
    // Extra elements are refused even when members are optional; the error points at the first one
    // too many.
    if (n.items.size() > count) fail_at(n.items[count], "trailing characters");
    if (Shape::kRequired && n.items.size() < count)
      fail_at(n, fmt::format("invalid length {}, expected {} with {} element{}", n.items.size(), Shape::kLabel, count,
                             count == 1 ? "" : "s"));
    std::size_t i = 0;
    Shape::members(result, [&](std::string_view, auto& field) {
      // A short array gets here only for records without required members. `["Center", 5]` sets
      // anchor and margin_x of a placement and leaves margin_y and unit at their defaults.
      if (i < n.items.size()) read_value(n.items[i], field);
      ++i;
    });
  } else {
    wrong_kind(n, Shape::kLabel);
  }
  // Assigned last, so a failure above leaves out as it was.
  out = std::move(result);
}

void read_value(const Node& n, std::map<std::string, Hotkey>& out) {
  if (n.kind != Node::Kind::Object) wrong_kind(n, "a map");
  std::map<std::string, Hotkey> result;
  for (const auto& [key, value] : n.members) read_value(value, result[key]);  // a repeated key: the later wins
  // The whole map is replaced: `"hotkeys": {}` leaves no bindings at all, not even the default
  // ones.
  out = std::move(result);
}

// Choices without data are accepted as a bare string or as `{"PrimaryScreen": null}`; Screen and
// Window carry data and need the object form, for example `{"Screen": {"device_name": "a"}}`.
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
      // These names are known but come without their data, so they get a message of their own
      // instead of "unknown variant".
      fail_at(n, "invalid type: unit variant, expected struct variant");
    } else {
      unknown(n, n.text);
    }
    return;
  }
  if (n.kind != Node::Kind::Object) wrong_kind(n, "enum SourceChoice");
  if (n.members.empty()) wrong_kind(n, "enum SourceChoice");
  // A choice names exactly one variant; the error is placed at the second member's value.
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

// The top-level counterpart of the record reader, with one difference: fields that are not given
// come from Settings::defaults(), not from a plainly constructed object. No field is required, so
// `{}` and `[]` both give the defaults.
Settings read_settings(const Node& root) {
  if (root.kind == Node::Kind::Object) {
    std::array<const Node*, kFieldCount> given{};
    for (const auto& [key, value] : root.members) {
      const auto& names = field_names();
      const auto it = std::find(names.begin(), names.end(), key);
      // Unknown keys are ignored and will be gone after the next save, since only listed fields
      // are written.
      if (it == names.end()) continue;
      const auto i = static_cast<std::size_t>(it - names.begin());
      if (given[i] != nullptr) fail_at(value, fmt::format("duplicate field `{}`", key));
      given[i] = &value;
    }
    // A field that is given replaces the default whole; nothing is merged.
    Settings s = Settings::defaults();
    std::size_t i = 0;
    for_each_field(s, [&](std::string_view, auto& field) {
      // Fields are read in list order, not in file order. With several bad values, the error names
      // the one listed first in for_each_field.
      if (const Node* value = given[i++]) read_value(*value, field);
    });
    return s;
  }
  if (root.kind == Node::Kind::Array) {
    if (root.items.size() > kFieldCount) fail_at(root.items[kFieldCount], "trailing characters");
    Settings s = Settings::defaults();
    std::size_t i = 0;
    for_each_field(s, [&](std::string_view, auto& field) {
      if (i < root.items.size()) read_value(root.items[i], field);
      ++i;
    });
    return s;
  }
  wrong_kind(root, "struct Settings");
}

// 1-based line and column (in bytes) of a byte offset.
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

// ---------------------------------------------------------------------------------------------
// Writing. The float instantiation prints every 32-bit float in its shortest round-trip form, with
// ".0" on whole values and null for values that are not finite.

using OutJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                     std::uint64_t, float>;

// A new field type needs an overload here as well as one of read_value, or for_each_field will not
// compile for both directions.
OutJson to_out(bool v) { return OutJson(v); }
OutJson to_out(std::uint8_t v) { return OutJson(static_cast<std::uint64_t>(v)); }
OutJson to_out(std::uint32_t v) { return OutJson(static_cast<std::uint64_t>(v)); }
OutJson to_out(std::int32_t v) { return OutJson(static_cast<std::int64_t>(v)); }
OutJson to_out(float v) { return OutJson(v); }
OutJson to_out(const std::string& v) { return OutJson(v); }
// Takes the path's bytes unchanged. A path on Linux need not be UTF-8; if it isn't, the strict
// dump in to_json throws and the save is refused.
OutJson to_out(const fs::path& v) { return OutJson(v.native()); }

template <NamedEnum E>
OutJson to_out(E v) {
  return OutJson(std::string(enum_name(v)));
}

OutJson to_out(const Rgb& c) {
  OutJson a = OutJson::array();
  for (auto v : c) a.push_back(static_cast<std::uint64_t>(v));
  return a;
}

template <class T>
OutJson to_out(const std::optional<T>& v);

// Writes a record as an object with every member present, in the order of RecordShape. OutJson is
// built on ordered_map, which keeps insertion order instead of sorting the keys.
template <class R>
  requires requires { RecordShape<R>::kLabel; }
OutJson to_out(const R& r) {
  OutJson o = OutJson::object();
  RecordShape<R>::members(r, [&](std::string_view name, const auto& field) { o[std::string(name)] = to_out(field); });
  return o;
}

template <class T>
OutJson to_out(const std::optional<T>& v) {
  // An empty optional is written as null, which the reader turns back into an empty one.
  return v ? to_out(*v) : OutJson(nullptr);
}

OutJson to_out(const std::map<std::string, Hotkey>& m) {
  OutJson o = OutJson::object();
  // std::map iterates by key, so the actions appear sorted by name in the file.
  for (const auto& [name, key] : m) o[name] = to_out(key);
  return o;
}

// Uses the forms the reader accepts: a bare string for the choices without data and a
// single-member object for the other two.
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
          // Whatever is not Screen is labelled Window at this point, so a further alternative in
          // the variant needs its own branch above.
          o[std::is_same_v<V, SourceChoice::Screen> ? "Screen" : "Window"] = to_out(v);
          return o;
        }
      },
      s.value);
}

// ---------------------------------------------------------------------------------------------
// Folders.

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Unset, empty and non-UTF-8 values are treated alike, as if the variable did not exist.
  if (v == nullptr || *v == '\0' || !core::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A usable absolute folder from the environment.
std::optional<fs::path> env_folder(const char* name) {
  auto v = env_text(name);
  // A relative folder would depend on the working directory, so it counts as not set and the
  // caller moves on to its next choice.
  if (!v || !fs::path(*v).is_absolute()) return std::nullopt;
  return fs::path(*v);
}

std::optional<fs::path> config_home() {
  // XDG_CONFIG_HOME wins when it holds an absolute path; otherwise `.config` under HOME is used.
  // Neither folder is checked for existence.
  if (auto xdg = env_folder("XDG_CONFIG_HOME")) return xdg;
  if (auto home = env_folder("HOME")) return *home / ".config";
  return std::nullopt;
}

// XDG_VIDEOS_DIR from user-dirs.dirs: "$HOME/…" or an absolute path, in double quotes.
std::optional<fs::path> videos_dir_from_user_dirs() {
  const auto config = config_home();
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  // The loop runs on after a match, so the last usable line decides. Lines that don't fit are
  // skipped, and a missing file simply gives no lines.
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_VIDEOS_DIR=";
    if (!l.starts_with(kKey)) continue;
    l.remove_prefix(kKey.size());
    if (l.size() < 2 || l.front() != '"') continue;
    // The value ends at the next double quote; the rest of the line is ignored. A line without a
    // closing quote is skipped.
    const auto close = l.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = l.substr(1, close - 1);
    if (!core::is_utf8(value)) continue;
    if (value.starts_with("$HOME")) {
      const auto home = env_folder("HOME");
      if (!home) continue;
      value.remove_prefix(5);
      // Only the variable itself may be expanded: `$HOME` alone and `$HOME/x` pass, while `$HOMEX`
      // names something else and is skipped.
      if (!value.empty() && value.front() != '/') continue;
      // Joined as text on purpose of the result: the remainder starts with a slash, and the path
      // operator would take it as absolute and drop the home folder. With HOME=/home/u,
      // `$HOME/Films` becomes /home/u/Films.
      found = fs::path(home->native() + std::string(value));
    } else if (value.starts_with('/')) {
      found = fs::path(std::string(value));
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// After-load corrections.

void clamp_margins(PlacementSettings& p) {
  // The upper limit depends on the unit: a margin of 250 stays 250 in pixels but becomes 100 in
  // percent.
  const float hi = p.unit == MarginUnit::Pixels ? 4000.0f : 100.0f;
  p.margin_x = std::clamp(p.margin_x, 0.0f, hi);
  p.margin_y = std::clamp(p.margin_y, 0.0f, hi);
}

// Pulls each number into its allowed range instead of rejecting the file, so one odd value does
// not cost the user the other settings. from_json does not do this; its values are in range only
// after this call.
void clamp_ranges(Settings& s) {
  s.qp = std::min<std::uint8_t>(s.qp, 51);
  s.fps = std::clamp<std::uint32_t>(s.fps, 1, 240);
  s.gop_seconds = std::clamp(s.gop_seconds, 0.1f, 10.0f);
  s.segment_millis = std::clamp<std::uint32_t>(s.segment_millis, 200, 10000);
  s.watermark_opacity = std::clamp(s.watermark_opacity, 0.0f, 1.0f);
  clamp_margins(s.watermark_place);
  // Exactly 0 is a setting of its own and is kept; any other value is brought into 1 to 100, so
  // 0.5 becomes 1.
  if (s.watermark_scale != 0.0f) s.watermark_scale = std::clamp(s.watermark_scale, 1.0f, 100.0f);
  s.camera_size = std::clamp(s.camera_size, 5.0f, 100.0f);
  clamp_margins(s.camera_place);
  s.click_duration_ms = std::clamp<std::uint32_t>(s.click_duration_ms, 100, 3000);
  s.click_size = std::clamp<std::uint32_t>(s.click_size, 20, 400);
  // Needs click_size already clamped. Its minimum of 20 keeps the upper bound at 10 or more, and
  // std::clamp is undefined when the upper bound is below the lower one. A size of 30 with a
  // thickness of 99 gives 15.
  s.click_thickness = std::clamp<std::uint32_t>(s.click_thickness, 1, s.click_size / 2);
  s.highlight_size = std::clamp<std::uint32_t>(s.highlight_size, 20, 400);
  s.highlight_opacity = std::clamp(s.highlight_opacity, 0.05f, 1.0f);
  s.mic_gain = std::clamp(s.mic_gain, 0.0f, 2.0f);
  s.system_gain = std::clamp(s.system_gain, 0.0f, 2.0f);
  s.audio_bitrate_kbps = std::clamp<std::uint32_t>(s.audio_bitrate_kbps, 64, 320);
  s.shot_quality = std::clamp<std::uint8_t>(s.shot_quality, 1, 100);
}

// The action must be one of kActionNames, spelled exactly, and the key combination must pass
// is_valid.
bool valid_binding(const std::string& action, const Hotkey& key) {
  if (std::find(kActionNames.begin(), kActionNames.end(), action) == kActionNames.end()) return false;
  return is_valid(key);
}

// Repairs what parsing alone cannot judge: ranges, the watermark file, an empty output folder and
// unusable hotkeys. It changes only the Settings in memory; the file on disk stays as it is.
void correct_after_load(Settings& s) {
  clamp_ranges(s);
  if (s.watermark_path) {
    struct stat st {};
    // Any failure of stat counts, a folder that may not be entered as much as a missing file. Path
    // and switch are cleared together, so the watermark is never left on without its image.
    if (::stat(s.watermark_path->c_str(), &st) != 0) {
      log::warn(kTarget, "浮水印圖檔不存在，已關閉浮水印", {log::field("path", s.watermark_path->string())});
      s.watermark_path.reset();
      s.watermark = false;
    }
  }
  if (s.output_dir.empty()) s.output_dir = default_output_dir();
  // erase returns the iterator after the removed entry, so the loop steps forward itself only when
  // an entry is kept.
  for (auto it = s.hotkeys.begin(); it != s.hotkeys.end();) {
    if (valid_binding(it->first, it->second)) {
      ++it;
      continue;
    }
    log::warn(kTarget, "設定檔裡有無效的快捷鍵，已忽略", {log::field("hotkey", it->first)});
    it = s.hotkeys.erase(it);
  }
}

core::Result<std::string> read_whole_file(const fs::path& file) {
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::fail(core::EngineError::io_errno(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    // A read may return fewer bytes than asked for without being at the end; only 0 marks the end.
    // An interrupted call is repeated.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::EngineError::io_errno(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// write may accept only part of the data, so the loop goes on with the remainder until nothing is
// left. On failure an unknown part has already been written, which is why save_to writes to a
// temporary file.
core::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::EngineError::io_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string ReadError::to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }

// The starting point for loading and the fallback when loading fails. It consults the environment
// and user-dirs.dirs for the output folder, so its result can differ between users.
Settings Settings::defaults() {
  Settings s;
  s.lang = i18n::default_lang();
  s.output_dir = default_output_dir();
  for (const auto& [action, vk] : {std::pair<std::string_view, std::uint32_t>{"toggle_recording", 82},
                                   {"stop_recording", 83},
                                   {"screenshot", 80},
                                   {"toggle_mic", 77},
                                   {"select_region", 65}})
    s.hotkeys[std::string(action)] = Hotkey{true, true, false, false, vk};
  return s;
}

// Parses in two stages, text to Node tree and tree to Settings, and reports errors of both with a
// position in bytes. Values are checked for type but not clamped; load_from does that afterwards.
std::expected<Settings, ReadError> Settings::from_json(std::string_view bytes) {
  auto error_at = [&](std::string message, std::size_t offset) {
    const auto [line, column] = line_column(bytes, offset);
    return std::unexpected(ReadError{std::move(message), line, column});
  };
  // The JSON library would skip a byte-order mark; the file format has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) return error_at("expected value", 0);

  // Shared by the iterators and the builder, and has to outlive the parse, as they hold only its
  // address.
  const char* furthest = bytes.data();
  DomBuilder builder(bytes.data(), &furthest);
  const CountingIterator first(bytes.data(), &furthest);
  // The end is only compared, never read, so it needs no mark.
  const CountingIterator last(bytes.data() + bytes.size(), nullptr);
  bool ok = false;
  try {
    // The last two arguments are strict and ignore_comments: text after the document is an error,
    // and so are comments.
    ok = InJson::sax_parse(first, last, &builder, InJson::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& e) {
    return error_at(e.what(), static_cast<std::size_t>(furthest - bytes.data()));
  }
  // Checked before ok, because the builder's own failure says what went wrong and where, while ok
  // only says that something did.
  if (auto failure = builder.take_error()) return error_at(std::move(failure->message), failure->offset);
  if (!ok) return error_at("malformed JSON", static_cast<std::size_t>(furthest - bytes.data()));

  const Node root = builder.take_root();
  try {
    return read_settings(root);
  } catch (const ReadFailure& f) {
    return error_at(f.message, f.offset);
  }
}

// Writes every field, including those equal to their defaults, in the order of for_each_field.
core::Result<std::string> Settings::to_json() const {
  OutJson o = OutJson::object();
  for_each_field(*this, [&](std::string_view name, const auto& field) { o[std::string(name)] = to_out(field); });
  try {
    // Indents by two spaces and keeps non-ASCII characters as they are instead of escaping them.
    // The strict handler throws on invalid UTF-8 rather than replacing bytes, which would silently
    // change a path.
    return o.dump(2, ' ', false, OutJson::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return core::fail(core::EngineError::io("設定裡的路徑或文字不是有效的 UTF-8，無法寫入"));
  }
}

core::Status Settings::save() const { return save_to(data_dir() / "settings.json"); }

core::Status Settings::save_to(const fs::path& file) const {
  // A bare file name has no parent folder, and there is nothing to create then.
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return core::fail(core::EngineError::io_errno(ec.value()));
  }
  // Converted before any file is opened, so text that cannot be written leaves nothing behind on
  // disk.
  auto text = to_json();
  if (!text) return core::fail(text.error());

  // The new content goes to a file of this process beside the target and replaces it only when it
  // is complete on disk, so a crash mid-save leaves the previous settings intact.
  fs::path temp = file;
  // For process 4321, settings.json gets the neighbour settings.json.4321.tmp. It has to be in the
  // same folder, because rename cannot move a file across file systems.
  temp += fmt::format(".{}.tmp", ::getpid());
  core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return core::fail(core::EngineError::io_errno(errno));
  auto written = write_all(fd.get(), *text);
  // Without the sync, the rename could reach the disk before the data, and a crash would leave the
  // new name on an incomplete file. From here on each step runs only if the previous ones
  // succeeded.
  if (written && ::fsync(fd.get()) != 0) written = core::fail(core::EngineError::io_errno(errno));
  // Closed by hand because close can still report a write error, which a destructor would swallow.
  // release gives up ownership first, so the descriptor is not closed twice.
  if (written && ::close(fd.release()) != 0) written = core::fail(core::EngineError::io_errno(errno));
  if (written && ::rename(temp.c_str(), file.c_str()) != 0) written = core::fail(core::EngineError::io_errno(errno));
  if (!written) {
    // Closes the descriptor if a step before the close failed; the temporary file is then removed
    // and the target stays untouched.
    fd.reset();
    ::unlink(temp.c_str());
  }
  return written;
}

// Tries the configuration folder first, then the folder of the running program, and finally the
// working directory. It only builds the path; save_to creates the folder.
fs::path data_dir() {
  if (auto home = config_home()) return *home / "Quorin";
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path();
  return ".";
}

// Falls back in steps from the configured videos folder to `Videos` under HOME, and last to a name
// relative to the working directory.
fs::path default_output_dir() {
  if (auto videos = videos_dir_from_user_dirs()) return *videos / "Quorin";
  if (auto home = env_folder("HOME")) return *home / "Videos" / "Quorin";
  return "Quorin";
}

Settings load() { return load_from(data_dir() / "settings.json"); }

// Always returns usable settings. The caller is not told about a failure; apart from a missing
// file, which is normal before the first save, the reason goes to the log.
Settings load_from(const fs::path& file) {
  auto bytes = read_whole_file(file);
  if (!bytes) {
    if (bytes.error().kind() == core::ErrorKind::Io && bytes.error().code() == ENOENT) return Settings::defaults();
    log::warn(kTarget, "讀取設定失敗，使用預設值",
              {log::field("path", file.string()), log::field("error", bytes.error().to_string())});
    return Settings::defaults();
  }
  // Checked on the raw bytes before parsing, so the text quoted in later error messages is known
  // to be valid UTF-8.
  if (!core::is_utf8(*bytes)) {
    log::warn(kTarget, "讀取設定失敗，使用預設值",
              {log::field("path", file.string()), log::field("error", "stream did not contain valid UTF-8")});
    return Settings::defaults();
  }
  auto parsed = Settings::from_json(*bytes);
  if (!parsed) {
    log::warn(kTarget, "設定檔格式錯誤，使用預設值",
              {log::field("path", file.string()), log::field("error", parsed.error().to_string())});
    return Settings::defaults();
  }
  correct_after_load(*parsed);
  return std::move(*parsed);
}

// vk 0 means that no key is set, whatever the modifiers. Without a modifier only the codes 112 to
// 135 are accepted: 82 alone is refused, 82 with ctrl passes, and 112 passes by itself.
bool is_valid(const Hotkey& key) {
  if (key.vk == 0) return false;
  return key.ctrl || key.alt || key.shift || key.win || (key.vk >= 112 && key.vk <= 135);
}

}  // namespace qor::ui::settings
