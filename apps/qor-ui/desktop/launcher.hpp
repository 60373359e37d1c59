#pragma once
// Starts a program the user keeps after we are gone (the file manager through xdg-open), with an
// argument vector and no shell. It is detached by a double fork: init adopts it, so nothing of ours
// waits for it and no zombie is left however long it runs.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "qor-ui/desktop/helper_failure.hpp"

namespace qor::ui::launcher {

// Runs argv[0] (looked up on PATH) in a session of its own. Returns once it runs; fails when no such
// program exists (Missing) or it could not be executed (NotStarted, with the errno). How it ends later
// is not known.
std::expected<void, helper_failure::HelperFailure> launch_detached(const std::vector<std::string>& argv);

// As `launch_detached`, and waits up to `grace` for how the program ends: one that gives up at once (xdg-open
// exits 3 when no file manager is registered) fails with its exit code (Exited) or signal (Signalled). One
// that ends well or still runs then has started. Blocks its caller for up to `grace`: run it on a worker.
std::expected<void, helper_failure::HelperFailure> launch_watched(const std::vector<std::string>& argv,
                                                                 std::chrono::milliseconds grace);

}  // namespace qor::ui::launcher
