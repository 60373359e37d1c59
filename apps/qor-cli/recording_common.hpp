#pragma once
// What the record and audio commands share: default file names, the progress clock and number forms.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qor-cli/error.hpp"

namespace qor::cli {

// "Quorin_YYYYMMDD_HHMMSS.<ext>" in the working folder for the local time now; "_2", "_3", … before the
// extension when that name is taken, so a default name never overwrites an earlier recording.
std::filesystem::path default_recording_path(std::string_view extension);

// Elapsed whole seconds as "HH:MM:SS" (hours not wrapped).
std::string clock_text(std::chrono::nanoseconds elapsed);

// "[600, 469, 469]"
std::string sample_list(const std::vector<std::uint64_t>& samples);

// The monotonic deadline `seconds` from now; saturates instead of overflowing the clock.
std::chrono::steady_clock::time_point deadline_after(
    std::uint64_t seconds, std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now());
// How long a progress poll may sleep: its period, but never past the deadline.
std::chrono::milliseconds poll_wait(std::chrono::steady_clock::time_point deadline);

// A path as text; bytes that are not UTF-8 become replacement characters.
std::string path_text(const std::filesystem::path& path);

// Refuses, before anything starts, an output path that names something other than a regular file (a
// device, a pipe, a socket, a folder, or a link to one): no command may write, replace or delete it.
Outcome check_output(const std::filesystem::path& output);

// Writes and flushes standard output; errors are ignored. A text that starts with "\r" and holds no
// newline is the progress line, which log lines end before they print and draw again after.
void print(std::string_view text);

}  // namespace qor::cli
