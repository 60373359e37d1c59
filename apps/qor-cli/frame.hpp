#pragma once
// Where the frame command saves a picture when no output is given.

#include <filesystem>

namespace qor::cli {

// `file` with its extension replaced by "<at>s.png" (at as typed: 1.0 → "1s.png"), in the file's folder.
std::filesystem::path default_frame_path(const std::filesystem::path& file, double at);

}  // namespace qor::cli
