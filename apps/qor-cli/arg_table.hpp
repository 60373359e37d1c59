#pragma once
// The commands quorin_cli knows and the arguments each one takes, as one table that the parse and the
// help texts both read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor-cli/args.hpp"

namespace qor::cli {

// Seconds: a point in a recording, a finite number of seconds, 0 or more.
enum class Kind : std::uint8_t { Flag, U64, U32, F32, Seconds, Path, Text, Codec, Capture };

using Value = std::variant<bool, std::uint64_t, std::uint32_t, float, double, std::filesystem::path, std::string,
                           CodecArg, CaptureArg>;

template <class T>
struct ChoiceName {
  std::string_view name;
  T value;
};
inline constexpr ChoiceName<CodecArg> kCodecNames[] = {{"h264", CodecArg::H264}, {"hevc", CodecArg::Hevc}};
inline constexpr ChoiceName<CaptureArg> kCaptureNames[] = {
    {"auto", CaptureArg::Auto}, {"portal", CaptureArg::Portal}, {"x11", CaptureArg::X11}};

// The values an argument of a choice kind takes, in the order the help lists them; empty for other kinds.
std::vector<std::string_view> choice_names(Kind kind);

struct Arg {
  std::string_view id;
  char short_name = '\0';
  std::string_view long_name;  // empty for the positional argument
  std::string_view value_name;  // empty for flags
  Kind kind = Kind::Flag;
  std::string_view help;
  std::optional<Value> default_value;

  bool positional() const { return long_name.empty(); }
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::string_view paragraph;  // second paragraph of the long about; empty when there is none
  std::vector<Arg> args;
};

// Every command in the order the help lists them.
const std::vector<CommandSpec>& commands();
// The command of that name; null when there is none.
const CommandSpec* find_command(std::string_view name);
// True when the command takes any option besides --help.
bool has_options(const CommandSpec& c);
// The command's positional argument; null when it takes none.
const Arg* positional_of(const CommandSpec& c);

}  // namespace qor::cli
