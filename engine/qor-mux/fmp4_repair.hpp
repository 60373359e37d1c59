#pragma once
// Ending a fragmented MP4 recording at its last whole fragment: after a failed write, and at the next
// start for a recording that did not finish (the desktop program's start-up, the console before it
// writes a file again).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "qor-core/errors.hpp"
#include "qor-mux/journal.hpp"
#include "qor-mux/place.hpp"

namespace qor::mux::fmp4 {

// Ends the file `fd` at `committed_len` bytes (cutting what follows) with the length of what is left in
// its header, and forces it to disk; returns the bytes cut off.
core::Result<std::uint64_t> end_at(int fd, std::uint64_t committed_len);

using place::replacement_path;

// A recording that had not finished, as its repair left it.
struct Finished {
  std::filesystem::path recording;  // where it is now
  // For a recording that was to replace a file: that file, left as it was, and where the recording was
  // written until the repair moved it to a name of its own.
  std::optional<std::filesystem::path> replaced;
  std::optional<std::filesystem::path> written_at;
  std::uint64_t dropped_bytes = 0;  // cut off its end
  std::uint32_t segments = 0;       // the whole fragments it holds
  bool operator==(const Finished&) const = default;
};

// Repairs the recording whose journal is `journal`, under the journal's lock and holding the
// recording's file against any other writer; the journal's record is read only then. A recording that
// is gone takes its journal with it (nothing to report). One written in place is cut back to its
// record's length, reported when something was cut. One written beside a file it was to replace is
// finished at its last whole fragment and moved to a name of its own beside that file
// ("<stem>_2<extension>", or the next free number), which stays as it was: always reported. Such a
// file that holds no whole fragment holds nothing of the user's and goes. A journal still held by a
// recording is left alone: an error that `place::Hold::in_use` knows.
core::Result<std::optional<Finished>> repair(const std::filesystem::path& journal);

// The same for the recording at `path`, which must be there (else the not-found error, and the journal
// stays); the bytes cut off.
core::Result<std::uint64_t> recover(const std::filesystem::path& path);

// What a replace of `target` left beside it at `replacement` when it was cut short, with or without a
// journal (one that could not be made): finished and moved to a name of its own as `repair` does.
// Nothing when nothing is there; another user's file there is refused as `not_yours`. `held` already
// holds both files, or nothing does and this holds them.
core::Result<std::optional<Finished>> finish_replacement(const std::filesystem::path& replacement,
                                                         const std::filesystem::path& target,
                                                         place::Hold* held = nullptr);

// What an earlier recording of `target` itself left unfinished, cut back to its journal's record,
// `held` holding `target`. A failure is logged and passed by (the file stays as it was).
std::optional<Finished> finish_own(const std::filesystem::path& target, place::Hold& held);

// Repairs everything `place::find_left` finds in `folder`: the recording of every journal, and every
// replace cut short without one. What another program of this user is writing now, and another user's
// files, are passed by without a word; any other failure is logged and stays for the next start.
std::vector<Finished> repair_folder(const std::filesystem::path& folder);

}  // namespace qor::mux::fmp4
