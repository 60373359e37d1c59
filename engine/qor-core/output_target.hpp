#pragma once
// What a program may write at a path the user named: a regular file may be created or replaced there,
// nothing else. A device, a pipe, a socket or a folder (or a link to one) at an output path is the
// user's or the system's, and writing, renaming over or deleting it can break the machine.

#include <filesystem>

#include "qor-core/errors.hpp"

namespace qor::core::output_target {

// Fine when nothing is at `path` or a regular file is there (links followed), and the folder it goes in
// is a folder or still missing. Anything else is refused with a text naming the path and what is there.
Status check_file(const std::filesystem::path& path);

// Fine when nothing is at `folder` or a folder is there (links followed); anything else is refused.
Status check_folder(const std::filesystem::path& folder);

}  // namespace qor::core::output_target
