#pragma once
// Starts a program the user keeps after we are gone (the file manager through xdg-open), with an
// argument vector and no shell. It is detached by a double fork: init adopts it, so nothing of ours
// waits for it and no zombie is left however long it runs.

#include <expected>
#include <string>
#include <vector>

#include "qor-ui/desktop/helper_failure.hpp"

namespace qor::ui::launcher {

// Runs argv[0] (looked up on PATH) in a session of its own. Returns once it runs; fails when no such
// program exists (Missing) or it could not be executed (NotStarted, with the errno). How it ends later
// is not known.
std::expected<void, helper_failure::HelperFailure> launch_detached(const std::vector<std::string>& argv);

}  // namespace qor::ui::launcher
