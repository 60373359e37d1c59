#include "qor-cli/source.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace qor::cli {

std::optional<core::WindowInfo> find_window(std::span<const core::WindowInfo> windows, std::string_view text) {
  for (const auto& w : windows)
    if (w.title == text) return w;
  for (const auto& w : windows)
    if (w.title.find(text) != std::string::npos) return w;
  return std::nullopt;
}

std::optional<core::MonitorInfo> main_monitor(std::span<const core::MonitorInfo> monitors) {
  const auto key = [](const core::MonitorInfo& m) {
    return std::pair{m.primary, std::uint64_t{m.rect.width} * std::uint64_t{m.rect.height}};
  };
  const core::MonitorInfo* best = nullptr;
  for (const auto& m : monitors)
    if (!best || key(m) >= key(*best)) best = &m;
  if (!best) return std::nullopt;
  return *best;
}

std::expected<ResolvedSource, CliError> resolve_source(const std::optional<std::string>& window, bool test_pattern,
                                                       const SourceLists& lists) {
  if (test_pattern) {
    return ResolvedSource{core::TestPatternTarget{1280, 720}, core::Size{1280, 720}};
  }
  if (window) {
    auto windows = lists.windows();
    if (!windows) return std::unexpected(CliError::context("列舉視窗失敗", windows.error()));
    auto found = find_window(*windows, *window);
    if (!found) return std::unexpected(CliError::msg(fmt::format("找不到標題含「{}」的視窗", *window)));
    const core::Size size{found->width, found->height};
    return ResolvedSource{std::move(*found), size};
  }
  auto monitors = lists.monitors();
  if (!monitors) return std::unexpected(CliError::context("列舉螢幕失敗", monitors.error()));
  auto best = main_monitor(*monitors);
  if (!best) return std::unexpected(CliError::msg("沒有可用的螢幕"));
  const core::Size size{best->rect.width, best->rect.height};
  return ResolvedSource{std::move(*best), size};
}

}  // namespace qor::cli
