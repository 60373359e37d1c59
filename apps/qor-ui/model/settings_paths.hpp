#pragma once
// The folders the settings live in and point to, from the user's environment (XDG conventions).

#include <filesystem>

namespace qor::ui::settings::paths {

// The per-user data folder (not created here); never fails.
std::filesystem::path data_dir();
// The default folder for recordings and screenshots; never fails.
std::filesystem::path default_output_dir();

}  // namespace qor::ui::settings::paths
