/*
 * The portal's rules without any bus traffic: how object paths are built, which cursor mode and
 * source types to ask for, and what a response or bus error name means. A Failure travels inside
 * an EngineError as a number: error_for adds it to kFailureCodeBase, and failure_of_code, which
 * Session::failure_of calls, takes the base off again. Those two must change together.
 */
#include "qor-capture/wayland/portal_protocol.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace qor::capture::portal_protocol {
namespace {

using portal_screencast::Failure;

// Each kind's sentence begins every failed start's text of that kind.
constexpr std::array<std::pair<Failure, std::string_view>, 5> kTexts{{
    {Failure::Cancelled, "螢幕分享對話框已取消"},
    {Failure::Refused, "桌面拒絕了螢幕分享"},
    {Failure::NoPortal,
     "找不到桌面的螢幕分享服務（org.freedesktop.portal.ScreenCast），請安裝 xdg-desktop-portal 和桌面的後端："
     "xdg-desktop-portal-gnome、xdg-desktop-portal-kde 或 xdg-desktop-portal-wlr"},
    {Failure::NoPipeWire, "螢幕分享服務沒有交出 PipeWire 連線，請確認 PipeWire 正在執行"},
    {Failure::Other, "螢幕分享失敗"},
}};

}  // namespace

std::string object_path(std::string_view kind, std::string_view unique_name, std::string_view token) {
  // A sender ":1.42" becomes "1_42", so kind "request" and token "t" give kPortalPath followed by
  // "/request/1_42/t".
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return fmt::format("{}/{}/{}/{}", kPortalPath, kind, sender, token);
}

std::optional<std::uint32_t> cursor_mode(bool include_cursor, std::uint32_t available) {
  // Without the hidden mode there is no answer, rather than a mode that would show a pointer
  // nobody wanted.
  if (!include_cursor) return (available & kCursorHidden) ? std::optional(kCursorHidden) : std::nullopt;
  // Metadata wins when both are offered; embedded is the fallback.
  if (available & kCursorMetadata) return kCursorMetadata;
  if (available & kCursorEmbedded) return kCursorEmbedded;
  return std::nullopt;
}

std::uint32_t source_types(portal_screencast::SourceType wanted, std::uint32_t available) {
  // Wanted bits 3 with 1 available give 1; zero means that no wanted type is offered.
  return static_cast<std::uint32_t>(wanted) & available;
}

Failure failure_of_response(std::uint32_t response) {
  switch (response) {
    case 0: return Failure::None;
    case 1: return Failure::Cancelled;
    case 2: return Failure::Refused;
    default: return Failure::Other;
  }
}

bool means_no_portal(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames{
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.UnknownInterface", "org.freedesktop.DBus.Error.UnknownMethod",
      "org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.UnknownProperty"};
  for (const auto n : kNames) {
    if (name == n) return true;
  }
  // The bus could not start the portal on demand.
  return name.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

core::EngineError error_for(Failure failure, std::string_view detail) {
  const auto code = static_cast<std::int32_t>(kFailureCodeBase + static_cast<std::uint32_t>(failure));
  for (const auto& [kind, text] : kTexts) {
    if (kind != failure) continue;
    if (detail.empty()) return core::EngineError::other(std::string(text), code);
    return core::EngineError::other(fmt::format("{}：{}", text, detail), code);
  }
  // A failure without a sentence in kTexts keeps its code and shows the detail alone.
  return core::EngineError::other(std::string(detail), code);
}

Failure failure_of_code(std::int32_t code) {
  const auto c = static_cast<std::uint32_t>(code);
  // Other is the upper bound, so a Failure numbered above it would read back as None.
  if (c <= kFailureCodeBase || c > kFailureCodeBase + static_cast<std::uint32_t>(Failure::Other)) return Failure::None;
  return static_cast<Failure>(c - kFailureCodeBase);
}

}  // namespace qor::capture::portal_protocol

namespace qor::capture::portal_screencast {

Failure Session::failure_of(const core::EngineError& error) {
  // The kind is checked first because the same number on another kind of error is no portal
  // failure.
  if (error.kind() != core::ErrorKind::Other) return Failure::None;
  return portal_protocol::failure_of_code(error.code());
}

}  // namespace qor::capture::portal_screencast
