#pragma once
// What went wrong with a desktop helper program (the file dialog, the file manager), in the words the
// user reads in a toast and the fields the log keeps. A cancel is no failure and never gets here.

#include <cstdint>
#include <string>
#include <string_view>

#include "qor-ui/model/i18n.hpp"

namespace qor::ui::helper_failure {

enum class Kind : std::uint8_t {
  Missing,       // no program of that name on PATH; `helper` names every one tried
  NotStarted,    // it exists but could not be started; `code` is the errno
  Exited,        // it ended with an exit code that is no answer; `code`
  Signalled,     // a signal ended it; `code` is the signal
  UnusablePath,  // it answered with a path that cannot be used; `path` (shown lossily)
};

struct HelperFailure {
  Kind kind = Kind::Missing;
  std::string helper;
  int code = 0;
  std::string path;
  bool operator==(const HelperFailure&) const = default;
};

// "zenity (exit code 255)", "zenity, kdialog (not installed)", … in `lang`.
std::string describe(i18n::Lang lang, const HelperFailure& failure);

// One WARN line under `target` that names the helper and what happened.
void log(std::string_view target, std::string_view message, const HelperFailure& failure);

}  // namespace qor::ui::helper_failure
