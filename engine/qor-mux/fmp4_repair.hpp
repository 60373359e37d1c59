#pragma once
// Ending a fragmented MP4 recording at its last whole fragment: after a failed write, and at start-up
// for a recording that did not finish.

#include <cstdint>
#include <filesystem>

#include "qor-core/errors.hpp"
#include "qor-mux/journal.hpp"

namespace qor::mux::fmp4 {

// Ends the file `fd` at `committed_len` bytes (cutting what follows) with the length of what is left in
// its header, and forces it to disk; returns the bytes cut off.
core::Result<std::uint64_t> end_at(int fd, std::uint64_t committed_len);

// Cuts an unfinished recording back to its journal's committed length and writes the length of what
// is left into its header; returns the bytes dropped.
// A journal still locked by a running recording is left alone (an I/O error).
core::Result<std::uint64_t> recover(const std::filesystem::path& path, const journal::JournalRecord& record);

}  // namespace qor::mux::fmp4
