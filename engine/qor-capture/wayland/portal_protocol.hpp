#pragma once
// The rules of the screen-cast portal's conversation that need no bus: where the portal will put a
// request's and a session's objects, which options a request carries, and what an answer or a D-Bus
// error means for the user.

#include <cstdint>
#include <string>
#include <string_view>

#include "qor-capture/wayland/portal_screencast.hpp"
#include "qor-core/errors.hpp"

namespace qor::capture::portal_protocol {

inline constexpr std::string_view kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr std::string_view kPortalPath = "/org/freedesktop/portal/desktop";

// The portal's cursor modes (a bit mask in AvailableCursorModes).
inline constexpr std::uint32_t kCursorHidden = 1;
inline constexpr std::uint32_t kCursorEmbedded = 2;
inline constexpr std::uint32_t kCursorMetadata = 4;

// What an error of a failed start carries so that `Session::failure_of` can tell its kind: an `Other`
// error whose code is kFailureCodeBase plus the kind's number.
inline constexpr std::uint32_t kFailureCodeBase = 0x50525400;  // "PRT\0"

// "/org/freedesktop/portal/desktop/request/SENDER/TOKEN" (kind "request") or ".../session/..." for our
// unique bus name ":1.42", written "1_42".
std::string object_path(std::string_view kind, std::string_view unique_name, std::string_view token);

// The cursor mode to ask for: metadata when offered and the cursor is wanted, else embedded; hidden when
// the cursor is not wanted. Nothing when the portal offers none of what fits.
std::optional<std::uint32_t> cursor_mode(bool include_cursor, std::uint32_t available);

// The source types to ask for, masked with what the portal offers; 0 when it offers none of them.
std::uint32_t source_types(portal_screencast::SourceType wanted, std::uint32_t available);

// The failure a Response code stands for (0 is success: None).
portal_screencast::Failure failure_of_response(std::uint32_t response);
// Whether a D-Bus error name means that no portal (or no screen cast in it) is there to answer.
bool means_no_portal(std::string_view dbus_error_name);

// The error a start returns for a failure of this kind, with the text the user reads.
core::EngineError error_for(portal_screencast::Failure failure, std::string_view detail = {});
// The kind an error code of error_for stands for; None for any other code.
portal_screencast::Failure failure_of_code(std::int32_t code);

}  // namespace qor::capture::portal_protocol
