#pragma once
// Which capture source the console commands use: the test pattern, a window found by its title, or the main screen.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qor-capture/capture_platform.hpp"
#include "qor-capture/platform.hpp"
#include "qor-cli/args.hpp"
#include "qor-cli/error.hpp"
#include "qor-core/errors.hpp"
#include "qor-core/frame.hpp"

namespace qor::cli {

// What a command interrupted while the desktop's sharing dialog was asked says.
inline constexpr std::string_view kInterruptedBeforeStart = "收到中斷，沒有開始，未產生任何檔案";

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

// What the console uses of the machine to find its source; tests substitute fakes.
struct SourceAccess {
  // The lists of a platform that names its sources.
  SourceLists lists;
  // The capture platform of a choice in this session.
  std::function<capture::platform::PlatformPtr(capture::capture_platform::Choice)> platform;
  capture::capture_platform::Starter start_portal;
  // Where the desktop's grants are kept between runs; none keeps nothing.
  std::optional<capture::restore_tokens::TokenStore> tokens;
  // Ends a dialog still open when the user interrupts (the desktop's own portal ends with it); none when
  // `start_portal` cannot be cancelled.
  std::shared_ptr<std::stop_source> cancel_portal;

  // The machine's own: the process's platform and its lists, the desktop's portal, the user's state folder.
  static SourceAccess system();
};

// The platform that captures for the command's --capture choice.
capture::platform::PlatformPtr platform_for(CaptureArg capture, const SourceAccess& access);

// The screen (or, with `window`, a window) the user picks in the desktop's sharing dialog. A title cannot
// be matched on Wayland: a line says so, and the dialog asks for a window.
std::expected<ResolvedSource, CliError> pick_portal_source(const std::optional<std::string>& window,
                                                           bool include_cursor, const SourceAccess& access);

// The source a command captures: the test pattern when asked for; else, on the platform the --capture choice
// gives, the one the desktop's dialog picks (portal) or the window matching `window`, else the main screen.
// That platform becomes the process's (capture::platform::use), so the engine opens the source on it.
std::expected<ResolvedSource, CliError> find_source(const std::optional<std::string>& window, bool test_pattern,
                                                    bool include_cursor, CaptureArg capture,
                                                    const SourceAccess& access);

// The console's words for a sharing dialog that gave no source.
CliError portal_failure(const capture::capture_platform::PickError& e);

}  // namespace qor::cli
