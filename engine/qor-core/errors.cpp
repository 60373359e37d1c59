/*
 * Builds engine errors through named factories and words them for the user. Each factory fixes the
 * kind and stores the code and the bare text; to_string later adds the prefix that belongs to the
 * kind, so callers pass their text without one.
 */
#include "qor-core/errors.hpp"

#include <fmt/format.h>

#include <cstring>

namespace qor::core {

EngineError EngineError::platform(std::int32_t code, std::string message) {
  return {ErrorKind::Platform, code, std::move(message)};
}

EngineError EngineError::io_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  // On Linux, error 2 becomes "No such file or directory (os error 2)".
  return {ErrorKind::Io, err, fmt::format("{} (os error {})", msg, err)};
}

EngineError EngineError::io(std::string description) { return {ErrorKind::Io, 0, std::move(description)}; }
EngineError EngineError::source_not_found(std::string what) {
  return {ErrorKind::SourceNotFound, 0, std::move(what)};
}
EngineError EngineError::closed() { return {ErrorKind::Closed, 0, {}}; }
EngineError EngineError::no_hardware_encoder(std::string codec) {
  return {ErrorKind::NoHardwareEncoder, 0, std::move(codec)};
}
EngineError EngineError::bad_config(std::string text) { return {ErrorKind::BadConfig, 0, std::move(text)}; }
EngineError EngineError::other(std::string text) { return {ErrorKind::Other, 0, std::move(text)}; }
EngineError EngineError::other(std::string text, std::int32_t code) { return {ErrorKind::Other, code, std::move(text)}; }
// Keeps the kind Io, so to_string words it like any other I/O failure; the folder and what failed
// are set afterwards, as the constructor does not take them.
EngineError EngineError::folder(FolderFailure what, std::string folder, int err, std::string description) {
  EngineError e{ErrorKind::Io, err, std::move(description)};
  e.folder_failure_ = what;
  e.folder_ = std::move(folder);
  return e;
}

std::string EngineError::to_string() const {
  switch (kind_) {
    case ErrorKind::Platform: {
      // The cast shows negative codes as their 32-bit pattern: -22 prints as 0xFFFFFFEA.
      const auto hex = fmt::format("0x{:08X}", static_cast<std::uint32_t>(code_));
      if (detail_.empty()) return fmt::format("系統 API 失敗: {}", hex);
      return fmt::format("系統 API 失敗: {} ({})", detail_, hex);
    }
    case ErrorKind::Io: return fmt::format("I/O 失敗: {}", detail_);
    case ErrorKind::SourceNotFound: return fmt::format("找不到擷取來源: {}", detail_);
    // The text is fixed; closed() carries no detail.
    case ErrorKind::Closed: return "擷取來源已關閉";
    case ErrorKind::NoHardwareEncoder: return fmt::format("本機找不到可用的硬體編碼器: {}", detail_);
    case ErrorKind::BadConfig: return fmt::format("設定無效: {}", detail_);
    case ErrorKind::Other: return detail_;
  }
  return detail_;
}

}  // namespace qor::core
