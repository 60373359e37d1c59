#pragma once
// The error value of a failed command: a message and an ordered chain of causes, reported on standard error.

#include <expected>
#include <string>
#include <vector>

#include "qor-core/errors.hpp"

namespace qor::cli {

class CliError {
 public:
  // A message of its own, without causes.
  static CliError msg(std::string message);
  // A command's context text over an engine error; `Platform` and `Io` errors add their wrapped error as a
  // second cause.
  static CliError context(std::string message, const core::EngineError& cause);

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

 private:
  CliError(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string message_;
  std::vector<std::string> causes_;
};

using Outcome = std::expected<void, CliError>;

// The whole report: "Error: " and the message, then "Caused by:" with one line per cause, ending in a line break.
std::string render_report(const CliError& e);

}  // namespace qor::cli
