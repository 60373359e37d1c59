#pragma once
// The command line of quorin_cli: the typed result of a parse and the parse itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor-core/config.hpp"

namespace qor::cli {

enum class CodecArg : std::uint8_t { H264, Hevc };

core::Codec to_codec(CodecArg c);

// How the screen is captured: as the session needs, through the desktop's screen-cast portal, or from the
// X server.
enum class CaptureArg : std::uint8_t { Auto, Portal, X11 };

struct ListArgs {
  bool operator==(const ListArgs&) const = default;
};

struct RecordArgs {
  std::uint64_t duration = 10;
  std::optional<std::filesystem::path> output{};
  std::optional<std::string> window{};  // UTF-8, possibly empty
  bool test_pattern = false;
  bool software = false;
  CodecArg codec = CodecArg::H264;
  std::optional<std::filesystem::path> watermark{};
  bool camera = false;
  bool effects = false;
  bool no_audio = false;
  bool mic = false;
  float gain = 1.0f;
  std::uint32_t fps = 60;
  CaptureArg capture = CaptureArg::Auto;
  bool operator==(const RecordArgs&) const = default;
};

struct MeterArgs {
  std::uint64_t seconds = 5;
  bool loopback = false;
  bool operator==(const MeterArgs&) const = default;
};

struct LevelsArgs {
  std::filesystem::path file{};
  bool operator==(const LevelsArgs&) const = default;
};

struct AudioArgs {
  std::uint64_t duration = 10;
  std::optional<std::filesystem::path> output{};
  bool no_system = false;
  bool no_mic = false;
  float gain = 1.0f;
  bool operator==(const AudioArgs&) const = default;
};

struct FrameArgs {
  std::filesystem::path file{};
  double at = 1.0;
  std::optional<std::filesystem::path> output{};
  bool operator==(const FrameArgs&) const = default;
};

struct ShotArgs {
  std::optional<std::filesystem::path> output{};
  std::optional<std::string> window{};  // UTF-8, possibly empty
  CaptureArg capture = CaptureArg::Auto;
  bool operator==(const ShotArgs&) const = default;
};

// One alternative per command, in the order the help lists them.
using Command = std::variant<ListArgs, RecordArgs, MeterArgs, LevelsArgs, AudioArgs, FrameArgs, ShotArgs>;

struct Cli {
  Command command;
  bool operator==(const Cli&) const = default;
};

// The process ends inside the parse: help, version or a usage error.
struct Exit {
  enum class Stream : std::uint8_t { Stdout, Stderr };
  Stream stream = Stream::Stdout;
  std::string text;
  int code = 0;
  bool operator==(const Exit&) const = default;
};

// `argv[0]` is the program's path (its file name appears in usage lines); the rest are raw argument bytes.
std::variant<Cli, Exit> parse(const std::vector<std::string>& argv);

// Jaro similarity of two texts, by code point: 1 for equal texts, 0 when nothing matches.
double jaro(std::string_view a, std::string_view b);

}  // namespace qor::cli
