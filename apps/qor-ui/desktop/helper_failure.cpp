/*
 * Words a helper's failure twice, translated for the user and as structured fields for the log. In
 * both, the kind decides which other fields are read: `code` is an errno, an exit code or a signal
 * number, and `path` counts for one kind only.
 */
#include "qor-ui/desktop/helper_failure.hpp"

#include <cstring>

#include <fmt/format.h>

#include "qor-core/log.hpp"
#include "qor-core/text.hpp"

namespace qor::ui::helper_failure {

namespace {

// SIGSEGV comes back from the C library as "SEGV" and gets its prefix here. A number without an
// abbreviation gives null, and the number itself is shown.
std::string signal_name(int signo) {
  const char* abbrev = sigabbrev_np(signo);
  return abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", signo);
}

}  // namespace

std::string describe(i18n::Lang lang, const HelperFailure& f) {
  using i18n::Text;
  using i18n::tr;
  switch (f.kind) {
    case Kind::Missing: return fmt::format("{} ({})", f.helper, tr(lang, Text::HelperNotInstalled));
    case Kind::NotStarted: return fmt::format("{} ({})", f.helper, std::strerror(f.code));
    case Kind::Exited: return fmt::format("{} ({} {})", f.helper, tr(lang, Text::HelperExitCode), f.code);
    case Kind::Signalled: return fmt::format("{} ({})", f.helper, signal_name(f.code));
    // A path is raw bytes and need not be UTF-8, so it is converted before it is shown.
    case Kind::UnusablePath:
      return fmt::format("{} ({}: {})", f.helper, tr(lang, Text::HelperUnusablePath), core::to_utf8_lossy(f.path));
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return f.helper;
}

void log(std::string_view target, std::string_view message, const HelperFailure& f) {
  switch (f.kind) {
    // The field is "programs" here because `helper` may list several names that were tried.
    case Kind::Missing: log::warn(target, message, {log::field("programs", f.helper)}); return;
    case Kind::NotStarted:
      log::warn(target, message, {log::field("program", f.helper), log::field("error", std::strerror(f.code))});
      return;
    case Kind::Exited:
      log::warn(target, message, {log::field("program", f.helper), log::field("exit_code", f.code)});
      return;
    case Kind::Signalled:
      log::warn(target, message, {log::field("program", f.helper), log::field("signal", signal_name(f.code))});
      return;
    case Kind::UnusablePath:
      log::warn(target, message, {log::field("program", f.helper), log::field("path", core::to_utf8_lossy(f.path))});
      return;
  }
}

}  // namespace qor::ui::helper_failure
