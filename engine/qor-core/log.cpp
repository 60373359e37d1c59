#include "qor-core/log.hpp"

#include "qor-core/text.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace qor::log {

namespace {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "  OFF";
  }
  return "?";
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// One custom flag for spdlog: our own five-column level name.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::warn: name = " WARN"; break;
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  return f;
}

// Keeps formatted text for a test to take. The text is appended and taken under the same lock, so a
// line written while another thread takes lands either in this take or in the next one. A logger that
// was replaced keeps its own sink alive through its reference, so a late write never reaches freed memory.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> take_lines() {
    std::string text;
    {
      std::lock_guard lock(mutex_);
      text.swap(text_);
    }
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      lines.emplace_back(text, pos, end - pos);
      pos = end + 1;
    }
    return lines;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    text_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

// Standard output as log lines and the console's own text share it: the status line on screen (a
// recording's progress, redrawn in place after a carriage return), empty when none is.
struct Console {
  std::mutex mu;
  std::string status;
};

Console& console() {
  static Console c;
  return c;
}

void write_stdout(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Set while the program's last words are written outside the console, by a signal's handler that then
// ends the process: nothing may follow them. The thread writing to standard output (0 when none), which
// the handler waits for, since it may not take the lock.
std::atomic<bool> g_console_closed{false};
std::atomic<pid_t> g_console_writer{0};

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// One write to standard output, under the console's lock; false once the console is closed.
class ConsoleTurn {
 public:
  ConsoleTurn() {
    g_console_writer.store(this_thread_id());
    open_ = !g_console_closed.load();
  }
  ~ConsoleTurn() { g_console_writer.store(0); }
  ConsoleTurn(const ConsoleTurn&) = delete;
  ConsoleTurn& operator=(const ConsoleTurn&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_ = false;
};

// Log lines on standard output. One written while a status line stands would be glued onto its end:
// it ends the status line first and draws it again below.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  explicit ConsoleSink(spdlog::color_mode mode) : inner_(std::make_unique<spdlog::sinks::stdout_color_sink_st>(mode)) {}

  void log(const spdlog::details::log_msg& msg) override {
    auto& c = console();
    std::lock_guard lock(c.mu);
    const ConsoleTurn turn;
    if (!turn) return;
    if (!c.status.empty()) write_stdout("\n");
    inner_->log(msg);
    write_stdout(c.status);
    std::fflush(stdout);
  }
  void flush() override {
    std::lock_guard lock(console().mu);
    inner_->flush();
  }
  void set_pattern(const std::string& pattern) override {
    std::lock_guard lock(console().mu);
    inner_->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(console().mu);
    inner_->set_formatter(std::move(formatter));
  }

 private:
  std::unique_ptr<spdlog::sinks::stdout_color_sink_st> inner_;
};

struct State {
  std::shared_mutex mu;
  Filter filter = *Filter::parse("warn");
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<MemorySink> memory;  // the installed sink when it is the memory one
};

State& state() {
  static State s;
  return s;
}

void install(std::shared_ptr<spdlog::sinks::sink> sink, Filter filter, std::shared_ptr<MemorySink> memory = nullptr) {
  sink->set_formatter(make_formatter());
  auto logger = std::make_shared<spdlog::logger>("quorin", std::move(sink));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.filter = std::move(filter);
  s.logger = std::move(logger);
  s.memory = std::move(memory);
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= directives.size()) {
    const auto comma = directives.find(',', pos);
    auto item = directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(item)) {
          f.directives_.push_back({"", *lvl});
        } else if (valid_target(item)) {
          f.directives_.push_back({std::string(item), Level::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        const auto target = item.substr(0, eq);
        const auto lvl = parse_level(item.substr(eq + 1));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return f;
}

Filter Filter::parse_or(std::string_view value, std::string_view fallback) {
  if (auto f = parse(value)) return *f;
  return *parse(fallback);
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  if (!best) return false;
  return level >= best->level && best->level != Level::Off;
}

Filter filter_from_env(std::string_view fallback) {
  const char* v = std::getenv("QUORIN_LOG");
  if (v && core::is_utf8(v)) {
    if (auto f = Filter::parse(v)) return *f;
  }
  return *Filter::parse(fallback);
}

bool install_file(const std::filesystem::path& path, Filter filter) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  try {
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
  install(std::move(sink), std::move(filter));
  return true;
}

void install_stdout(Filter filter) {
  const char* no_color = std::getenv("NO_COLOR");
  const bool color = !(no_color && *no_color);
  install(std::make_shared<ConsoleSink>(color ? spdlog::color_mode::always : spdlog::color_mode::never),
          std::move(filter));
}

void write_console(std::string_view text) {
  auto& c = console();
  std::lock_guard lock(c.mu);
  const ConsoleTurn turn;
  if (!turn) return;
  const bool status_line = text.starts_with('\r') && text.find('\n') == std::string_view::npos;
  // Any other text starts on a line of its own.
  if (!c.status.empty() && !status_line && !text.starts_with('\n')) write_stdout("\n");
  write_stdout(text);
  std::fflush(stdout);
  if (status_line) c.status.assign(text);
  else c.status.clear();
}

void close_console() {
  g_console_closed.store(true);
  // A write this thread was in the middle of never goes on: the handler ends the process.
  const pid_t self = this_thread_id();
  for (int waited = 0; waited < 200; ++waited) {
    const pid_t writer = g_console_writer.load();
    if (writer == 0 || writer == self) return;
    const timespec a_millisecond{0, 1'000'000};
    ::nanosleep(&a_millisecond, nullptr);
  }
}

void reopen_console() { g_console_closed.store(false); }

void install_memory(Filter filter) {
  auto sink = std::make_shared<MemorySink>();
  install(sink, std::move(filter), sink);
}

std::vector<std::string> take_memory_lines() {
  std::shared_ptr<MemorySink> sink;
  {
    auto& s = state();
    std::shared_lock lock(s.mu);
    sink = s.memory;
  }
  if (!sink) return {};
  return sink->take_lines();
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mu);
  return s.filter.enabled(level, target);
}

std::string format_body(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string out = fmt::format("{} {}: {}", level_name(level), target, message);
  for (const auto& f : fields) fmt::format_to(std::back_inserter(out), " {}={}", f.name, f.value);
  return out;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::shared_lock lock(s.mu);
    if (!s.filter.enabled(level, target)) return;
    logger = s.logger;
  }
  if (!logger) {
    logger = spdlog::default_logger();
  }
  std::string body = fmt::format("{}: {}", target, message);
  for (const auto& f : fields) fmt::format_to(std::back_inserter(body), " {}={}", f.name, f.value);
  logger->log(to_spd(level), body);
}

namespace {
void ffmpeg_callback(void* avcl, int av_level, const char* fmt_str, va_list vl) {
  if (av_level > av_log_get_level()) return;
  Level level = av_level <= AV_LOG_ERROR ? Level::Error
                : av_level <= AV_LOG_WARNING ? Level::Warn
                : av_level <= AV_LOG_INFO    ? Level::Info
                : av_level <= AV_LOG_VERBOSE ? Level::Debug
                                             : Level::Trace;
  if (!enabled(level, "ffmpeg")) return;
  // FFmpeg sends lines in pieces; keep a per-thread line until its newline arrives.
  thread_local std::string pending;
  thread_local int print_prefix = 1;
  char line[1024];
  av_log_format_line2(avcl, av_level, fmt_str, vl, line, sizeof line, &print_prefix);
  pending += line;
  if (!pending.empty() && pending.back() == '\n') {
    pending.pop_back();
    emit(level, "ffmpeg", pending);
    pending.clear();
  }
}
}  // namespace

void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(ffmpeg_callback); });
}

}  // namespace qor::log
