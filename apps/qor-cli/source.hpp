#pragma once
// Which capture source the console commands use: the test pattern, a window found by its title, or the main screen.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor-cli/error.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::cli {

struct ResolvedSource {
  core::CaptureTarget target;
  core::Size size;
  bool operator==(const ResolvedSource&) const = default;
};

// The enumerations the resolution may need; each is called at most once, and only when its list is needed.
struct SourceLists {
  std::function<core::Result<std::vector<core::WindowInfo>>()> windows;
  std::function<core::Result<std::vector<core::MonitorInfo>>()> monitors;
};

// The first window titled exactly `text`, else the first whose title contains it (byte-wise, case-sensitive).
std::optional<core::WindowInfo> find_window(std::span<const core::WindowInfo> windows, std::string_view text);

// The primary monitor, else the largest; among equals the one later in the list. Nothing for an empty list.
std::optional<core::MonitorInfo> main_monitor(std::span<const core::MonitorInfo> monitors);

// The test pattern (1280x720) when asked for, else the window matching `window`, else the main screen.
std::expected<ResolvedSource, CliError> resolve_source(const std::optional<std::string>& window, bool test_pattern,
                                                       const SourceLists& lists);

}  // namespace qor::cli
