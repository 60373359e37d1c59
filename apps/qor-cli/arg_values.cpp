/*
 * Converts argument text into the typed Value its kind calls for, or into the reason for refusing
 * it, and turns default values back into help text. convert() picks a parser by kind, and each
 * parser must consume the whole text. The reasons are quoted verbatim in usage errors, so changing
 * a string here changes what users see. default_text() goes the other way and uses the same name
 * tables for codec and capture choices.
 */
#include "qor-cli/arg_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "qor-core/text.hpp"

namespace qor::cli {
namespace {

template <class T>
std::string shortest(T v) {
  // A std::uint64_t takes at most 20 characters and the shortest form of a double at most 24, so
  // the conversion fits. The default 1.0 is shown as "1".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}


// Decimal digits with an optional leading "+"; no other signs, prefixes or separators.
template <class T>
std::expected<T, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" counts as a bad digit, not as an empty string.
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  T value = 0;
  // Overflow is only noted here, so a bad character further on still wins: "99999999999x" is
  // reported as an invalid digit, not as too large.
  bool overflow = false;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return std::unexpected("invalid digit found in string");
    const T d = static_cast<T>(ch - '0');
    // Tests before multiplying, so the arithmetic cannot wrap. For 32 bits and value 429496729,
    // digit 5 passes because (4294967295 - 5) / 10 is 429496729; digit 6 gives 429496728 and
    // counts as overflow.
    if (value > (std::numeric_limits<T>::max() - d) / 10) overflow = true;
    else value = static_cast<T>(value * 10 + d);
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return value;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Decimal floating point: optional sign, digits with an optional point and exponent, or inf/infinity/nan.
// A value beyond the type's range becomes an infinity; beyond even a double's range it is refused.
template <class T>
std::expected<T, std::string> parse_float(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view body = text;
  const bool negative = body.front() == '-';
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  const T sign = negative ? T(-1) : T(1);
  if (iequals(body, "inf") || iequals(body, "infinity")) return sign * std::numeric_limits<T>::infinity();
  if (iequals(body, "nan")) return std::numeric_limits<T>::quiet_NaN();
  // The sign is already stripped, but from_chars would accept another '-' and its own inf and nan
  // spellings. This filter refuses "+-5" and "nan(1)" before they get there.
  const bool plain = !body.empty() && body.front() != '+' && body.front() != '-' &&
                     std::all_of(body.begin(), body.end(), [](char c) {
                       return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
                     });
  if (!plain) return std::unexpected("invalid float literal");
  const char* end = body.data() + body.size();
  T value{};
  auto r = std::from_chars(body.data(), end, value, std::chars_format::general);
  // from_chars reports the same error for too large and too small. Reading the text again as a
  // double tells them apart: "1e39" becomes infinity and "1e-50" becomes 0 as a float.
  if (r.ec == std::errc::result_out_of_range && std::is_same_v<T, float>) {
    double wide = 0;
    r = std::from_chars(body.data(), end, wide, std::chars_format::general);
    if (r.ec == std::errc{} && r.ptr == end) {
      value = std::abs(wide) > double(std::numeric_limits<float>::max()) ? std::numeric_limits<T>::infinity()
                                                                          : static_cast<T>(wide);
    }
  }
  // For a float, `r` now holds the result of the second attempt, so this refuses only what a
  // double cannot hold either, such as "1e400".
  if (r.ec == std::errc::result_out_of_range) return std::unexpected("number out of range");
  // Stopping early is an error as well: "1.2.3" and "5e" begin with a valid number but leave
  // characters unread.
  if (r.ec != std::errc{} || r.ptr != end) return std::unexpected("invalid float literal");
  return sign * value;
}

// A time in a recording: a number that says where. One before the start means the start.
std::expected<double, std::string> parse_seconds(std::string_view text) {
  auto value = parse_float<double>(text);
  if (!value) return value;
  // parse_float accepts "nan" and "inf", neither of which names a point in a recording, so they
  // are refused here with reasons of their own.
  if (std::isnan(*value)) return std::unexpected("a time must be a number of seconds");
  if (std::isinf(*value)) return std::unexpected("a time must be finite");
  return *value;
}

template <class T, std::size_t N>
std::string name_of(const ChoiceName<T> (&names)[N], T value) {
  for (const auto& n : names)
    if (n.value == value) return std::string(n.name);
  return {};
}

// Compared case-sensitively; the usage error lists the possible values, so it needs no reason here.
template <class T, std::size_t N>
std::expected<Value, std::string> value_of(const ChoiceName<T> (&names)[N], std::string_view text) {
  for (const auto& n : names)
    if (n.name == text) return Value{n.value};
  return std::unexpected(std::string{});
}

}  // namespace

std::string default_text(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CodecArg>) {
          return name_of(kCodecNames, x);
        } else if constexpr (std::is_same_v<T, CaptureArg>) {
          // bool is arithmetic too and std::to_chars deletes its overload for it, so the next
          // branch excludes it. Flags, paths and texts end up with an empty string.
          return name_of(kCaptureNames, x);
        } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return shortest(x);
        } else {
          return {};
        }
      },
      v);
}

std::expected<Value, std::string> convert(const Arg& a, const std::string& text) {
  // Lifts a typed result into a Value while keeping the type: a float stays a float and a double a
  // double, which Matches::get later relies on.
  const auto wrap = [](auto r) -> std::expected<Value, std::string> {
    if (!r) return std::unexpected(r.error());
    return Value{*r};
  };
  switch (a.kind) {
    // The text is ignored. parse_command sets flags itself and never calls convert() for them.
    case Kind::Flag: return Value{true};
    case Kind::U64: return wrap(parse_unsigned<std::uint64_t>(text));
    case Kind::U32: return wrap(parse_unsigned<std::uint32_t>(text));
    case Kind::F32: return wrap(parse_float<float>(text));
    case Kind::Seconds: return wrap(parse_seconds(text));
    case Kind::Path:
      // Empty text can arrive from "--output=" or from an empty argument.
      if (text.empty()) return std::unexpected("a path must not be empty");
      return Value{std::filesystem::path(text)};
    case Kind::Text:
      // Text must be valid UTF-8, whereas a path above is taken as the bytes given.
      if (!core::is_utf8(text)) return std::unexpected("invalid UTF-8 was detected");
      return Value{text};
    case Kind::Codec: return value_of(kCodecNames, text);
    case Kind::Capture: return value_of(kCaptureNames, text);
  }
  // Every Kind returns above, so this is reached only if `kind` holds a value outside the enum.
  std::abort();
}

}  // namespace qor::cli
