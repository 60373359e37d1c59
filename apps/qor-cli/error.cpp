/*
 * Builds the error of a failed command and lays it out as text. An engine error becomes one cause
 * or, for platform and I/O errors, two: its full text and then the same text without the prefix.
 * The report numbers the causes only when there is more than one.
 */
#include "qor-cli/error.hpp"

#include <fmt/format.h>

#include <string_view>

namespace qor::cli {

namespace {

// The text of the platform or I/O error an engine error wraps: its display text without the variant's prefix.
std::string wrapped_text(const core::EngineError& e) {
  const std::string full = e.to_string();
  const std::string_view prefix = e.kind() == core::ErrorKind::Platform ? "系統 API 失敗: " : "I/O 失敗: ";
  if (full.starts_with(prefix)) return full.substr(prefix.size());
  return e.detail();
}

// The caller has already written the lead of the first line, so only later lines get the indent:
// "a\nb" with four spaces gives "a", then "    b", each ended by a line break.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    out += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    out += indent;
  }
}

}  // namespace

CliError CliError::msg(std::string message) { return CliError(std::move(message), {}); }

CliError CliError::context(std::string message, const core::EngineError& cause) {
  std::vector<std::string> causes{cause.to_string()};
  if (cause.kind() == core::ErrorKind::Platform || cause.kind() == core::ErrorKind::Io) {
    causes.push_back(wrapped_text(cause));
  }
  return CliError(std::move(message), std::move(causes));
}

std::string render_report(const CliError& e) {
  std::string out = fmt::format("Error: {}\n", e.message());
  const auto& causes = e.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    ";
    append_indented(out, causes.front(), "    ");
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // A number padded to five columns plus ": " takes seven, the width of the indent passed below,
    // so later lines of a cause stay aligned with its first.
    out += fmt::format("{:>5}: ", i);
    append_indented(out, causes[i], "       ");
  }
  return out;
}

}  // namespace qor::cli
