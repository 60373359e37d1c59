/*
 * Stateless helpers for recording commands: they choose and check the output path, turn a length
 * in seconds into a steady-clock deadline that the poll wait then cuts into short sleeps, and
 * format progress text for the console.
 */
#include "qor-cli/recording_common.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "qor-core/log.hpp"
#include "qor-core/output_target.hpp"
#include "qor-core/text.hpp"
#include "qor-shot/shot.hpp"

namespace qor::cli {

std::filesystem::path default_recording_path(std::string_view extension) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the local struct, where plain localtime would hand back a static buffer shared between
  // threads.
  localtime_r(&now, &local);
  return shot::free_file_name({}, shot::timestamped_stem("Quorin", local), extension);
}

std::string clock_text(std::chrono::nanoseconds elapsed) {
  // Clamped while still signed: -5 s cast straight to unsigned would show as an enormous time.
  const auto s = static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 0));
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

std::string sample_list(const std::vector<std::uint64_t>& samples) {
  return fmt::format("[{}]", fmt::join(samples, ", "));
}

std::chrono::steady_clock::time_point deadline_after(std::uint64_t seconds, std::chrono::steady_clock::time_point from) {
  using clock = std::chrono::steady_clock;
  const auto now = from;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now).count();
  // Compared as unsigned before the cast below, so a count beyond the int64 range saturates here
  // instead of turning negative.
  if (seconds >= static_cast<std::uint64_t>(room)) return clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::chrono::milliseconds poll_wait(std::chrono::steady_clock::time_point deadline) {
  constexpr std::chrono::milliseconds kPoll{200};
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return std::chrono::milliseconds{0};
  // With 950 ms left this returns 200 ms; with 150.2 ms left the code below returns 151 ms.
  if (deadline - now >= kPoll) return kPoll;
  // Rounded up: waking a moment before the deadline would only poll once more.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

Outcome check_output(const std::filesystem::path& output) {
  if (auto ok = core::output_target::check_file(output); !ok) return std::unexpected(CliError::msg(ok.error().to_string()));
  return {};
}

std::string path_text(const std::filesystem::path& path) { return core::to_utf8_lossy(path.native()); }

void print(std::string_view text) { log::write_console(text); }

}  // namespace qor::cli
