#pragma once
// The settings file on disk: read whole, and replaced only by a complete new copy.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor-core/errors.hpp"

namespace qor::ui::settings::store {

// Every byte of the file; the error keeps the system's errno (ENOENT for a missing file).
core::Result<std::string> read_file(const std::filesystem::path& file);
// Creates the folders above `file` that do not exist yet.
core::Status create_parent_folders(const std::filesystem::path& file);
// Moves `file`, a settings file that could not be used, out of the way of every later save: beside it
// as "<name>.bad", or "<name>.bad-2", "-3", … when that is taken. Returns the name it has now; an
// error when it could not be moved (and nothing when it is no regular file, which a save cannot
// replace either).
core::Result<std::optional<std::filesystem::path>> keep_aside(const std::filesystem::path& file);
// Puts `bytes` in `file` by way of a temporary file beside it; on failure nothing new is left behind.
core::Status replace_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace qor::ui::settings::store
