#pragma once
// The one error type of the engine and the result alias every operation returns.

#include <cstdint>
#include <expected>
#include <string>

namespace qor::core {

enum class ErrorKind : std::uint8_t {
  Platform = 0,  // a platform library call failed: code + the library's message
  Io = 1,
  SourceNotFound = 2,
  Closed = 3,
  NoHardwareEncoder = 4,
  BadConfig = 5,
  Other = 6,
};

// A failure about one folder, for a program that words it in its own language.
enum class FolderFailure : std::uint8_t {
  None = 0,
  CannotCreateIn = 1,  // no file could be made in the folder
  CannotMake = 2,      // the folder itself could not be made
};

class EngineError {
 public:
  // A platform call failed; `message` is the library's own text (may be empty).
  static EngineError platform(std::int32_t code, std::string message);
  // An operating-system error number: "<strerror> (os error N)".
  static EngineError io_errno(int err);
  // Any other I/O failure with its own description.
  static EngineError io(std::string description);
  static EngineError source_not_found(std::string what);
  static EngineError closed();
  static EngineError no_hardware_encoder(std::string codec);
  static EngineError bad_config(std::string text);
  static EngineError other(std::string text);
  // The same with a code of the caller's that tells kinds of failure apart where the text is for people.
  static EngineError other(std::string text, std::int32_t code);
  // An I/O failure about `folder` (as shown to people), with the system's error number.
  static EngineError folder(FolderFailure what, std::string folder, int err, std::string description);

  ErrorKind kind() const { return kind_; }
  std::int32_t code() const { return code_; }
  // The payload text (without the variant's prefix).
  const std::string& detail() const { return detail_; }
  FolderFailure folder_failure() const { return folder_failure_; }
  // The folder a folder failure is about, empty for any other error.
  const std::string& folder() const { return folder_; }
  // The user-facing text of the error.
  std::string to_string() const;

  bool operator==(const EngineError&) const = default;

 private:
  EngineError(ErrorKind kind, std::int32_t code, std::string detail)
      : kind_(kind), code_(code), detail_(std::move(detail)) {}
  ErrorKind kind_;
  std::int32_t code_;
  std::string detail_;
  FolderFailure folder_failure_ = FolderFailure::None;
  std::string folder_;
};

template <class T>
using Result = std::expected<T, EngineError>;
using Status = std::expected<void, EngineError>;

inline std::unexpected<EngineError> fail(EngineError e) { return std::unexpected(std::move(e)); }

}  // namespace qor::core
