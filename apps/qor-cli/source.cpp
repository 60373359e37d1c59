/*
 * Turns a command's source options into one capture target and its pixel size. find_source first
 * makes the platform of the --capture choice the process's own, then either matches titles and
 * monitors against enumerated lists or asks the desktop's sharing dialog. The lists, the portal
 * and the stored grants are reached through SourceAccess, which leaves the selection rules as
 * plain functions over lists. A failure comes back as a CliError, with the lower error kept as its
 * cause where there is one.
 */
#include "qor-cli/source.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "qor-cli/interrupt.hpp"
#include "qor-cli/recording_common.hpp"

namespace qor::cli {

namespace {

namespace platform = capture::capture_platform;
using capture::portal_screencast::Failure;

// Long enough for anyone at the desktop to choose; a script left waiting on an unseen dialog ends.
constexpr std::chrono::minutes kDialogWait{5};

}  // namespace

std::optional<core::WindowInfo> find_window(std::span<const core::WindowInfo> windows, std::string_view text) {
  // Two passes, so an exact title late in the list beats a substring match early in it. An empty
  // `text` finds an untitled window first, and otherwise the first window listed, since every
  // string contains the empty one.
  for (const auto& w : windows)
    if (w.title == text) return w;
  for (const auto& w : windows)
    if (w.title.find(text) != std::string::npos) return w;
  return std::nullopt;
}

std::optional<core::MonitorInfo> main_monitor(std::span<const core::MonitorInfo> monitors) {
  // Pairs compare the primary flag first, so area decides only between monitors whose flags are
  // equal. The product is taken in 64 bits: 70000 x 70000 is 4.9 billion and would not fit in 32.
  const auto key = [](const core::MonitorInfo& m) {
    return std::pair{m.primary, std::uint64_t{m.rect.width} * std::uint64_t{m.rect.height}};
  };
  const core::MonitorInfo* best = nullptr;
  // With `>=` a later monitor of equal key replaces the earlier one; `>` would keep the first.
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
  // A title that matches nothing is an error here; it does not fall back to the main screen.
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

SourceAccess SourceAccess::system() {
  // One stop source serves both ends: the portal starter holds its token, and `cancel_portal`
  // holds the source itself. Copies of the SourceAccess share it, so a stop requested through any
  // of them reaches the same starter.
  auto cancel = std::make_shared<std::stop_source>();
  return SourceAccess{SourceLists{[] { return capture::platform::current()->list_windows(); },
                                  [] { return capture::platform::current()->list_monitors(); }},
                      [](platform::Choice choice) { return capture::platform::make(choice); },
                      platform::portal_starter(cancel->get_token()), platform::Openers::default_token_store(), cancel};
}

capture::platform::PlatformPtr platform_for(CaptureArg capture, const SourceAccess& access) {
  using platform::Choice;
  const Choice choice = capture == CaptureArg::Portal ? Choice::Portal
                        : capture == CaptureArg::X11  ? Choice::X11
                                                      : Choice::Auto;
  return access.platform(choice);
}

std::expected<ResolvedSource, CliError> pick_portal_source(const std::optional<std::string>& window,
                                                           bool include_cursor, const SourceAccess& access) {
  if (window) {
    print(fmt::format("Wayland 桌面不讓程式依標題找視窗，「{}」不會用來選擇：請在桌面的分享對話框裡選擇視窗\n",
                      *window));
  }
  platform::PickRequest request;
  // The title only decides what kind of source the dialog offers; its text is not passed on.
  request.kind = window ? core::PortalTarget::Kind::Window : core::PortalTarget::Kind::Monitor;
  request.include_cursor = include_cursor;
  // A console run has nobody to wait for: a dialog that nobody answers ends the command.
  request.answer_within = kDialogWait;
  // Ctrl+C or SIGTERM with the dialog open: the dialog is closed at the desktop before the program goes
  // (GNOME's own backend falls over when its client vanishes mid-dialog). A second signal ends it at once.
  const InterruptWatch interrupt;
  // The lambda's scope bounds the watcher thread: the jthread joins on the way out, before `done`,
  // which it reads by reference, is destroyed.
  auto target = [&] {
    std::atomic<bool> done{false};
    std::jthread watch([&] {
      while (!done.load()) {
        if (interrupt.wait(std::chrono::milliseconds(100))) {
          // Without `cancel_portal` the watcher just ends, and the interrupt is reported once the
          // pick returns by itself.
          if (access.cancel_portal) access.cancel_portal->request_stop();
          return;
        }
      }
    });
    auto picked = platform::pick(request, access.tokens ? &*access.tokens : nullptr, access.start_portal);
    // Must come before the return, because the join waits for a loop that ends only on this flag
    // or a signal.
    done.store(true);
    return picked;
  }();
  // A signal that came as the desktop answered ends the command all the same; the grant goes unused.
  if (interrupt.requested()) return std::unexpected(CliError::msg(std::string(kInterruptedBeforeStart)));
  if (!target) return std::unexpected(portal_failure(target.error()));
  const core::Size size = target->size;
  return ResolvedSource{std::move(*target), size};
}

std::expected<ResolvedSource, CliError> find_source(const std::optional<std::string>& window, bool test_pattern,
                                                    bool include_cursor, CaptureArg capture,
                                                    const SourceAccess& access) {
  const auto chosen = platform_for(capture, access);
  // Installed before any list is read: the lists of SourceAccess::system() ask the current
  // platform, so they would otherwise describe the previous one.
  capture::platform::use(chosen);
  // The test pattern goes this way even on a platform that cannot name its sources, so it opens no
  // dialog.
  if (test_pattern || chosen->names_sources()) return resolve_source(window, test_pattern, access.lists);
  return pick_portal_source(window, include_cursor, access);
}

CliError portal_failure(const platform::PickError& e) {
  switch (e.failure) {
    case Failure::Cancelled: return CliError::context("螢幕分享已取消：桌面的分享對話框被關閉了", e.error);
    case Failure::Refused: return CliError::context("桌面拒絕了螢幕分享", e.error);
    case Failure::NoPortal:
      return CliError::context(
          "找不到桌面的螢幕分享服務。請安裝 xdg-desktop-portal 與桌面對應的後端：xdg-desktop-portal-gnome"
          "（GNOME）、xdg-desktop-portal-kde（KDE Plasma）或 xdg-desktop-portal-wlr（sway、Hyprland 等 "
          "wlroots 桌面）",
          e.error);
    case Failure::NoPipeWire:
      return CliError::context("桌面沒有交出 PipeWire 串流，無法擷取畫面。請確認 PipeWire 正在執行（pipewire 與 "
                               "wireplumber）",
                               e.error);
    // None and Other share the general message after the switch, as would a value outside the
    // enumeration.
    case Failure::None:
    case Failure::Other: break;
  }
  return CliError::context("螢幕分享失敗", e.error);
}

}  // namespace qor::cli
