#pragma once
// Structured logging: level, target (module path), fixed message and named fields, filtered by
// directives of the form `level` or `target=level` (target matches by prefix, longest wins).

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qor::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Field {
  std::string_view name;
  std::string value;
};

template <class T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

class Filter {
 public:
  // Comma-separated directives; nullopt when any directive is invalid (the whole value is void).
  static std::optional<Filter> parse(std::string_view directives);
  // `parse(value)` when it parses, else `parse(fallback)`.
  static Filter parse_or(std::string_view value, std::string_view fallback);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty = every target
    Level level;
  };
  std::vector<Directive> directives_;
};

// Reads `QUORIN_LOG`; the fallback applies when it is unset, not UTF-8 or does not parse.
Filter filter_from_env(std::string_view fallback);

// Installs the process-wide output. Returns false (and changes nothing) when the file cannot be opened.
bool install_file(const std::filesystem::path& path, Filter filter);
// Standard output, coloured unless NO_COLOR is set to a non-empty value.
void install_stdout(Filter filter);
// Writes the console's own text to standard output. A text that starts with a carriage return and holds
// no newline is the status line (a recording's progress, redrawn in place): log lines on standard output
// end it before they print and draw it again after, and any other text starts below it.
void write_console(std::string_view text);
// For a signal's handler that writes the program's last words itself and then ends the process: from
// now on nothing more reaches standard output through the console, and a write another thread has
// begun is waited for (200 ms at most). Only async-signal-safe calls. `reopen_console` undoes it for a
// handler that lets the process go on after all.
void close_console();
void reopen_console();
// Captures formatted lines in memory (tests), starting empty.
void install_memory(Filter filter);
// Returns and forgets the lines captured so far; safe while other threads log. Empty unless the
// memory output is the installed one.
std::vector<std::string> take_memory_lines();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// The text of one line without its time stamp: "LEVEL target: message a=1 b=x".
std::string format_body(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Trace, t)) emit(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Debug, t)) emit(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Info, t)) emit(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Warn, t)) emit(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Error, t)) emit(Level::Error, t, m, f);
}

// Sends FFmpeg's own messages (av_log) through this log under the target `ffmpeg`.
void route_ffmpeg_log();

}  // namespace qor::log
